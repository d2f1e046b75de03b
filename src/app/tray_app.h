#pragma once
// The tray as start-up runs it: texts in the stored language, the quit signal (which the
// interrupt also closes) as the end request, and the shutdown sequence as the exit action.
#include <string>

namespace larkspan::app {

class App;

// Runs the tray until the program quits; false at once when there is no tray to run.
bool runTray(App& app, const std::string& pageUrl);

}  // namespace larkspan::app
