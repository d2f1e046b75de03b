#include "p2p/transport/black_hole_detector.h"

#include <gtest/gtest.h>

namespace larkspan::p2p {
namespace {

TEST(BlackHoleDetector, BlocksAfterAWindowWithTooFewSuccessesAndRecovers) {
  BlackHoleDetector udp("udp", 100, 5);
  for (int i = 0; i < 99; ++i) {
    ASSERT_TRUE(udp.ShouldDial());
    udp.Record(i >= 95);  // four successes only, the latest ones
  }
  EXPECT_EQ(udp.GetState(), BlackHoleDetector::State::Probing);
  udp.Record(false);
  EXPECT_EQ(udp.GetState(), BlackHoleDetector::State::Blocked);

  // While blocked, only one dial per window goes out, as a probe.
  int allowed = 0;
  for (int i = 0; i < 100; ++i) allowed += udp.ShouldDial() ? 1 : 0;
  EXPECT_EQ(allowed, 1);

  // A fifth success in the window lifts the block.
  udp.Record(true);
  EXPECT_EQ(udp.GetState(), BlackHoleDetector::State::Allowed);
  EXPECT_TRUE(udp.ShouldDial());
}

TEST(BlackHoleDetector, EnoughSuccessesKeepDialsAllowed) {
  BlackHoleDetector ipv6("ipv6", 100, 5);
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(ipv6.ShouldDial()) << i;
    ipv6.Record(i % 20 == 0);  // 5 successes in every 100
  }
  EXPECT_EQ(ipv6.GetState(), BlackHoleDetector::State::Allowed);
}

}  // namespace
}  // namespace larkspan::p2p
