#pragma once
// One running program driven over its HTTP API, which can be killed and started again on the same
// data folder and ports, and helpers shared by the fault, load and security tests.
#include <dirent.h>
#include <signal.h>

#include <memory>
#include <optional>
#include <set>

#include "../interop/child_process.h"
#include "../integration/process_harness.h"

namespace larkspan_test {

using nlohmann::json;

inline std::string LoopbackLink(const std::string& id, int port) {
  return "larkspan://pair?id=" + id + "&a=%2Fip4%2F127.0.0.1%2Ftcp%2F" + std::to_string(port);
}

inline std::string Multipart(const std::string& boundary, const std::string& filename, const std::string& data) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" + boundary + "--\r\n";
}

// Repeatable pseudo-random bytes (xorshift32), the same as pattern() in tests/js/fault_peer.mjs.
inline std::string Pattern(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t x = seed ? seed : 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return out;
}

// Names in a folder (hidden ones too), or an empty set when it is missing.
inline std::set<std::string> Entries(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    out.insert(it->path().filename().string());
  return out;
}

// Open descriptors of a process: what stalled peers would pile up.
inline int OpenFds(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

inline std::vector<json> LogLines(const json& state, const std::string& key) {
  std::vector<json> out;
  if (!state.contains("log") || !state["log"].is_array()) return out;
  for (const auto& l : state["log"])
    if (l.value("key", "") == key) out.push_back(l);
  return out;
}

class Instance {
 public:
  // settings, when given, is written as "settings.json" before the first start.
  Instance(const fs::path& root, std::string name, json settings = nullptr) {
    home_ = root / name;
    fs::create_directories(home_);
    data_ = home_ / "data";
    p2pPort_ = FreePort();
    if (!settings.is_null()) {
      fs::create_directories(data_);
      std::ofstream(data_ / "settings.json") << settings.dump();
    }
    Start();
  }
  ~Instance() { Stop(); }

  // Settings that make a host: sharing on from the start, files into recvDir.
  static json HostSettings(const fs::path& recvDir) {
    return json{{"role", "host"}, {"lang", "en"}, {"recvDir", recvDir.string()}, {"hostOn", true},
                {"hosts", json::array()}, {"selected", ""}};
  }

  void Start() {
    proc_ = std::make_unique<Proc>(
        std::vector<std::string>{"-no-browser", "-no-tray", "-register=false", "-data", data_.string(), "-ui-port",
                                 "0", "-port", std::to_string(p2pPort_)},
        home_, std::vector<std::string>{"LANG=en_US.UTF-8"});
    // A killed instance leaves its record behind: wait for the new one.
    auto until = std::chrono::steady_clock::now() + 30s;
    const std::string pid = "\"pid\":" + std::to_string(proc_->Pid());
    do {
      rec_ = WaitForRecord(data_, 2s);
    } while (std::chrono::steady_clock::now() < until && (rec_.port == 0 || rec_.raw.find(pid) == std::string::npos));
    if (rec_.raw.find(pid) == std::string::npos) rec_ = {};
  }
  // Ends the process with a signal and waits for it.
  void Kill(int sig = SIGKILL) {
    if (!proc_) return;
    proc_->Signal(sig);
    proc_->Wait();
    proc_.reset();
  }
  void Stop() {
    if (!proc_) return;
    proc_->Signal(SIGCONT);
    proc_->Signal(SIGINT);
    if (proc_->Wait() < 0) proc_->Signal(SIGKILL);
    proc_.reset();
  }
  void Signal(int sig) { proc_->Signal(sig); }

  bool Up() const { return rec_.port != 0; }
  // Waits until sharing runs (hosts started from their settings do so shortly after start-up).
  bool WaitRunning(std::chrono::milliseconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (State().value("running", false)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  Reply Call(const std::string& target, const json& body) {
    return Request(rec_.port, http::verb::post, target, {{"X-Larkspan-Token", rec_.token}}, body.dump(),
                   "application/json");
  }
  Reply Post(const std::string& target, const std::string& body, const std::string& contentType) {
    return Request(rec_.port, http::verb::post, target, {{"X-Larkspan-Token", rec_.token}}, body, contentType);
  }
  Reply Get(const std::string& target) {
    return Request(rec_.port, http::verb::get, target, {{"X-Larkspan-Token", rec_.token}}, "", "");
  }
  json State() {
    try {
      return json::parse(Get("/api/state").body, nullptr, false);
    } catch (const std::exception&) {
      return json();
    }
  }
  // Sends a file through the send-file endpoint, as the page does.
  Reply SendFile(const std::string& name, const std::string& data) {
    const std::string b = "----larkspanFaultBoundary";
    return Post("/api/send/file", Multipart(b, name, data), "multipart/form-data; boundary=" + b);
  }
  // Pairs with a host through its loopback address and selects it.
  bool PairWith(Instance& host) {
    std::string id = host.State().value("peerId", "");
    json s = json::parse(Call("/api/pair", {{"link", LoopbackLink(id, host.P2pPort())}}).body, nullptr, false);
    return s.is_object() && s.value("selected", "") == id;
  }
  // Waits for a log line with this key; returns it.
  std::optional<json> WaitLog(const std::string& key, std::chrono::milliseconds limit = 20s, size_t count = 1) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto lines = LogLines(State(), key);
      if (lines.size() >= count) return lines.back();
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  const fs::path& Data() const { return data_; }
  const fs::path& Home() const { return home_; }
  fs::path RecvDir() { return fs::path(State().value("recvDir", "")); }
  int P2pPort() const { return p2pPort_; }
  int UiPort() const { return rec_.port; }
  const std::string& Token() const { return rec_.token; }
  pid_t Pid() const { return proc_ ? proc_->Pid() : -1; }
  std::string Addr() const { return "/ip4/127.0.0.1/tcp/" + std::to_string(p2pPort_); }
  // With the peer ID, so that a js peer reuses its connection instead of dialing another.
  std::string FullAddr() { return Addr() + "/p2p/" + State().value("peerId", ""); }
  std::string Stderr() const { return proc_ ? proc_->Stderr() : ""; }

 private:
  fs::path home_, data_;
  int p2pPort_ = 0;
  std::unique_ptr<Proc> proc_;
  Record rec_;
};

// tests/js/fault_peer.mjs as a child process, one JSON line per command.
class FaultPeer {
 public:
  FaultPeer() {
    const std::string dir = std::string(LARKSPAN_SOURCE_DIR) + "/tests/js";
    if (!child_.Start({"node", dir + "/fault_peer.mjs"}, dir)) return;
    auto hello = child_.ReadLine(30s);
    if (hello) id_ = json::parse(*hello, nullptr, false).value("id", "");
  }
  ~FaultPeer() {
    child_.WriteLine(R"({"cmd":"quit"})");
    child_.ReadLine(5s);
  }
  bool Up() const { return !id_.empty(); }
  const std::string& Id() const { return id_; }
  json Cmd(const json& cmd, std::chrono::milliseconds limit = 60s) {
    if (!child_.WriteLine(cmd.dump())) return json{{"ok", false}, {"error", "peer gone"}};
    auto line = child_.ReadLine(limit);
    if (!line) return json{{"ok", false}, {"error", "no answer"}};
    return json::parse(*line, nullptr, false);
  }
  // Starts a command whose answer is read later with Answer (the peer runs one command at a time).
  bool Begin(const json& cmd) { return child_.WriteLine(cmd.dump()); }
  std::optional<json> Answer(std::chrono::milliseconds limit) {
    auto line = child_.ReadLine(limit);
    if (!line) return std::nullopt;
    return json::parse(*line, nullptr, false);
  }

 private:
  larkspan::testing::ChildProcess child_;
  std::string id_;
};

inline std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace larkspan_test
