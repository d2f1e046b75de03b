#pragma once
// A one-shot signal without a value: closed at most once, and every waiter, present or later,
// sees it closed.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace larkspan::app {

class QuitSignal {
 public:
  // Closes the signal; later calls do nothing. Callbacks run on the closing thread.
  void Close() {
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      callbacks.swap(callbacks_);
    }
    cv_.notify_all();
    for (auto& cb : callbacks) cb();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  void Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
  }

  // True when closed within d.
  bool WaitFor(std::chrono::steady_clock::duration d) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return closed_; });
  }

  // Runs fn once the signal is closed: at once when it already is.
  void OnClose(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (!closed_) {
        callbacks_.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
  std::vector<std::function<void()>> callbacks_;
};

}  // namespace larkspan::app
