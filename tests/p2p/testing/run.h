#pragma once
// Runs a coroutine test body on a fresh io_context, bounded in wall-clock time.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>

#include "util/async.h"

// ASSERT_* returns, which a coroutine cannot; this records the failure and co_returns.
#define CO_ASSERT(cond)                                     \
  do {                                                      \
    if (!(cond)) {                                          \
      ADD_FAILURE() << "assertion failed: " << #cond;       \
      co_return;                                            \
    }                                                       \
  } while (0)

namespace larkspan::p2p::testing {

// Returns false (and fails the test) when the body did not finish within `limit`. Coroutines the
// body left behind are dropped with the io_context.
inline bool RunTest(std::function<Task<>()> body, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  asio::io_context io;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> Task<> {
        co_await body();
        done = true;
      },
      [&](std::exception_ptr e) {
        io.stop();
        if (e) std::rethrow_exception(e);
      });
  io.run_for(limit);
  // Let what the body started wind down (closing sessions, flushing GoAways) for a moment.
  io.restart();
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(done) << "test body did not finish in time";
  return done;
}

// Sleeps inside a test body.
inline Task<> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kUseTuple);
}

}  // namespace larkspan::p2p::testing
