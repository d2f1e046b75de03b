// "/api/quit": answers at once and asks the program to quit a moment later, so the reply
// reaches the page before the server goes away.
#include "app/app.h"
#include "app/endpoints.h"

namespace larkspan::app {

namespace {
constexpr auto kQuitDelay = std::chrono::milliseconds(300);
}

Task<ApiResult> handleQuit(App& app, Request&, Response&) {
  asio::co_spawn(
      app.io,
      [](App* a) -> Task<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, kQuitDelay);
        co_await t.async_wait(kUseTuple);
        a->requestQuit();
      }(&app),
      asio::detached);
  json::OrderedJson o = json::OrderedJson::object();
  o["ok"] = "1";
  co_return o;
}

}  // namespace larkspan::app
