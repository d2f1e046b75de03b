#pragma once
// One running program with its own data folder, driven over its HTTP API; it can be killed and
// started again on the same data folder and ports.
#include <signal.h>

#include <memory>
#include <optional>

#include "process_harness.h"

namespace larkspan_test {

using nlohmann::json;

// A pairing link that offers only the loopback address: tests never dial the machine's LAN addresses.
inline std::string LoopbackLink(const std::string& id, int port) {
  return "larkspan://pair?id=" + id + "&a=%2Fip4%2F127.0.0.1%2Ftcp%2F" + std::to_string(port);
}

// A multipart upload with one "file" part.
inline std::string Multipart(const std::string& boundary, const std::string& filename, const std::string& data) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" + boundary + "--\r\n";
}

// The snapshot's log lines with this key.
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
  Reply Post(const std::string& target, const std::string& body, const std::string& contentType = "application/json") {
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

}  // namespace larkspan_test
