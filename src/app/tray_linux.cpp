// Linux has no notification area of the Windows kind; a StatusNotifierItem would need a desktop
// session's watcher, which this build does not talk to. The program then runs as with -no-tray.
#include "app/tray.h"

namespace larkspan::app {

bool runTray(TrayOptions) { return false; }

}  // namespace larkspan::app
