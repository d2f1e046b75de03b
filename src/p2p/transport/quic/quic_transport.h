#pragma once
// QUIC v1 ("/quic-v1") with libp2p TLS: connections arrive secured and multiplexed.
#include <boost/asio/ip/udp.hpp>
#include <memory>

#include "p2p/core/connection.h"

namespace larkspan::p2p {

std::shared_ptr<Transport> MakeQuicTransport(asio::any_io_executor ex, PrivateKey identity);

// Feeds one datagram to a QUIC listener as if it had arrived from `from`, for the datagram fuzzer.
// False when the listener is not a QUIC one.
bool HandleQuicDatagramForTest(Listener& listener, const asio::ip::udp::endpoint& from, BytesView data);

}  // namespace larkspan::p2p
