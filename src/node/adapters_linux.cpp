/*
 * Lists Linux interfaces from getifaddrs. Each entry there pairs an interface name with at most
 * one address. Entries are grouped by name into one Adapter each, in the order names first appear.
 * Only IPv4 and IPv6 addresses are kept; entries of other families add nothing.
 */
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "node/adapters.h"

namespace larkspan::node {

Result<std::vector<Adapter>> ListAdapters() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail(std::string("getifaddrs: ") + std::strerror(errno));
  std::vector<Adapter> out;
  std::map<std::string, size_t> index;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    // index maps a name to its position in out. For example, eth0 seen first with an IPv4 entry
    // and then with an IPv6 entry becomes one Adapter with two ips.
    auto [it, added] = index.try_emplace(a->ifa_name, out.size());
    // The adapter is added before the address check, so an interface without addresses still
    // appears, with empty ips.
    if (added) out.push_back(Adapter{a->ifa_name, {}});
    if (a->ifa_addr == nullptr) continue;
    Adapter& ad = out[it->second];
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      boost::asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      ad.ips.emplace_back(boost::asio::ip::address_v4(b));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      ad.ips.emplace_back(boost::asio::ip::address_v6(b));
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace larkspan::node
