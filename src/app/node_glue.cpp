#include "app/node_glue.h"

#include <filesystem>
#include <limits>

#include "app/app.h"
#include "node/node.h"

namespace larkspan::app {

Result<std::shared_ptr<node::Node>> createNode(App& app, std::int64_t port) {
  node::Options opt;
  opt.KeyFile = std::filesystem::path(app.dataDir) / "larkspan.key";
  // A port beyond int cannot be listened on; -1 keeps it invalid instead of wrapping around.
  opt.Port = port < std::numeric_limits<int>::min() || port > std::numeric_limits<int>::max() ? -1
                                                                                               : static_cast<int>(port);
  // Read at every file, so a changed folder applies to the next one received.
  opt.RecvDir = [st = app.st.get()] { return st->Get().RecvDir; };
  opt.OnEvent = [&app](const node::Event& ev) {
    app.logev(ev.Kind, ev.Key, ev.Vars.value_or(VarMap{}), "%s", ev.Text);
  };
  return node::Node::New(app.io.get_executor(), std::move(opt));
}

Status startSharing(App& app) {
  if (!app.node) return Fail("no peer node");
  return app.node->StartHost();
}

void closeNode(App& app) {
  if (app.node) app.node->Close();
}

void App::autostart() {
  settings::Settings s = st->Get();
  if (s.Role != "host" || !s.HostOn) return;
  // HostOn stays set on failure, so the next start tries again.
  if (auto r = startSharing(*this); !r) logev("error", "ev.hostfail", {}, "%v", r.error());
}

}  // namespace larkspan::app
