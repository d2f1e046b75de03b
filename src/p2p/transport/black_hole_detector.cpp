/*
 * Tracks a sliding window of dial outcomes and allows dials while the window is incomplete or
 * holds enough successes.
 */
#include "p2p/transport/black_hole_detector.h"

namespace larkspan::p2p {

BlackHoleDetector::State BlackHoleDetector::GetState() const {
  // Until `window` outcomes are recorded, the state is Probing and dials go ahead.
  if (outcomes_.size() < window_) return State::Probing;
  return successes_ >= minSuccesses_ ? State::Allowed : State::Blocked;
}

bool BlackHoleDetector::ShouldDial() {
  if (GetState() != State::Blocked) return true;
  // Let one probe through per window so a recovered path is noticed.
  if (++skippedSinceProbe_ >= window_) {
    skippedSinceProbe_ = 0;
    return true;
  }
  return false;
}

void BlackHoleDetector::Record(bool success) {
  outcomes_.push_back(success);
  if (success) ++successes_;
  if (outcomes_.size() > window_) {
    if (outcomes_.front()) --successes_;
    outcomes_.pop_front();
  }
  // A success resets the probe count.
  if (success) skippedSinceProbe_ = 0;
}

}  // namespace larkspan::p2p
