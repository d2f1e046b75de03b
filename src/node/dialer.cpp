/*
 * DirectDialer hands the connect straight to the host and returns its status unchanged.
 */
#include "node/dialer.h"

namespace larkspan::node {

Task<Status> DirectDialer::Connect(std::shared_ptr<p2p::Host> host, p2p::PeerInfo peer) {
  co_return co_await host->Connect(std::move(peer));
}

}  // namespace larkspan::node
