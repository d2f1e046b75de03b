#pragma once
// Registering the larkspan: link handler at start-up: only when enabled, when the program knows
// its own path, and when the registered command is not already this program's.
#include <optional>
#include <string>

#include "util/result.h"

namespace larkspan::app {

// What the start-up log says about each outcome.
inline constexpr std::string_view kRegisteredText = "Registered larkspan:// links for this user";
inline constexpr std::string_view kRegisterFailedFormat = "Could not register larkspan:// links: %v";

// nullopt when nothing was written: registration switched off, the program path unknown, or
// the registered command already equal byte for byte to this program's. Otherwise the outcome
// of the registration.
std::optional<Status> EnsureLinkHandler(bool enabled, const std::string& exePath);

}  // namespace larkspan::app
