/*
 * Runs the built program as a child process and probes it from outside. TempDir gives each test a
 * private folder that is removed on destruction. Proc spawns the executable with stdout and stderr
 * written to files in that folder, and with an environment rebuilt so that HOME and the XDG
 * folders point inside it. WaitForRecord polls the program's ui.json until the port it names
 * accepts a connection, and Request then sends single HTTP requests to that port. RunCapture runs
 * any program found on PATH and returns its standard output.
 */
#pragma once
// Helpers for tests that run the real program: temporary folders, a child process with its
// output captured, the hand-off record, and plain HTTP requests over loopback.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves declaring environ to the program; Proc, RunCapture and the tests read or pass on
// the parent's environment through it.
extern char** environ;

namespace larkspan_test {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A missing or unreadable file gives an empty string rather than an error, which WaitForRecord
// relies on before ui.json exists.
inline std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp rewrites the six X characters in place, so the template must be a mutable string
    // whose data() is passed; it creates the folder with mode 0700.
    std::string tmpl = (fs::temp_directory_path() / "lk-int-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload keeps the destructor from throwing if the folder is already gone or
    // cannot be fully removed.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A TCP port that was free a moment ago (for the P2P port of a test instance).
inline int FreePort() {
  asio::io_context io;
  // Port 0 lets the kernel choose an unused port; the acceptor closes on return, so another
  // process may take the port before the test binds it.
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

// One larkspan process with its output captured in files and its own home folders, so that it
// never touches the real user's settings or desktop entries.
class Proc {
 public:
  // Builds the child's environment from the parent's, minus the locale, home, XDG, D-Bus and
  // display variables, then adds HOME and the XDG folders under `home` and appends extraEnv last.
  // Without extraEnv the child therefore has no session bus address and no LANG.
  Proc(std::vector<std::string> args, const fs::path& home, std::vector<std::string> extraEnv = {}) {
    outPath_ = home / "stdout.txt";
    errPath_ = home / "stderr.txt";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (v.starts_with("APPDATA=") || v.starts_with("HOME=") || v.starts_with("LANG=") || v.starts_with("LC_") ||
          v.starts_with("XDG_") || v.starts_with("DBUS_") || v.starts_with("DISPLAY="))
        continue;
      env.emplace_back(v);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_DATA_HOME=" + (home / "xdg-data").string());
    env.push_back("XDG_CONFIG_HOME=" + (home / "xdg-config").string());
    for (auto& e : extraEnv) env.push_back(e);
    // argv[0] is the same executable path that posix_spawn runs.
    args.insert(args.begin(), LARKSPAN_EXE);
    std::vector<char*> argv, envp;
    // The char pointers point into `args` and `env`, which must stay alive until posix_spawn
    // returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The output files are truncated, so Stderr sees only this run; two Procs sharing one `home`
    // overwrite each other's files.
    posix_spawn_file_actions_addopen(&fa, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A glibc extension: the child starts with `home` as its working directory.
    posix_spawn_file_actions_addchdir_np(&fa, home.c_str());
    int rc = posix_spawn(&pid_, LARKSPAN_EXE, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("spawn failed");
  }
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;
  // SIGKILL and then waitpid, so no zombie is left behind; this is skipped once Wait has reaped
  // the child and set pid_ to -1.
  ~Proc() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The exit code, or -1 when it has not ended within the limit.
  int Wait(std::chrono::milliseconds limit = 20s) {
    // Polls with WNOHANG every 20 ms instead of blocking, so a hung program fails the test after
    // `limit` instead of stalling the whole run. On timeout pid_ stays set, and the destructor
    // kills the child.
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        // A child ended by a signal maps to 128 plus the signal number, as in shells; for example
        // SIGKILL (9) gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  pid_t Pid() const { return pid_; }
  std::string Stderr() const { return Slurp(errPath_); }

 private:
  pid_t pid_ = -1;
  fs::path outPath_, errPath_;
};

// The port and token read from ui.json, plus its full text.
struct Record {
  int port = 0;
  std::string token;
  std::string raw;
};

// Waits for ui.json to name a port that accepts connections.
inline Record WaitForRecord(const fs::path& data, std::chrono::milliseconds limit = 30s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::string raw = Slurp(data / "ui.json");
    // Exceptions are off, so a missing or half-written file parses to a discarded value instead of
    // throwing, and the loop tries again.
    auto j = nlohmann::json::parse(raw, nullptr, false);
    if (j.is_object() && j.value("port", 0) != 0) {
      asio::io_context io;
      tcp::socket s(io);
      boost::system::error_code ec;
      // Connecting proves the listener is up, not merely that the file names a port.
      s.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(j["port"].get<int>())}, ec);
      if (!ec) return {j["port"].get<int>(), j["token"].get<std::string>(), raw};
    }
    std::this_thread::sleep_for(50ms);
  }
  // On timeout a Record with port 0 comes back; callers assert that the port is non-zero.
  return {};
}

struct Reply {
  int status = 0;
  std::string body;
  http::fields headers;
};

// One HTTP/1.1 request to 127.0.0.1:port; host "" sends the expected Host header.
inline Reply Request(int port, http::verb method, const std::string& target,
                     std::vector<std::pair<std::string, std::string>> headers, std::string body = "",
                     std::string contentType = "", std::string host = "") {
  asio::io_context io;
  tcp::socket s(io);
  // This overload throws on failure, so a closed port fails the test at once.
  s.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, host.empty() ? "127.0.0.1:" + std::to_string(port) : host);
  for (auto& [k, v] : headers) req.set(k, v);
  if (!contentType.empty()) req.set(http::field::content_type, contentType);
  req.body() = std::move(body);
  // Sets the length headers from the body; it must run after the body is assigned.
  req.prepare_payload();
  http::write(s, req);
  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // 64 << 20 is 64 MiB, above Beast's default response body limit, so large replies still parse.
  parser.body_limit(64 << 20);
  http::read(s, buf, parser);
  auto res = parser.release();
  Reply r;
  r.status = res.result_int();
  r.body = res.body();
  r.headers = res.base();
  return r;
}

// Runs a program with an argument vector and returns its standard output.
inline std::string RunCapture(std::vector<std::string> args) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's stdout becomes the pipe's write end, and the read end is closed in the child.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp searches PATH for argv[0], so a bare program name works.
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must close its write end, or read would never see EOF while this descriptor stays
  // open.
  close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    // The child is reaped only after its output reaches EOF; a failed spawn gives "".
    waitpid(pid, nullptr, 0);
  }
  close(fds[0]);
  return out;
}

}  // namespace larkspan_test
