// What an endpoint that has not been written yet answers: the JSON error form.
#include "app/app.h"
#include "app/endpoints.h"

namespace larkspan::app {

Task<ApiResult> notBuiltYet() { co_return Fail("not built yet"); }

}  // namespace larkspan::app
