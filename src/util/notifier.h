#pragma once
// A condition variable for coroutines on one io_context: waiters re-check their condition after
// every wake-up. Each wait has its own deadline and honours per-operation cancellation.
#include <algorithm>
#include <tuple>
#include <vector>

#include "util/async.h"

namespace larkspan {

class Notifier {
 public:
  Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Wakes every coroutine waiting now.
  void NotifyAll() {
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (Waiter* w : waiters) {
      w->notified = true;
      w->timer.cancel();
    }
  }

  bool HasWaiters() const { return !waiters_.empty(); }

  // Waits without a deadline. Not a coroutine: g++ 12 mishandles default arguments of coroutines.
  Task<Status> Wait() { return Wait(Deadline::max()); }

  // Waits for the next NotifyAll. Succeeds when notified; kErrTimeout once `deadline` passes;
  // kErrCanceled when the caller's operation was cancelled. The owner of the Notifier must outlive
  // the wait (waiters normally hold it alive).
  Task<Status> Wait(Deadline deadline) {
    // Named locals, no braced temporary around co_await and no structured binding of its
    // result: g++ 12 corrupted the frame here under load.
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    Waiter w(ex, deadline);
    // Unregisters even when the waiting coroutine is destroyed without resuming.
    Registration reg{this, &w};
    std::tuple<boost::system::error_code> waited = co_await w.timer.async_wait(kUseTuple);
    const boost::system::error_code ec = std::get<0>(waited);
    if (w.notified) co_return Status{};
    if (!ec) co_return Fail(kErrTimeout);
    co_return Fail(kErrCanceled);
  }

 private:
  struct Waiter {
    Waiter(const asio::any_io_executor& ex, Deadline deadline) : timer(ex, deadline) {}
    asio::steady_timer timer;
    bool notified = false;
  };
  struct Registration {
    Registration(Notifier* n, Waiter* w) : n(n), w(w) { n->waiters_.push_back(w); }
    ~Registration() {
      if (!w->notified) std::erase(n->waiters_, w);
    }
    Notifier* n;
    Waiter* w;
  };
  std::vector<Waiter*> waiters_;
};

}  // namespace larkspan
