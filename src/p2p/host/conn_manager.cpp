/*
 * Chooses which connections to close once their count exceeds highWater: enough to reach lowWater,
 * never ones younger than grace, least recently used first and older first on ties.
 */
#include "p2p/host/conn_manager.h"

#include <algorithm>

namespace larkspan::p2p {

std::vector<uint64_t> ConnsToTrim(std::vector<ConnUsage> conns, size_t highWater, size_t lowWater,
                                  Clock::time_point now, Clock::duration grace) {
  std::vector<uint64_t> out;
  if (conns.size() <= highWater) return out;
  // The excess is fixed before young connections drop out, so 200 connections with lowWater 160
  // and 180 in grace yield only 20.
  size_t excess = conns.size() - std::min(lowWater, conns.size());
  std::erase_if(conns, [&](const ConnUsage& c) { return now - c.opened < grace; });
  std::sort(conns.begin(), conns.end(), [](const ConnUsage& a, const ConnUsage& b) {
    if (a.lastUsed != b.lastUsed) return a.lastUsed < b.lastUsed;
    return a.opened < b.opened;
  });
  for (size_t i = 0; i < conns.size() && out.size() < excess; ++i) out.push_back(conns[i].id);
  return out;
}

}  // namespace larkspan::p2p
