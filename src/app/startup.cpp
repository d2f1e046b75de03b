#include "app/startup.h"

#include "app/pairing.h"

#include <cstdio>
#include <filesystem>

#include "app/app.h"
#include "app/cmdline.h"
#include "app/endpoints.h"
#include "app/handoff.h"
#include "app/link_handler.h"
#include "app/tray_app.h"
#include "app/ui_record.h"
#include "util/files.h"
#include "winutil/winutil.h"

namespace larkspan::app {

namespace fs = std::filesystem;
using asio::ip::tcp;

namespace {

void fatal(const std::string& text) { winutil::MessageBox(std::string(kProductName), text); }

// A data folder named relative to the working folder is made absolute once, so the paths
// stored from it (the received-files folder) keep meaning the same place at later starts.
std::string absoluteDir(const std::string& dir) {
  std::error_code ec;
  fs::path p = fs::absolute(dir, ec);
  if (ec) return dir;
  p = p.lexically_normal();
  if (p.filename().empty() && p.has_relative_path()) p = p.parent_path();  // "dir/" -> "dir"
  return p.string();
}

// --- Seams where the desktop integration joins start-up. ---

// Offers the start to an instance already running (ui.json); true when it took over.
bool handOffToRunning(const fs::path& uiRecord, const std::string& link, bool openBrowser) {
  return forwardToRunning(uiRecord, link, openBrowser);
}

// Registers the larkspan: link handler when enabled and not already registered as this program.
void registerLinkHandler(App& app, bool enabled) {
  auto registered = EnsureLinkHandler(enabled, winutil::ExecutablePath());
  if (!registered) return;
  if (*registered) {
    app.logev("info", "ev.reglink", {}, kRegisteredText);
  } else {
    app.logev("error", "", {}, kRegisterFailedFormat, registered->error());
  }
}

// Runs the tray until the program quits; false when there is no tray to run.
bool runTrayIfAvailable(App& app, const std::string& pageUrl) { return runTray(app, pageUrl); }

// Pairs a link given on the command line; the pairing endpoint supplies the real pairing.
void pairPendingLink(App& app, const std::string& link) { (void)pairAndLog(app, link, ""); }

}  // namespace

Result<tcp::acceptor> OpenLoopbackListener(asio::io_context& io, std::int64_t port) {
  std::string addr = "127.0.0.1:" + std::to_string(port);
  if (port < 0 || port > 65535) return Fail("listen tcp: address " + addr + ": invalid port");
  tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  tcp::acceptor acc(io);
  boost::system::error_code ec;
  acc.open(ep.protocol(), ec);
  if (ec) return Fail("listen tcp " + addr + ": socket: " + ec.message());
#ifndef _WIN32
  // On Windows this option would let another program take the port over.
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  acc.bind(ep, ec);
  if (ec) return Fail("listen tcp " + addr + ": bind: " + ec.message());
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail("listen tcp " + addr + ": listen: " + ec.message());
  return acc;
}

int Main(std::span<const std::string> args) {
  const std::string defaultData = DefaultDataDir();
  ParsedCommandLine parsed = ParseCommandLine(args, defaultData);
  if (parsed.exitCode) {
    std::fputs(parsed.output.c_str(), stderr);
    return *parsed.exitCode;
  }
  const CommandLine& cl = parsed.cl;
  const std::string link = PendingLink(args);

  if (cl.data.empty()) {
    fatal("mkdir : no such file or directory");
    return 1;
  }
  if (auto r = files::MakePrivateDirs(cl.data); !r) {
    fatal(r.error().Message());
    return 1;
  }
  const std::string dataDir = absoluteDir(cl.data);
  const fs::path uiRecord = fs::path(dataDir) / kUiRecordName;

  if (handOffToRunning(uiRecord, link, !cl.noBrowser)) return 0;
  removeLeftoverUploads(dataDir);

  auto made = newApp(dataDir, cl.port);
  if (!made) {
    fatal("Larkspan could not start:\n" + made.error().Message());
    return 1;
  }
  App& app = **made;
  app.StartNetwork();
  // Interrupts are watched from here on, so one that arrives during start-up still leads
  // through the shutdown sequence.
  app.WatchInterrupts();

  registerLinkHandler(app, cl.registerLinks);

  auto listener = OpenLoopbackListener(app.io, cl.uiPort);
  if (!listener) {
    fatal("Local UI port: " + listener.error().Message());
    return 1;
  }
  app.uiPort = listener->local_endpoint().port();
  (void)WriteUiRecord(uiRecord, uiInfo{app.uiPort, app.token, CurrentProcessId()});
  app.Serve(std::move(*listener));
  app.logev("info", "ev.start", {}, "Larkspan %s, UI http://127.0.0.1:%d, data %s", kVersion, app.uiPort, dataDir);

  if (!link.empty()) pairPendingLink(app, link);
  app.OnNetworkThread([&app] { app.autostart(); }, Clock::now() + std::chrono::seconds(30));

  const std::string pageUrl = Format("http://127.0.0.1:%d/", app.uiPort);
  if (!cl.noBrowser) (void)winutil::shellOpen(pageUrl);

  if (cl.noTray || !runTrayIfAvailable(app, pageUrl)) app.quit.Wait();
  app.shutdown();
  return 0;
}

}  // namespace larkspan::app
