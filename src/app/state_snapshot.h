#pragma once
// The state snapshot the page draws itself from, and the pairing link it shows.
#include <string>

#include "util/json_encode.h"

namespace larkspan::app {

class App;

// Where the page sends people who want the Android app.
inline constexpr std::string_view kAndroidUrl = "https://larkspan.app/android";

// The fifteen members, built from a copy of the settings, a copy of the log and the node; nothing
// stays locked across the parts.
json::OrderedJson state(App& app);

// The pairing link while sharing with at least one shareable address, else "".
std::string pairURI(App& app);

}  // namespace larkspan::app
