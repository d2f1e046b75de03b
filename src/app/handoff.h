#pragma once
// The single-instance hand-off: a second start finds the running instance of its data folder
// through "ui.json", checks over loopback HTTP that it is alive, passes it the pending pairing
// link, opens its page and ends.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace larkspan::app {

// Each of the two requests gets this long in all (connect, send, receive).
inline constexpr std::chrono::seconds kHandoffRequestTimeout{3};

// True when a running instance answered the ping with 200 and took the start over: the link
// (when not empty) was posted to its "/api/pair" (the outcome of that is ignored) and, when
// openBrowser is set, its page opened with `open` (winutil::shellOpen unless replaced). False
// when the caller is to start normally: no or unreadable record, no port in it, nothing
// answering within the limit, or a status other than 200. Never fails otherwise.
bool forwardToRunning(const std::filesystem::path& uiRecord, const std::string& link, bool openBrowser,
                      std::function<void(const std::string&)> open = {});

}  // namespace larkspan::app
