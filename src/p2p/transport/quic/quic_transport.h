#pragma once
// QUIC v1 ("/quic-v1") with libp2p TLS: connections arrive secured and multiplexed.
#include <memory>

#include "p2p/core/connection.h"

namespace larkspan::p2p {

std::shared_ptr<Transport> MakeQuicTransport(asio::any_io_executor ex, PrivateKey identity);

}  // namespace larkspan::p2p
