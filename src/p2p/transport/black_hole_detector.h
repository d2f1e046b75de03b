#pragma once
// Dial black-hole detection: when nearly every dial of a kind (UDP, IPv6) fails, the path is
// probably blocked, so such dials are skipped until the window shows successes again. While
// blocked, one dial in every `window` is still let through as a probe so recovery can be seen.
#include <cstddef>
#include <deque>
#include <string>

namespace larkspan::p2p {

class BlackHoleDetector {
 public:
  enum class State { Probing, Allowed, Blocked };

  BlackHoleDetector(std::string name, size_t window = 100, size_t minSuccesses = 5)
      : name_(std::move(name)), window_(window), minSuccesses_(minSuccesses) {}

  const std::string& Name() const { return name_; }
  // Whether a dial of this kind should be attempted now.
  bool ShouldDial();
  // The outcome of an attempted dial.
  void Record(bool success);
  State GetState() const;

 private:
  std::string name_;
  size_t window_;
  size_t minSuccesses_;
  std::deque<bool> outcomes_;
  size_t successes_ = 0;
  size_t skippedSinceProbe_ = 0;
};

}  // namespace larkspan::p2p
