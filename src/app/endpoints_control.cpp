// The control endpoints: role and language, sharing on and off, the pairing QR image, the
// received-files folder, and selecting or removing paired devices. Each answers the state
// snapshot unless it says otherwise.
#include "app/app.h"
#include "app/endpoints.h"
#include "app/json_body.h"
#include "app/node_glue.h"
#include "app/qr_png.h"
#include "app/state_snapshot.h"
#include "app/user_err.h"
#include "i18n/i18n.h"
#include "node/node.h"
#include "util/files.h"
#include "winutil/winutil.h"

namespace larkspan::app {

Task<ApiResult> handleState(App& app, Request&, Response&) { co_return state(app); }

Task<ApiResult> handleSettings(App& app, Request& req, Response&) {
  auto body = co_await ReadJsonBody(req);
  if (!body) co_return Fail(body.error());
  auto role = body->Text("role");
  if (!role) co_return Fail(role.error());
  auto lang = body->Text("lang");
  if (!lang) co_return Fail(lang.error());

  auto saved = app.st->Update([&](settings::Settings& s) {
    if (*role == "host" || *role == "remote") {
      s.Role = **role;
      if (s.Role == "host") s.HostOn = true;
    }
    if (*lang && i18n::IsSupported(**lang)) s.Lang = **lang;
  });
  if (!saved) co_return Fail(saved.error());

  // Any "role" member, even an ignored one, brings sharing into line with the stored role.
  if (body->Has("role")) {
    if (app.st->Get().Role == "host") {
      if (auto st = startSharing(app); !st) app.logev("error", "ev.hostfail", {}, "%v", st.error());
    } else if (app.node) {
      app.node->StopHost();
    }
  }
  co_return state(app);
}

Task<ApiResult> handleHostStart(App& app, Request&, Response&) {
  if (auto st = startSharing(app); !st) {
    app.logev("error", "ev.hostfail", {}, "%v", st.error());
    co_return Fail(userErr("err.sharingoff", st.error().Message()));
  }
  (void)app.st->Update([](settings::Settings& s) { s.HostOn = true; });
  co_return state(app);
}

Task<ApiResult> handleHostStop(App& app, Request&, Response&) {
  if (app.node) app.node->StopHost();
  (void)app.st->Update([](settings::Settings& s) { s.HostOn = false; });
  co_return state(app);
}

Task<ApiResult> handleHostQr(App& app, Request&, Response& res) {
  std::string link = pairURI(app);
  if (link.empty()) co_return Fail(userErr("err.sharingoff", "host not running"));
  auto png = QrPng(link);
  if (!png) co_return Fail(png.error());
  res.result(http::status::ok);
  res.set(http::field::content_type, "image/png");
  res.set(http::field::cache_control, "no-store");
  res.body() = std::move(*png);
  co_return std::nullopt;
}

Task<ApiResult> handleRecvOpen(App& app, Request&, Response&) {
  std::string dir = app.st->Get().RecvDir;
  // Named, not a temporary inside co_await: g++ 12 destroys such temporaries twice.
  auto job = [dir] {
    (void)files::MakePrivateDirs(dir);
    return winutil::shellOpen(dir);
  };
  auto opened = co_await app.Offload(std::move(job));
  if (!opened) co_return Fail(opened.error());
  json::OrderedJson o = json::OrderedJson::object();
  o["ok"] = "1";
  co_return o;
}

Task<ApiResult> handleRecvBrowse(App& app, Request&, Response&) {
  settings::Settings s = app.st->Get();
  std::string title = i18n::T(s.Lang, "recv.pickTitle");
  // The dialog blocks until the user closes it: it runs on the blocking pool, never on the
  // network thread, so polling and other requests go on meanwhile.
  auto job = [dir = s.RecvDir, title] { return winutil::PickFolder(dir, title); };
  auto picked = co_await app.Offload(std::move(job));
  if (picked.chosen) {
    (void)app.st->Update([&](settings::Settings& st) { st.RecvDir = picked.folder; });
    app.logev("info", "ev.recvdir", {{"dir", picked.folder}}, "Received files folder: %s", picked.folder);
  }
  co_return state(app);
}

Task<ApiResult> handleHostsSelect(App& app, Request& req, Response&) {
  auto body = co_await ReadJsonBody(req);
  std::string id = body ? body->TextOr("id") : std::string();
  (void)app.st->Update([&](settings::Settings& s) { s.Selected = id; });
  co_return state(app);
}

Task<ApiResult> handleHostsRemove(App& app, Request& req, Response&) {
  auto body = co_await ReadJsonBody(req);
  std::string id = body ? body->TextOr("id") : std::string();
  (void)app.st->Update([&](settings::Settings& s) {
    std::vector<settings::PairedHost> kept;
    if (s.Hosts) {
      for (auto& h : *s.Hosts)
        if (h.ID != id) kept.push_back(std::move(h));
    }
    // A list that ends up empty is stored as no list at all.
    if (kept.empty()) {
      s.Hosts.reset();
    } else {
      s.Hosts = std::move(kept);
    }
    if (s.Selected == id) s.Selected = s.Hosts ? s.Hosts->front().ID : std::string();
  });
  co_return state(app);
}

}  // namespace larkspan::app
