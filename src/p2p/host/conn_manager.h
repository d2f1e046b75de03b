#pragma once
// The connection manager's choice: above the high-water mark, which connections to close to get
// back down to the low-water mark. Idle connections go first, then the oldest; connections younger
// than the grace period are kept.
#include <cstdint>
#include <vector>

#include "util/async.h"

namespace larkspan::p2p {

struct ConnUsage {
  uint64_t id = 0;
  Clock::time_point opened;
  Clock::time_point lastUsed;  // last stream opened or accepted
};

// The ids to close (empty while count <= highWater).
std::vector<uint64_t> ConnsToTrim(std::vector<ConnUsage> conns, size_t highWater, size_t lowWater,
                                  Clock::time_point now, Clock::duration grace);

}  // namespace larkspan::p2p
