// The Linux tray: a StatusNotifierItem with a com.canonical.dbusmenu menu, registered with the
// desktop's StatusNotifierWatcher on the session bus. D-Bus is spoken directly through sd-bus
// (libsystemd) rather than through libayatana-appindicator, which would pull in GTK and need a
// display connection for an icon and two menu items. The bus is driven by a poll loop on the
// calling thread, the counterpart of the Windows message loop; the menu's clicks go to the
// shared menu task, which ends the loop through an eventfd.
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "app/tray.h"
#include "app/tray_item_linux.h"
#include "util/embedded.h"
#include "winutil/winutil.h"

namespace larkspan::app {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// A desktop without a watcher answers at once; one that hangs must not hold up the start long.
constexpr uint64_t kBusCallTimeoutUsec = 5'000'000;

// A new watcher (the panel restarted) must hear of the item again.
constexpr const char* kWatcherOwnerMatch =
    "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
    "member='NameOwnerChanged',arg0='org.kde.StatusNotifierWatcher'";

struct LinuxTray {
  TrayOptions opts;
  sd_bus* bus = nullptr;
  std::string busName;
  int wake = -1;  // eventfd: the menu task asks the loop to end
  std::atomic<bool> ending{false};
  std::shared_ptr<TrayMenu> menu;
  TrayItem item;

  ~LinuxTray() {
    if (bus != nullptr) sd_bus_flush_close_unref(bus);
    if (wake >= 0) close(wake);
  }

  int registerWithWatcher(sd_bus_error* err) {
    return sd_bus_call_method(bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem", err,
                              nullptr, "s", busName.c_str());
  }

  static int onWatcherOwner(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<LinuxTray*>(userdata);
    const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0) return 0;
    if (newOwner == nullptr || *newOwner == '\0') return 0;
    // Asynchronous, so the loop never waits on the new watcher.
    sd_bus_call_method_async(self->bus, nullptr, kWatcherName, kWatcherPath, kWatcherName,
                             "RegisterStatusNotifierItem", nullptr, nullptr, "s", self->busName.c_str());
    return 0;
  }

  // Connects, exports the item and its menu, and registers with the watcher. False when there is
  // no session bus or no watcher; nothing is shown then.
  bool start() {
    if (sd_bus_open_user(&bus) < 0) return false;
    sd_bus_set_method_call_timeout(bus, kBusCallTimeoutUsec);
    busName = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    if (sd_bus_request_name(bus, busName.c_str(), 0) < 0) return false;
    if (item.Export(bus) < 0) return false;
    if (sd_bus_add_match(bus, nullptr, kWatcherOwnerMatch, &LinuxTray::onWatcherOwner, this) < 0) return false;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    int r = registerWithWatcher(&err);
    sd_bus_error_free(&err);
    if (r < 0) return false;
    wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return wake >= 0;
  }

  void requestEnd() {
    if (ending.exchange(true)) return;
    uint64_t one = 1;
    (void)!write(wake, &one, sizeof one);
  }

  // Serves the bus until the end is asked for. A lost bus connection does not end the tray: the
  // menu task still watches the quit signal and the interrupt, so the loop then waits for it alone.
  void loop() {
    bool busAlive = true;
    for (;;) {
      while (busAlive) {
        int r = sd_bus_process(bus, nullptr);
        if (r < 0) busAlive = false;
        if (r <= 0) break;
      }
      pollfd fds[2] = {{wake, POLLIN, 0}, {-1, 0, 0}};
      int timeoutMs = -1;
      if (busAlive) {
        fds[1].fd = sd_bus_get_fd(bus);
        fds[1].events = static_cast<short>(sd_bus_get_events(bus));
        uint64_t until = 0;
        if (sd_bus_get_timeout(bus, &until) >= 0 && until != UINT64_MAX) {
          timespec now{};
          clock_gettime(CLOCK_MONOTONIC, &now);
          uint64_t nowUsec = static_cast<uint64_t>(now.tv_sec) * 1'000'000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
          timeoutMs = until <= nowUsec ? 0 : static_cast<int>((until - nowUsec + 999) / 1000);
        }
      }
      if (poll(fds, busAlive ? 2 : 1, timeoutMs) < 0 && errno != EINTR) {
        ending = true;  // cannot wait any more; a late end request then finds nothing to wake
        return;
      }
      // Only the eventfd ends the loop, so the menu task has finished with it before it is closed.
      uint64_t count = 0;
      if ((fds[0].revents & POLLIN) != 0 && read(wake, &count, sizeof count) == sizeof count) return;
    }
  }
};

}  // namespace

bool runTray(TrayOptions opts) {
  if (!opts.open) opts.open = [](const std::string& url) { (void)winutil::shellOpen(url); };
  LinuxTray tray;
  tray.opts = std::move(opts);
  tray.item.title = tray.opts.tooltip;
  tray.item.openText = tray.opts.openText;
  tray.item.quitText = tray.opts.quitText;
  // The page's icon; without it the host shows a generic one.
  if (auto png = embedded::Find(embedded::web(), "icon.png")) {
    if (auto pixmap = DecodeTrayPixmap(*png)) tray.item.icon.push_back(std::move(*pixmap));
  }
  // The primary click opens the page at once, as on Windows; the menu's items go to the menu task.
  tray.item.onActivate = [&tray] { tray.opts.open(tray.opts.pageUrl); };
  tray.item.onMenu = [&tray](TrayEvent ev) {
    if (tray.menu) tray.menu->Post(ev);
  };
  if (!tray.start()) return false;

  // Ready: the menu task runs from here on and is the only one that ends the tray.
  auto open = [&tray] { tray.opts.open(tray.opts.pageUrl); };
  tray.menu = TrayMenu::Start(tray.opts.executor, tray.opts.waitEnd, open, [&tray] { tray.requestEnd(); });
  tray.loop();

  // Closing the connection drops our name, which is how the watcher learns the icon is gone.
  sd_bus_flush_close_unref(tray.bus);
  tray.bus = nullptr;
  if (tray.opts.exitAction) tray.opts.exitAction();
  return true;
}

}  // namespace larkspan::app
