#pragma once
// A condition variable for coroutines on one io_context: waiters re-check their condition after
// every wake-up. Each wait has its own deadline and honours per-operation cancellation.
#include <algorithm>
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

  // Waits for the next NotifyAll. Succeeds when notified; kErrTimeout once `deadline` passes;
  // kErrCanceled when the caller's operation was cancelled. The owner of the Notifier must outlive
  // the wait (waiters normally hold it alive).
  Task<Status> Wait(Deadline deadline = Deadline::max()) {
    Waiter w{asio::steady_timer(co_await asio::this_coro::executor, deadline)};
    // Unregisters even when the waiting coroutine is destroyed without resuming.
    Registration reg{this, &w};
    auto [ec] = co_await w.timer.async_wait(kUseTuple);
    if (w.notified) co_return Status{};
    if (!ec) co_return Fail(kErrTimeout);
    co_return Fail(kErrCanceled);
  }

 private:
  struct Waiter {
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
