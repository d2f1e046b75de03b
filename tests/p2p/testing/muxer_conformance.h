#pragma once
// The conformance suite every multiplexed connection runs: a factory gives a connected pair
// (dialer first, listener second), the suite's tests in muxer_conformance_test.cpp exercise it.
// Another implementation joins with
//   INSTANTIATE_TEST_SUITE_P(Quic, MuxerConformance, ::testing::Values(MuxerFactory{"quic", MakeQuicPair}),
//                            MuxerFactoryName);
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "p2p/core/connection.h"

namespace larkspan::p2p::testing {

using ConnectionPair = std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>>;

struct MuxerFactory {
  std::string name;
  std::function<Task<ConnectionPair>()> make;
};

inline std::string MuxerFactoryName(const ::testing::TestParamInfo<MuxerFactory>& info) { return info.param.name; }

class MuxerConformance : public ::testing::TestWithParam<MuxerFactory> {};

}  // namespace larkspan::p2p::testing
