/*
 * Registers the link handler only when it is enabled, the program path is known, and the
 * registered command differs from this program's.
 */
#include "app/link_handler.h"

#include "winutil/winutil.h"

namespace larkspan::app {

std::optional<Status> EnsureLinkHandler(bool enabled, const std::string& exePath) {
  if (!enabled || exePath.empty()) return std::nullopt;
  if (winutil::RegisteredCommand() == winutil::ProtocolCommand(exePath)) return std::nullopt;
  return winutil::RegisterProtocol(exePath);
}

}  // namespace larkspan::app
