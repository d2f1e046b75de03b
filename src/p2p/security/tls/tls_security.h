#pragma once
// The libp2p TLS 1.3 security channel ("/tls/1.0.0") for TCP, and the certificate rules it shares
// with QUIC.
#include <memory>

#include "p2p/core/connection.h"

namespace larkspan::p2p {

std::shared_ptr<SecurityTransport> MakeTlsSecurity(asio::any_io_executor ex, PrivateKey identity);

}  // namespace larkspan::p2p
