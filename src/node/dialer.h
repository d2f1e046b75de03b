#pragma once
// How the node reaches a peer before opening a stream.
#include <memory>

#include "p2p/host/host.h"

namespace larkspan::node {

class Dialer {
 public:
  virtual ~Dialer() = default;
  // Makes host hold a connection to peer, using its addresses (possibly none). Succeeds at once
  // when a connection exists. The caller bounds it with a deadline or Asio cancellation.
  virtual Task<Status> Connect(std::shared_ptr<p2p::Host> host, p2p::PeerInfo peer) = 0;
};

// Asks the host to connect directly and returns its result unchanged.
class DirectDialer final : public Dialer {
 public:
  Task<Status> Connect(std::shared_ptr<p2p::Host> host, p2p::PeerInfo peer) override;
};

}  // namespace larkspan::node
