/*
 * Converts between TCP endpoints and multiaddresses. TcpEndpointOf checks the component shape,
 * then decodes the IP text and the two-byte port. IsTcpAddr is that same check used as a
 * predicate, and MultiaddrOf builds the text form and parses it back.
 */
#include "p2p/transport/tcp/tcp_addr.h"

#include <string>

namespace larkspan::p2p {

Result<asio::ip::tcp::endpoint> TcpEndpointOf(const Multiaddr& addr) {
  const auto& cs = addr.Components();
  bool shapeOk = (cs.size() == 2 || (cs.size() == 3 && cs[2].name == "p2p")) &&
                 (cs[0].name == "ip4" || cs[0].name == "ip6") && cs[1].name == "tcp";
  if (!shapeOk) return Fail("not a TCP address: " + addr.ToString());
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(cs[0].ValueText(), ec);
  if (ec) return Fail("bad IP address in " + addr.ToString());
  if (cs[1].value.size() != 2) return Fail("bad TCP port in " + addr.ToString());
  // The port is stored big-endian in two bytes, so bytes 0x1F 0x90 give 0x1F90 = 8080.
  auto port = static_cast<uint16_t>(cs[1].value[0] << 8 | cs[1].value[1]);
  return asio::ip::tcp::endpoint(ip, port);
}

bool IsTcpAddr(const Multiaddr& addr) { return TcpEndpointOf(addr).has_value(); }

Multiaddr MultiaddrOf(const asio::ip::tcp::endpoint& ep) {
  auto ip = ep.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  std::string text = ip.is_v4() ? "/ip4/" : "/ip6/";
  // Zones have no place in /ip6; link-local peers keep their address without it.
  auto ipText = ip.to_string();
  if (auto pct = ipText.find('%'); pct != std::string::npos) ipText.resize(pct);
  text += ipText + "/tcp/" + std::to_string(ep.port());
  auto ma = Multiaddr::Parse(text);
  // A text that fails to parse yields an empty Multiaddr rather than an error.
  return ma ? *ma : Multiaddr();
}

}  // namespace larkspan::p2p
