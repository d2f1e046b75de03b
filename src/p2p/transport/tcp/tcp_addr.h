#pragma once
// Conversions between TCP endpoints and their multiaddresses (/ip4/…/tcp/… and /ip6/…/tcp/…).
#include <boost/asio/ip/tcp.hpp>

#include "p2p/multiaddr/multiaddr.h"
#include "util/async.h"

namespace larkspan::p2p {

// The endpoint of an /ip4|ip6/<addr>/tcp/<port> address (a trailing /p2p/<id> is allowed).
Result<asio::ip::tcp::endpoint> TcpEndpointOf(const Multiaddr& addr);
// True for the addresses TcpEndpointOf accepts.
bool IsTcpAddr(const Multiaddr& addr);
// /ip4/…/tcp/… or /ip6/…/tcp/…; an IPv4-mapped IPv6 address is written as ip4.
Multiaddr MultiaddrOf(const asio::ip::tcp::endpoint& ep);

}  // namespace larkspan::p2p
