#pragma once
// Helpers shared by the fault, load and security tests: repeatable data, folder listings, open
// descriptors and the js peer that stalls, crowds and sends crafted names.
#include <dirent.h>
#include <signal.h>

#include <memory>
#include <optional>
#include <set>

#include "../interop/child_process.h"
#include "../integration/instance.h"

namespace larkspan_test {

using nlohmann::json;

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
