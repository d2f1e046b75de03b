#pragma once
// Errors meant for the user: a userErr carries a locale key ("err." + name) for the page and a
// technical detail, which is its message. errCode turns any error into the key the page shows.
#include <string>
#include <string_view>

#include "util/error.h"

namespace larkspan::app {

// code must be one of the "err." keys of the locale files (a programmer error otherwise).
Error userErr(std::string_view code, std::string detail);

// The first rule that holds: a userErr in the chain gives its code; the node's connect-failed,
// self-send and empty-message errors give "err.connect", "err.self" and "err.empty"; anything
// else "err.send".
std::string errCode(const Error& err);

}  // namespace larkspan::app
