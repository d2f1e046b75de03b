#pragma once
// The notification-area icon and its menu (Open, a separator, Quit). The menu task is shared by
// every platform: it receives the menu's clicks and the end request from outside the tray (the
// quit signal or the interrupt) and ends the tray exactly once.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <memory>
#include <string>

#include "util/async.h"

namespace larkspan::app {

inline constexpr std::string_view kTrayTooltip = "Larkspan 0.3.0";

struct TrayOptions {
  std::string pageUrl;   // opened by a primary click on the icon and by Open
  std::string tooltip = std::string(kTrayTooltip);
  std::string openText;  // "tray.open" and "tray.quit" in the stored language, looked up once
  std::string quitText;
  asio::any_io_executor executor;  // where the menu task runs; must be served by other threads
  // Completes when the program is asked to end from outside the tray: the quit signal closed or
  // the interrupt arrived. Started once; cancelled when the tray ends another way.
  std::function<Task<void>()> waitEnd;
  // The shutdown sequence. Runs once, when the tray ends, before runTray returns.
  std::function<void()> exitAction;
  // Opens an address; shellOpen of winutil unless a test replaces it.
  std::function<void(const std::string&)> open;
};

// Runs the tray on the calling thread, which must be the process's first thread, and returns
// true after the tray has ended and the exit action has finished. Returns false at once, without
// running the exit action, when no icon can be shown (no notification area, or on Linux no
// StatusNotifier host); the caller then waits for the end as it would without a tray.
bool runTray(TrayOptions opts);

enum class TrayEvent { Open, Quit, End };

// The menu task. The platform tray creates it once its icon exists, hands it the clicks with
// Post (from any thread) and ends its icon and message loop when `endTray` is called; endTray is
// called exactly once, from the menu task.
class TrayMenu : public std::enable_shared_from_this<TrayMenu> {
 public:
  static std::shared_ptr<TrayMenu> Start(asio::any_io_executor ex, std::function<Task<void>()> waitEnd,
                                         std::function<void()> open, std::function<void()> endTray);
  // Thread-safe; events after the end are dropped.
  void Post(TrayEvent ev);

  TrayMenu(asio::any_io_executor ex, std::function<void()> open, std::function<void()> endTray);

 private:
  static Task<void> run(std::shared_ptr<TrayMenu> self);

  asio::strand<asio::any_io_executor> strand_;
  asio::experimental::concurrent_channel<void(boost::system::error_code, TrayEvent)> events_;
  asio::cancellation_signal stopWatch_;
  std::function<void()> open_;
  std::function<void()> endTray_;
};

}  // namespace larkspan::app
