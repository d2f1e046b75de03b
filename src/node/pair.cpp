/*
 * Turns a host's reported addresses into the list a node offers for pairing, builds the pairing
 * link from a peer ID and those addresses, and parses what a user pastes into a peer ID plus
 * address texts. ParsePairInput chooses the link parser or the multiaddress-list parser by a
 * "larkspan:" prefix. Both parsers yield address texts with any "/p2p/..." tail removed, which
 * AddrInfo later turns back into dialable multiaddresses. filterShareAddrs drops unreachable kinds
 * of IP, sets aside IPs that virtualIPs reports for virtual adapters, and orders the rest with
 * addrRank.
 */
#include "node/pair.h"

#include <algorithm>
#include <cstring>

#include "node/adapters.h"
#include "node/text.h"
#include "node/url.h"
#include "util/format.h"

namespace larkspan::node {

namespace ip = boost::asio::ip;

namespace {

std::string_view cutAtP2p(std::string_view addr) {
  size_t p = addr.find("/p2p/");
  return p == std::string_view::npos ? addr : addr.substr(0, p);
}

// ASCII-only lowering: bytes outside A-Z, including UTF-8 sequences, pass through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The IP of an address's first component, one leading ip6zone skipped.
std::optional<ip::address> firstIp(const p2p::Multiaddr& a) {
  const auto& cs = a.Components();
  size_t i = 0;
  // An ip6zone component holds only the zone name, so the IP sits in the next component.
  if (i < cs.size() && cs[i].name == "ip6zone") ++i;
  if (i >= cs.size()) return std::nullopt;
  const auto& c = cs[i];
  // Only a 4-byte ip4 or 16-byte ip6 value becomes an address; any other first component, such as
  // a dns name, gives nullopt.
  if (c.name == "ip4" && c.value.size() == 4) {
    ip::address_v4::bytes_type b;
    std::memcpy(b.data(), c.value.data(), 4);
    return ip::address(ip::address_v4(b));
  }
  if (c.name == "ip6" && c.value.size() == 16) {
    ip::address_v6::bytes_type b;
    std::memcpy(b.data(), c.value.data(), 16);
    return ip::address(ip::address_v6(b));
  }
  return std::nullopt;
}

// The text form as peers print IPs: an IPv4-mapped IPv6 address as plain IPv4.
std::string ipText(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

bool isLoopback(const ip::address& a) {
  if (a.is_v4()) return (a.to_v4().to_uint() >> 24) == 127;
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return isLoopback(ip::make_address_v4(ip::v4_mapped, v6));
  return v6.is_loopback();
}

bool isLinkLocalUnicast(const ip::address& a) {
  if (a.is_v4()) return (a.to_v4().to_uint() >> 16) == 0xA9FE;
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return isLinkLocalUnicast(ip::make_address_v4(ip::v4_mapped, v6));
  auto b = v6.to_bytes();
  return b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
}

// ff02::/16, IPv6 link-local multicast; an IPv4 address is never matched here.
bool isLinkLocalMulticast6(const ip::address& a) {
  if (!a.is_v6()) return false;
  auto b = a.to_v6().to_bytes();
  return b[0] == 0xFF && b[1] == 0x02;
}

bool isUnspecified(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6()).is_unspecified();
  return a.is_unspecified();
}

// Lower-case substrings matched against lower-cased adapter names in virtualIPs.
constexpr std::string_view kVirtualNames[] = {"vethernet", "virtualbox", "vmware", "hyper-v",
                                              "wsl", "docker", "vbox", "loopback pseudo"};

// Every field must parse and end with /p2p/PEER_ID, and all fields must name one peer; the first
// bad field fails the whole list.
Result<PairInput> parseAddrList(std::string_view input) {
  std::vector<std::string> fields;
  size_t i = 0;
  while (i < input.size()) {
    // Runs of separators give empty fields, which are skipped.
    size_t j = input.find_first_of(" \t\n\r,", i);
    if (j == std::string_view::npos) j = input.size();
    if (j > i) fields.emplace_back(input.substr(i, j - i));
    i = j + 1;
  }
  std::vector<std::pair<p2p::Multiaddr, p2p::PeerId>> parsed;
  for (const auto& f : fields) {
    auto ma = p2p::Multiaddr::Parse(f);
    if (!ma) return Fail(Error::Wrapping(ma.error(), Format("invalid address %q: %w", f, ma.error())));
    auto [rest, peer] = ma->SplitPeerId();
    if (!peer) {
      Error cause = Error::New("invalid p2p multiaddr");
      return Fail(Error::Wrapping(cause, Format("address must end with /p2p/PEER_ID: %w", cause)));
    }
    parsed.emplace_back(std::move(rest), std::move(*peer));
  }
  std::vector<p2p::PeerId> peers;
  for (const auto& [addr, peer] : parsed)
    if (std::find(peers.begin(), peers.end(), peer) == peers.end()) peers.push_back(peer);
  // Fields for two peers fail with "addresses point to 2 different peers"; input made only of
  // separators gives 0 and fails too.
  if (peers.size() != 1) return Fail(Format("addresses point to %d different peers", peers.size()));
  PairInput out{peers.front(), {}};
  for (const auto& [addr, peer] : parsed)
    if (!addr.Empty()) out.addrs.push_back(addr.ToString());
  return out;
}

Result<PairInput> parseLink(std::string_view input) {
  auto u = ParseUrl(input);
  if (!u) return Fail(Error::Wrapping(u.error(), Format("invalid pairing link: %w", u.error())));

  // The text between the scheme's colon and the first "?" or "#".
  std::string_view afterColon = input.substr(input.find(':') + 1);
  afterColon = afterColon.substr(0, afterColon.find_first_of("?#"));
  bool ok = u->hierarchical ? u->host == "pair" : afterColon.starts_with("pair");
  if (!ok) return Fail("not a larkspan://pair link");

  std::string_view rawQuery = u->rawQuery;
  // When ParseUrl found no query in an opaque link, the text after the first "?" anywhere in the
  // raw input is used instead.
  if (rawQuery.empty() && !u->hierarchical) {
    if (size_t q = input.find('?'); q != std::string_view::npos) rawQuery = input.substr(q + 1);
  }
  auto query = ParseQuery(rawQuery);

  std::string idText;
  // Only the first "id" pair counts; later ones are ignored.
  for (const auto& [k, v] : query)
    if (k == "id") {
      idText = v;
      break;
    }
  auto id = p2p::PeerId::Parse(idText);
  if (!id) return Fail(Error::Wrapping(id.error(), Format("invalid peer id: %w", id.error())));

  PairInput out{*id, {}};
  for (const auto& [k, v] : query) {
    if (k != "a") continue;
    // Each "a" value is trimmed and cut at "/p2p/", then kept only if it starts with /ip4/, /ip6/
    // or /dns and parses; other values are skipped without failing the link.
    std::string_view a = cutAtP2p(TrimSpace(v));
    if (!(a.starts_with("/ip4/") || a.starts_with("/ip6/") || a.starts_with("/dns"))) continue;
    if (!p2p::Multiaddr::Parse(a)) continue;
    out.addrs.emplace_back(a);
  }
  // Unlike the address-list form, a link must keep at least one address.
  if (out.addrs.empty()) return Fail("pairing link has no usable addresses");
  return out;
}

}  // namespace

// The prefix is written as is; each piece after it is escaped, and addresses keep their order and
// any duplicates.
std::string BuildPairURI(std::string_view peerId, const std::vector<std::string>& addrs) {
  std::string out(kPairPrefix);
  out += QueryEscape(peerId);
  for (const auto& a : addrs) {
    out += "&a=";
    out += QueryEscape(cutAtP2p(a));
  }
  return out;
}

// Trimming first lets a link copied with surrounding blanks or line breaks still match; the first
// 9 bytes are lowered, so "LarkSpan:" counts too.
Result<PairInput> ParsePairInput(std::string_view input) {
  input = TrimSpace(input);
  if (input.empty()) return Fail("empty pairing link");
  if (lower(input.substr(0, 9)) == "larkspan:") return parseLink(input);
  return parseAddrList(input);
}

// Unparsable address texts are dropped silently, so the PeerInfo can come back with no addresses.
Result<p2p::PeerInfo> AddrInfo(std::string_view peerId, const std::vector<std::string>& addrs) {
  auto id = p2p::PeerId::Parse(peerId);
  if (!id) return Fail(id.error());
  p2p::PeerInfo info{*id, {}};
  for (const auto& a : addrs)
    if (auto ma = p2p::Multiaddr::Parse(cutAtP2p(a))) info.addrs.push_back(std::move(*ma));
  return info;
}

int addrRank(std::string_view addr) {
  int r = addr.starts_with("/ip6/") ? 2 : 0;
  if (addr.find("/quic") != std::string_view::npos) r += 1;
  return r;
}

std::vector<std::string> filterShareAddrs(const std::vector<p2p::Multiaddr>& hostAddrs,
                                          const std::set<std::string>& virtualIps) {
  std::vector<std::string> main, virt;
  for (const auto& a : hostAddrs) {
    // An address whose first component is not an IP, such as a DNS name, has no addrIp: it is
    // never filtered out and always goes to main.
    auto addrIp = firstIp(a);
    if (addrIp && (isLoopback(*addrIp) || isLinkLocalUnicast(*addrIp) || isLinkLocalMulticast6(*addrIp) ||
                   isUnspecified(*addrIp)))
      continue;
    const std::string full = a.ToString();
    std::string text(cutAtP2p(full));
    // The IP is compared in ipText form because virtualIPs stores texts made the same way.
    if (addrIp && virtualIps.contains(ipText(*addrIp))) {
      virt.push_back(std::move(text));
    } else {
      main.push_back(std::move(text));
    }
  }
  // Virtual-adapter addresses are only a fallback, used when every other address was filtered out.
  if (main.empty()) main = std::move(virt);
  // stable_sort keeps the host's order within a rank, e.g. [ip6/quic, ip4/tcp, ip4/quic] becomes
  // [ip4/tcp, ip4/quic, ip6/quic].
  std::stable_sort(main.begin(), main.end(),
                   [](const std::string& x, const std::string& y) { return addrRank(x) < addrRank(y); });
  return main;
}

// An adapter counts as virtual when its lower-cased name contains any kVirtualNames entry, and all
// its IPs are collected; a failed ListAdapters gives an empty set, so nothing is treated as
// virtual.
std::set<std::string> virtualIPs() {
  std::set<std::string> out;
  auto adapters = ListAdapters();
  if (!adapters) return out;
  for (const auto& ad : *adapters) {
    std::string name = lower(ad.name);
    bool isVirtual = std::any_of(std::begin(kVirtualNames), std::end(kVirtualNames),
                                 [&](std::string_view v) { return name.find(v) != std::string::npos; });
    if (!isVirtual) continue;
    for (const auto& a : ad.ips) out.insert(ipText(a));
  }
  return out;
}

}  // namespace larkspan::node
