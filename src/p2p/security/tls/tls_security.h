#pragma once
// The libp2p TLS 1.3 security channel ("/tls/1.0.0") for TCP, and the certificate rules it shares
// with QUIC.
#include <memory>

#include "p2p/core/connection.h"
#include "p2p/security/tls/certificate.h"

namespace larkspan::p2p {

// A fresh certificate key and certificate for the host. The dialler offers ALPN = its muxers, then
// "libp2p"; EarlyMuxer() is the listener's pick, or "" for "libp2p" (muxer by multistream-select).
std::shared_ptr<SecurityTransport> MakeTlsSecurity(asio::any_io_executor ex, PrivateKey identity);
// The same with a given certificate (tests present malformed ones).
std::shared_ptr<SecurityTransport> MakeTlsSecurity(asio::any_io_executor ex, PrivateKey identity, TlsCertificate cert);

}  // namespace larkspan::p2p
