// Endpoints still to be written. Each answers the JSON error form until its own file replaces
// the definition here.
#include "app/app.h"
#include "app/endpoints.h"

namespace larkspan::app {

Task<ApiResult> notBuiltYet() { co_return Fail("not built yet"); }

Task<ApiResult> handleState(App&, Request&, Response&) { return notBuiltYet(); }
Task<ApiResult> handleSettings(App&, Request&, Response&) { return notBuiltYet(); }
Task<ApiResult> handleHostStart(App&, Request&, Response&) { return notBuiltYet(); }
Task<ApiResult> handleHostStop(App&, Request&, Response&) { return notBuiltYet(); }
Task<ApiResult> handleHostQr(App&, Request&, Response&) { return notBuiltYet(); }
Task<ApiResult> handleRecvOpen(App&, Request&, Response&) { return notBuiltYet(); }
Task<ApiResult> handleRecvBrowse(App&, Request&, Response&) { return notBuiltYet(); }
Task<ApiResult> handlePair(App&, Request&, Response&) { return notBuiltYet(); }
Task<ApiResult> handleHostsSelect(App&, Request&, Response&) { return notBuiltYet(); }
Task<ApiResult> handleHostsRemove(App&, Request&, Response&) { return notBuiltYet(); }
Task<ApiResult> handleSendMessage(App&, Request&, Response&) { return notBuiltYet(); }
Task<ApiResult> handleSendFile(App&, Request&, Response&) { return notBuiltYet(); }

}  // namespace larkspan::app
