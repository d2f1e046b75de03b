#pragma once
// Turns a raw connection into a secured, multiplexed Connection: multistream-select a security
// channel from our preference list, run it, then the muxer (the channel's early choice when it made
// one, else multistream-select). The raw connection is closed on any failure.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "p2p/core/connection.h"

namespace larkspan::p2p {

class Upgrader {
 public:
  // security and muxers in preference order; upgradeTimeout bounds a whole upgrade.
  Upgrader(std::vector<std::shared_ptr<SecurityTransport>> security, std::vector<std::shared_ptr<Muxer>> muxers,
           std::chrono::milliseconds upgradeTimeout = std::chrono::seconds(15));

  // The dialer's side: the remote must prove to be `peer`.
  Task<Result<std::shared_ptr<Connection>>> UpgradeOutbound(std::shared_ptr<RawConn> raw, PeerId peer);
  // The listener's side: security and muxer server roles.
  Task<Result<std::shared_ptr<Connection>>> UpgradeInbound(std::shared_ptr<RawConn> raw);

  std::vector<std::string> SecurityIds() const;
  std::vector<std::string> MuxerIds() const;

 private:
  Task<Result<std::shared_ptr<Connection>>> upgrade(std::shared_ptr<RawConn> raw, PeerId peer, bool inbound);
  Task<Result<std::shared_ptr<Connection>>> runMuxer(std::shared_ptr<SecureConn> secure, bool inbound);

  std::vector<std::shared_ptr<SecurityTransport>> security_;
  std::vector<std::shared_ptr<Muxer>> muxers_;
  std::chrono::milliseconds upgradeTimeout_;
};

}  // namespace larkspan::p2p
