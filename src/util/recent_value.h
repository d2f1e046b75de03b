#pragma once
// A value worth asking the system for at most once per interval (the machine's interface list,
// which the page polls every second and which is slow to list on some machines). Shared by threads.
#include <chrono>
#include <mutex>
#include <optional>

namespace larkspan {

template <class T>
class RecentValue {
 public:
  explicit RecentValue(std::chrono::steady_clock::duration maxAge) : maxAge_(maxAge) {}

  // The kept value, or refresh()'s when it is older than maxAge or there is none yet.
  template <class F>
  T Get(F refresh) {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (!value_ || now - at_ > maxAge_) {
      value_ = refresh();
      at_ = now;
    }
    return *value_;
  }

 private:
  const std::chrono::steady_clock::duration maxAge_;
  std::mutex mu_;
  std::optional<T> value_;
  std::chrono::steady_clock::time_point at_{};
};

}  // namespace larkspan
