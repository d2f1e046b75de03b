/*
 * Lists the machine's interface IP addresses through getifaddrs, converting each IPv4 or IPv6
 * entry of an interface that is up to a Boost.Asio address and skipping other families and entries
 * without an address.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

#include "p2p/host/interface_addrs.h"

namespace larkspan::p2p {

std::vector<boost::asio::ip::address> InterfaceAddrs() {
  std::vector<boost::asio::ip::address> out;
  ifaddrs* list = nullptr;
  // If the call fails, the list is empty and nothing needs freeing.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || (it->ifa_flags & IFF_UP) == 0) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      boost::asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, b.size());
      out.emplace_back(boost::asio::ip::address_v4(b));
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, b.size());
      // The scope id is kept, so link-local IPv6 addresses keep their interface zone.
      out.emplace_back(boost::asio::ip::address_v6(b, sin6->sin6_scope_id));
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace larkspan::p2p
