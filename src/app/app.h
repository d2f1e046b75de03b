#pragma once
// The application object shared by start-up, every request handler, the node's callbacks and
// the tray. Fields are set before serving starts and never change afterwards; what changes
// lives behind its own lock (the settings store, the log, the node).
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include "app/activity_log.h"
#include "app/http_request.h"
#include "app/http_server.h"
#include "app/quit_signal.h"
#include "settings/settings.h"
#include "util/async.h"
#include "util/format.h"

namespace larkspan::node {
class Node;
}

namespace larkspan::app {

inline constexpr std::string_view kVersion = "0.3.0";
inline constexpr std::string_view kProductName = "Larkspan";


class App {
 public:
  // Networking runs on one thread (`io`, started by StartNetwork); blocking work goes to
  // `pool` through Offload. Both are declared first so that they outlive what uses them.
  asio::io_context io;
  asio::thread_pool pool{2};

  std::string dataDir;
  std::string token;
  int uiPort = 0;
  std::unique_ptr<settings::Store> st;
  // The peer node (see node_glue.h).
  std::shared_ptr<node::Node> node;
  QuitSignal quit;
  ActivityLog log;

  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  // Adds one activity-log line; the technical text is format filled with args.
  template <class... Args>
  void logev(std::string kind, std::string key, VarMap vars, std::string_view format, const Args&... args) {
    log.Add(std::move(kind), std::move(key), std::move(vars), Format(format, args...));
  }

  // Closes `quit` (once); every waiter wakes.
  void requestQuit() { quit.Close(); }

  // Starts sharing when the settings ask for it (role "host" and HostOn).
  void autostart();

  // The root HTTP handler: Host check, routes, token check, replies.
  HttpServer::Handler routes();

  // Runs the network thread (idempotent).
  void StartNetwork();

  // Serves the HTTP interface on an open acceptor.
  void Serve(asio::ip::tcp::acceptor acceptor);

  // Turns the interrupt (Ctrl+C, SIGTERM, Ctrl+Break) into requestQuit.
  void WatchInterrupts();

  // The shutdown sequence, once per process: the HTTP server within 3 seconds, then the node,
  // then ui.json when it still holds our token. Concurrent callers wait until it has finished.
  void shutdown();

  // Runs fn on the network thread, which owns the node and its hosts, and waits until it has
  // run (at most until `deadline`). Runs it in place when called on that thread or before the
  // thread exists.
  void OnNetworkThread(std::function<void()> fn, Deadline deadline);

  // Runs f on the blocking pool and resumes the caller on its own executor with the result.
  template <class F>
  Task<std::invoke_result_t<F>> Offload(F f) {
    using R = std::invoke_result_t<F>;
    co_return co_await asio::co_spawn(
        pool, [f = std::move(f)]() mutable -> Task<R> { co_return f(); }, asio::use_awaitable);
  }

 private:
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread net_;
  std::shared_ptr<HttpServer> http_;
  std::shared_ptr<asio::signal_set> signals_;
  std::once_flag shutdownOnce_;
};

// Builds the App over dataDir: a fresh token, the settings with the language and
// received-files defaults filled in, and the node for the P2P port.
Result<std::unique_ptr<App>> newApp(std::string dataDir, std::int64_t port);

// 16 bytes from the system's secure random source as 32 lower-case hex digits.
std::string randomToken();

// The user's language when it is supported, else "en".
std::string defaultLang();

}  // namespace larkspan::app
