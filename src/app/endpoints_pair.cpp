// "/api/pair": pairs with a home device by link (from the page, or from a second start that hands
// its link over) and answers the state snapshot with the device selected.
#include "app/app.h"
#include "app/endpoints.h"
#include "app/json_body.h"
#include "app/pairing.h"
#include "app/state_snapshot.h"

namespace larkspan::app {

Task<ApiResult> handlePair(App& app, Request& req, Response&) {
  auto body = co_await ReadJsonBody(req);
  if (!body) co_return Fail(body.error());
  auto link = body->Text("link");
  if (!link) co_return Fail(link.error());
  auto name = body->Text("name");
  if (!name) co_return Fail(name.error());
  auto paired = pairAndLog(app, link->value_or(""), name->value_or(""));
  if (!paired) co_return Fail(paired.error());
  co_return state(app);
}

}  // namespace larkspan::app
