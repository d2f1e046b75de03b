// Windows: the adapters' friendly names (what the user sees, e.g. "vEthernet (WSL)") and their
// unicast addresses.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <cstring>
#include <vector>

#include "node/adapters.h"

namespace larkspan::node {

namespace {

// Converts a NUL-terminated UTF-16 string to UTF-8; a null pointer, an empty string or a failed
// conversion all give "".
std::string narrow(const wchar_t* w) {
  if (w == nullptr) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  // With length -1 the count includes the terminating NUL, so 1 means an empty string and 0 means
  // failure.
  if (n <= 1) return {};
  // The string holds n-1 characters. The second call writes all n bytes, and the NUL lands in
  // std::string's own terminator slot.
  std::string out(static_cast<size_t>(n - 1), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

Result<std::vector<Adapter>> ListAdapters() {
  // The first try uses 16 KiB. On ERROR_BUFFER_OVERFLOW the call stores the size it needs in size,
  // so the next pass resizes to that. There are at most three tries, which covers adapters
  // appearing between calls.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int i = 0; i < 3 && rc == ERROR_BUFFER_OVERFLOW; ++i) {
    buf.resize(size);
    rc = ::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  // Any other error, or an overflow still there after three tries, fails the whole listing.
  if (rc != NO_ERROR) return Fail("GetAdaptersAddresses failed: " + std::to_string(rc));
  std::vector<Adapter> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    // Every adapter is listed, even one with no unicast address, which keeps empty ips.
    Adapter ad{narrow(a->FriendlyName), {}};
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa->sa_family == AF_INET) {
        boost::asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
        ad.ips.emplace_back(boost::asio::ip::address_v4(b));
      } else if (sa->sa_family == AF_INET6) {
        boost::asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
        ad.ips.emplace_back(boost::asio::ip::address_v6(b));
      }
    }
    out.push_back(std::move(ad));
  }
  return out;
}

}  // namespace larkspan::node
