// The frame's own endpoints: the liveness check and the locale tables.
#include "app/app.h"
#include "app/endpoints.h"
#include "i18n/i18n.h"

namespace larkspan::app {

Task<ApiResult> handlePing(App&, Request&, Response&) {
  json::OrderedJson o = json::OrderedJson::object();
  o["ok"] = "1";
  co_return o;
}

Task<ApiResult> handleI18n(App&, Request& req, Response& res) {
  auto file = i18n::JSON(req.Query("lang"));
  if (!file) co_return Fail(file.error());
  res.result(http::status::ok);
  res.set(http::field::content_type, "application/json; charset=utf-8");
  res.body() = std::string(*file);
  co_return std::nullopt;
}

}  // namespace larkspan::app
