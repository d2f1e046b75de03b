/*
 * Checks the ping protocol over an in-memory stream pair: the handler echoes repeated pings and
 * closes cleanly when the dialer half-closes, a mismatched echo is a protocol violation for the
 * pinger, and a partial ping makes the handler reset the stream.
 */
#include <gtest/gtest.h>

#include "p2p/core/errors.h"
#include "p2p/protocol/ping/ping.h"
#include "testing/mem_stream.h"

namespace larkspan::p2p {
namespace {

using testing::MakeMemStreamPair;
using testing::RunCoroutine;

TEST(Ping, HandlerEchoesRepeatedPingsAndClosesOnEof) {
  RunCoroutine([]() -> Task<> {
    auto [dialer, listener] = MakeMemStreamPair();
    asio::co_spawn(co_await asio::this_coro::executor, HandlePing(listener), asio::detached);
    for (int i = 0; i < 3; ++i) {
      auto rtt = co_await Ping(dialer);
      CO_ASSERT_OK(rtt, "ping");
      EXPECT_GE(rtt->count(), 0);
    }
    // written counts the dialer's sent bytes: three full pings and nothing more.
    EXPECT_EQ(dialer->written, 3 * kPingSize);
    co_await dialer->CloseWrite();
    uint8_t b[1];
    auto end = co_await dialer->ReadSome(b);
    EXPECT_TRUE(!end && end.error().Is(kErrEOF));  // closed, not reset
  });
}

TEST(Ping, WrongEchoIsAViolation) {
  RunCoroutine([]() -> Task<> {
    auto [dialer, listener] = MakeMemStreamPair();
    const Bytes junk(kPingSize, 0x55);
    // Queued before Ping runs, so the junk is read as the echo and must not be accepted.
    co_await listener->Write(junk);
    auto rtt = co_await Ping(dialer);
    EXPECT_TRUE(!rtt && rtt.error().Is(kErrProtocolViolation));
  });
}

TEST(Ping, HandlerResetsOnAPartialPing) {
  RunCoroutine([]() -> Task<> {
    auto [dialer, listener] = MakeMemStreamPair();
    const Bytes half(kPingSize / 2, 1);
    co_await dialer->Write(half);
    co_await dialer->CloseWrite();
    // Awaited directly, so the handler has finished with the short read before the dialer looks
    // for the reset.
    co_await HandlePing(listener);
    uint8_t b[1];
    auto end = co_await dialer->ReadSome(b);
    EXPECT_TRUE(!end && end.error().Is(kErrStreamReset));
  });
}

}  // namespace
}  // namespace larkspan::p2p
