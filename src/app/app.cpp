#include "app/app.h"

#include <future>

#include <openssl/rand.h>

#include <boost/asio/post.hpp>
#include <csignal>
#include <filesystem>
#include <stdexcept>

#include "app/node_glue.h"
#include "app/ui_record.h"
#include "i18n/i18n.h"
#include "winutil/winutil.h"

namespace larkspan::app {

namespace fs = std::filesystem;

constexpr auto kShutdownGrace = std::chrono::seconds(3);

std::string randomToken() {
  unsigned char b[16];
  // Without a working random source the UI cannot be guarded; that is not a state to run in.
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no secure random source");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  }
  return out;
}

std::string defaultLang() { return i18n::DefaultLang(winutil::UILanguage()); }

Result<std::unique_ptr<App>> newApp(std::string dataDir, std::int64_t port) {
  auto app = std::make_unique<App>();
  app->dataDir = std::move(dataDir);
  app->token = randomToken();
  app->st = settings::Store::Open(fs::path(app->dataDir) / "settings.json");

  // Defaults apply in memory even when the file cannot be written.
  settings::Settings s = app->st->Get();
  if (!i18n::IsSupported(s.Lang)) {
    std::string lang = defaultLang();
    (void)app->st->Update([&](settings::Settings& cur) { cur.Lang = lang; });
  }
  if (s.RecvDir.empty()) {
    std::string recv = (fs::path(app->dataDir) / "received_files").string();
    (void)app->st->Update([&](settings::Settings& cur) { cur.RecvDir = recv; });
  }

  TRY_ASSIGN(app->node, createNode(*app, port));
  return app;
}

App::~App() {
  work_.reset();
  io.stop();
  if (net_.joinable()) net_.join();
  pool.stop();
  pool.join();
}

void App::StartNetwork() {
  if (net_.joinable()) return;
  work_.emplace(io.get_executor());
  net_ = std::thread([this] { io.run(); });
}

void App::Serve(asio::ip::tcp::acceptor acceptor) {
  http_ = HttpServer::Create(std::move(acceptor), routes(), HttpServer::Limits{});
  http_->Start();
}

void App::WatchInterrupts() {
  // Created and armed on the network thread, which owns it from then on.
  asio::post(io, [this] {
    signals_ = std::make_shared<asio::signal_set>(io, SIGINT, SIGTERM);
#ifdef SIGBREAK
    signals_->add(SIGBREAK);
#endif
    // Re-armed after each signal so that a second interrupt during shutdown is absorbed.
    auto arm = std::make_shared<std::function<void()>>();
    *arm = [this, arm] {
      signals_->async_wait([this, arm](const boost::system::error_code& ec, int) {
        if (ec) return;
        requestQuit();
        (*arm)();
      });
    };
    (*arm)();
  });
}

void App::OnNetworkThread(std::function<void()> fn, Deadline deadline) {
  if (!net_.joinable() || net_.get_id() == std::this_thread::get_id()) {
    fn();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  asio::post(io, [fn = std::move(fn), done] {
    fn();
    done->set_value();
  });
  (void)finished.wait_until(deadline);
}

void App::shutdown() {
  std::call_once(shutdownOnce_, [this] {
    Deadline deadline = Clock::now() + kShutdownGrace;
    if (http_) http_->Shutdown(deadline);
    // The hosts are closed where their connections run; closing them from this thread raced
    // with the network thread's own bookkeeping.
    OnNetworkThread([this] { closeNode(*this); }, Clock::now() + kShutdownGrace);
    RemoveUiRecordIfOurs(fs::path(dataDir) / kUiRecordName, token);
  });
}

}  // namespace larkspan::app
