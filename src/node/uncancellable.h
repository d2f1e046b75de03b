#pragma once
// Runs an operation so that the caller's cancellation no longer reaches it: once a stream is
// open, an exchange runs to its end or its own deadline.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "util/async.h"

namespace larkspan::node {

template <class T>
Task<T> runUncancellable(asio::any_io_executor ex, Task<T> op) {
  co_return co_await asio::co_spawn(ex, std::move(op),
                                    asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

}  // namespace larkspan::node
