#pragma once
// TCP: dials and listens on /ip4 and /ip6 TCP addresses and upgrades every connection through the
// upgrader. IPv6 listeners are v6-only, so /ip4/0.0.0.0/tcp/P and /ip6/::/tcp/P share a port.
#include <memory>

#include "p2p/core/connection.h"
#include "p2p/transport/tcp/tcp_conn.h"
#include "p2p/upgrader/upgrader.h"

namespace larkspan::p2p {

inline constexpr auto kTcpConnectTimeout = std::chrono::seconds(10);
// Inbound connections upgraded in parallel; beyond this the listener stops accepting until one ends.
inline constexpr size_t kMaxPendingUpgrades = 64;

// A plain TCP connection to ep (no upgrade), bounded by kTcpConnectTimeout.
Task<Result<std::shared_ptr<TcpConn>>> DialTcp(asio::ip::tcp::endpoint ep);
// A bound, listening acceptor (v6-only for IPv6, address reuse on).
Result<asio::ip::tcp::acceptor> ListenTcp(asio::any_io_executor ex, asio::ip::tcp::endpoint ep);

std::shared_ptr<Transport> MakeTcpTransport(asio::any_io_executor ex, std::shared_ptr<Upgrader> upgrader);

}  // namespace larkspan::p2p
