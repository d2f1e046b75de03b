#include "app/tray_app.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "app/app.h"
#include "app/tray.h"
#include "i18n/i18n.h"

namespace larkspan::app {

namespace {

// Completes once `quit` is closed. The timer is shared with the close callback, which may run
// after this wait was cancelled.
Task<void> waitQuit(App& app) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, Clock::time_point::max());
  app.quit.OnClose([timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); });
  co_await timer->async_wait(kUseTuple);
}

}  // namespace

bool runTray(App& app, const std::string& pageUrl) {
  const std::string lang = app.st->Get().Lang;
  TrayOptions opts;
  opts.pageUrl = pageUrl;
  opts.openText = i18n::T(lang, "tray.open");
  opts.quitText = i18n::T(lang, "tray.quit");
  opts.executor = app.io.get_executor();
  opts.waitEnd = [&app] { return waitQuit(app); };
  opts.exitAction = [&app] { app.shutdown(); };
  return runTray(std::move(opts));
}

}  // namespace larkspan::app
