#pragma once
// Coroutine vocabulary shared by every layer: Task<T> is an Asio awaitable; every wait can be
// bounded by a deadline and ended by Asio's per-operation cancellation (a caller races it with
// `||` or binds a cancellation slot when it spawns it).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "util/result.h"

namespace larkspan {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// Every time limit that runs out reports this error (wrapped with context where useful).
inline const Error kErrTimeout = Error::New("deadline exceeded");
// An operation ended by cancellation or by closing what it waited on.
inline const Error kErrCanceled = Error::New("operation canceled");

inline constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Runs op until it finishes or the deadline passes; in the latter case op is cancelled (and
// waited for) and the result is kErrTimeout.
template <class T>
Task<Result<T>> WithDeadline(Task<Result<T>> op, Deadline deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto r = co_await (std::move(op) || timer.async_wait(kUseTuple));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return Fail(kErrTimeout);
}

template <class T>
Task<Result<T>> WithTimeout(Task<Result<T>> op, Clock::duration d) {
  return WithDeadline(std::move(op), Clock::now() + d);
}

}  // namespace larkspan
