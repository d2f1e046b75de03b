#pragma once
// One function per API endpoint; routes.cpp maps the paths to them. An endpoint returns a
// value for the JSON reply, an error for the JSON error form, or nothing after filling the
// response itself.
#include "app/routes.h"

namespace larkspan::app {

Task<ApiResult> handlePing(App& app, Request& req, Response& res);
Task<ApiResult> handleI18n(App& app, Request& req, Response& res);
Task<ApiResult> handleState(App& app, Request& req, Response& res);
Task<ApiResult> handleSettings(App& app, Request& req, Response& res);
Task<ApiResult> handleHostStart(App& app, Request& req, Response& res);
Task<ApiResult> handleHostStop(App& app, Request& req, Response& res);
Task<ApiResult> handleHostQr(App& app, Request& req, Response& res);
Task<ApiResult> handleRecvOpen(App& app, Request& req, Response& res);
Task<ApiResult> handleRecvBrowse(App& app, Request& req, Response& res);
Task<ApiResult> handlePair(App& app, Request& req, Response& res);
Task<ApiResult> handleHostsSelect(App& app, Request& req, Response& res);
Task<ApiResult> handleHostsRemove(App& app, Request& req, Response& res);
Task<ApiResult> handleSendMessage(App& app, Request& req, Response& res);
Task<ApiResult> handleSendFile(App& app, Request& req, Response& res);
// Deletes staged uploads that a process killed in the middle of a request left in "tmp" of the
// data folder. Only at start-up, while no request runs.
void removeLeftoverUploads(const std::string& dataDir);
Task<ApiResult> handleQuit(App& app, Request& req, Response& res);

// What an endpoint that has not been written yet answers: the JSON error form with the
// message "not built yet".
Task<ApiResult> notBuiltYet();

}  // namespace larkspan::app
