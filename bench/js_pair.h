#pragma once
// Two js-libp2p peers from tests/js moving bytes over one stream, the yardstick our figures are
// set beside. Skipped (nullopt) when tests/js has not been installed.
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "../tests/interop/child_process.h"

namespace larkspan::bench {

// Seconds one timed transfer of `bytes` took, after a 16 MiB warm-up. `extra` picks the transport
// (for example "--quic").
inline std::optional<double> RunJsPair(const std::string& dir, uint64_t bytes, const std::vector<std::string>& extra) {
  using namespace std::chrono_literals;
  if (!std::filesystem::exists(dir + "/node_modules/libp2p")) return std::nullopt;
  std::vector<std::string> receiverArgs{"node", "peer.mjs"};
  receiverArgs.insert(receiverArgs.end(), extra.begin(), extra.end());
  std::vector<std::string> senderArgs = receiverArgs;
  senderArgs.push_back("--no-listen");
  larkspan::testing::ChildProcess receiver, sender;
  if (!receiver.Start(receiverArgs, dir)) return std::nullopt;
  auto hello = receiver.ReadLine(60s);
  if (!hello) return std::nullopt;
  auto addr = nlohmann::json::parse(*hello)["addrs"][0].get<std::string>();
  if (!sender.Start(senderArgs, dir) || !sender.ReadLine(60s)) return std::nullopt;
  auto send = [&](uint64_t n) -> std::optional<double> {
    sender.WriteLine(nlohmann::json{{"cmd", "send"}, {"addr", addr}, {"bytes", n}}.dump());
    auto reply = sender.ReadLine(600s);
    if (!reply) return std::nullopt;
    auto j = nlohmann::json::parse(*reply);
    if (!j["ok"].get<bool>()) {
      std::cerr << "js transfer failed: " << j.dump() << "\n";
      return std::nullopt;
    }
    return j["ms"].get<double>() / 1000.0;
  };
  if (!send(16 << 20)) return std::nullopt;
  return send(bytes);
}

}  // namespace larkspan::bench
