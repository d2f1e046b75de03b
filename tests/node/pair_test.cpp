#include "node/pair.h"

#include <gtest/gtest.h>

#include "node/url.h"

namespace larkspan::node {
namespace {

constexpr const char* kPeer = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";
constexpr const char* kOther = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
// The "CID peer id" case expects this text to parse to kPeer.
constexpr const char* kPeerCid = "bafzaajaiaejcahwr5d5ofrfbis4l5d6uwr57hu5tjodrypfm6yaq6dsc2r2pzyt6";

// Appends /p2p/<peer> to an address, with kPeer as the default peer.
std::string P(const char* addr, const char* peer = kPeer) { return std::string(addr) + "/p2p/" + peer; }

// The /p2p/ suffix is cut from each address. '/' and ':' are percent-escaped, a space becomes '+',
// and '+' becomes %2B. Each address is its own a= pair, and an empty list leaves only id.
TEST(BuildPairURI, EscapesLikeAFormQueryAndCutsP2p) {
  EXPECT_EQ(BuildPairURI(kPeer, {"/ip4/192.168.1.20/tcp/4001", P("/ip6/fe80::1/udp/4001/quic-v1"), "a b+c"}),
            std::string("larkspan://pair?id=") + kPeer +
                "&a=%2Fip4%2F192.168.1.20%2Ftcp%2F4001&a=%2Fip6%2Ffe80%3A%3A1%2Fudp%2F4001%2Fquic-v1&a=a+b%2Bc");
  EXPECT_EQ(BuildPairURI(kPeer, {}), std::string("larkspan://pair?id=") + kPeer);
  // Unreserved characters pass through unchanged, and byte 0xFF is written with uppercase hex.
  EXPECT_EQ(QueryEscape("-_.~ \xff"), "-_.~+%FF");
}

struct ParseCase {
  std::string name;
  std::string input;
  // An empty wantErr marks a case that must succeed.
  std::string wantErr;  // empty: success
  std::string wantPeer = kPeer;
  std::vector<std::string> wantAddrs = {};
};

TEST(ParsePairInput, Table) {
  const std::string link = std::string("larkspan://pair?id=") + kPeer;
  const std::string a1 = "&a=%2Fip4%2F192.168.1.20%2Ftcp%2F4001";
  const ParseCase cases[] = {
      {"empty", "  \n\t", "empty pairing link"},
      {"built link", BuildPairURI(kPeer, {"/ip4/192.168.1.20/tcp/4001", "/ip6/::5/udp/4001/quic-v1"}), "", kPeer,
       {"/ip4/192.168.1.20/tcp/4001", "/ip6/::5/udp/4001/quic-v1"}},
      {"scheme in capitals", "LarkSpan://pair?id=" + std::string(kPeer) + a1, "", kPeer, {"/ip4/192.168.1.20/tcp/4001"}},
      {"host in capitals", "larkspan://PAIR?id=" + std::string(kPeer) + a1, "not a larkspan://pair link"},
      {"other action", "larkspan://open?id=" + std::string(kPeer) + a1, "not a larkspan://pair link"},
      {"bare scheme", "larkspan:", "not a larkspan://pair link"},
      {"opaque form", "larkspan:pair?id=" + std::string(kPeer) + a1, "", kPeer, {"/ip4/192.168.1.20/tcp/4001"}},
      {"opaque form, query after fragment", "larkspan:pairing#x?id=" + std::string(kPeer) + a1, "", kPeer,
       {"/ip4/192.168.1.20/tcp/4001"}},
      {"CID peer id", "larkspan://pair?id=" + std::string(kPeerCid) + a1, "", kPeer, {"/ip4/192.168.1.20/tcp/4001"}},
      {"missing id", "larkspan://pair?a=%2Fip4%2F1.2.3.4%2Ftcp%2F1", "invalid peer id: "},
      {"bad id", "larkspan://pair?id=nope" + a1, "invalid peer id: "},
      {"no addresses", link, "pairing link has no usable addresses"},
      {"only unusable addresses", link + "&a=%2FIP4%2F1.2.3.4%2Ftcp%2F1&a=%2Fip6zone%2Feth0%2Fip6%2Ffe80%3A%3A1%2Ftcp%2F1&a=junk",
       "pairing link has no usable addresses"},
      {"keeps text, cuts p2p, trims, keeps duplicates",
       link + "&a=+%2Fip4%2F1.2.3.4%2Ftcp%2F01%2Fp2p%2F" + kOther + "&a=%2Fdns4%2Fhome.example%2Ftcp%2F4001" +
           "&a=%2Fdns4%2Fhome.example%2Ftcp%2F4001&a=%2Fip4%2F999.1.1.1%2Ftcp%2F1",
       "", kPeer, {"/ip4/1.2.3.4/tcp/01", "/dns4/home.example/tcp/4001", "/dns4/home.example/tcp/4001"}},
      {"bad escape skips the pair only", link + "&a=%zz&a=%2Fip4%2F1.2.3.4%2Ftcp%2F1", "", kPeer, {"/ip4/1.2.3.4/tcp/1"}},
      {"control character", "larkspan://pair?id=" + std::string(kPeer) + "\x01" + a1, "invalid pairing link: "},
      {"bad port", "larkspan://pair:x?id=" + std::string(kPeer) + a1, "invalid pairing link: "},
      {"one multiaddress", P("/ip4/10.0.0.2/tcp/4001"), "", kPeer, {"/ip4/10.0.0.2/tcp/4001"}},
      {"comma and line feed", P("/ip4/10.0.0.2/tcp/4001") + ",\n" + P("/ip6/::2/udp/4001/quic-v1"), "", kPeer,
       {"/ip4/10.0.0.2/tcp/4001", "/ip6/::2/udp/4001/quic-v1"}},
      {"two peers", P("/ip4/10.0.0.2/tcp/4001") + " " + P("/ip4/10.0.0.3/tcp/4001", kOther),
       "addresses point to 2 different peers"},
      {"p2p alone", std::string("/p2p/") + kPeer, "", kPeer, {}},
      {"no p2p part", "/ip4/10.0.0.2/tcp/4001", "address must end with /p2p/PEER_ID: "},
      {"unparsable field", P("/ip4/10.0.0.2/tcp/4001") + " /bogus/1", "invalid address \"/bogus/1\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParsePairInput(c.input);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(r.has_value());
      // Only the prefix is compared because the rest of the message carries parser detail.
      EXPECT_TRUE(r.error().Message().starts_with(c.wantErr)) << r.error().Message();
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->id.ToString(), c.wantPeer);
    EXPECT_EQ(r->addrs, c.wantAddrs);
  }
}

TEST(AddrInfo, SkipsUnparsableAddressesAndFailsOnlyOnThePeer) {
  // "junk" is skipped, the /p2p/ suffix is removed, and the space-prefixed fourth entry does not
  // appear. Only a bad peer id makes AddrInfo fail.
  auto info = AddrInfo(kPeer, {"/ip4/1.2.3.4/tcp/5", "junk", P("/ip6/::1/tcp/7"), " /ip4/1.2.3.4/tcp/5"});
  ASSERT_TRUE(info.has_value());
  ASSERT_EQ(info->addrs.size(), 2u);
  EXPECT_EQ(info->addrs[0].ToString(), "/ip4/1.2.3.4/tcp/5");
  EXPECT_EQ(info->addrs[1].ToString(), "/ip6/::1/tcp/7");
  EXPECT_TRUE(AddrInfo(kPeer, {"junk"})->addrs.empty());
  EXPECT_FALSE(AddrInfo("nope", {}).has_value());
}

std::vector<p2p::Multiaddr> addrs(std::initializer_list<const char*> texts) {
  std::vector<p2p::Multiaddr> out;
  for (const char* t : texts) out.push_back(p2p::Multiaddr::Parse(t).value());
  return out;
}

TEST(FilterShareAddrs, DropsLocalAddressesAndRanksStably) {
  auto got = filterShareAddrs(addrs({"/ip6/2001:db8::5/udp/4001/quic-v1", "/ip4/192.168.1.20/udp/4001/quic-v1",
                                     "/ip6/2001:db8::5/tcp/4001", "/ip4/192.168.1.20/tcp/4001", "/ip4/10.0.0.7/tcp/4001",
                                     "/ip4/127.0.0.1/tcp/4001", "/ip6/::1/tcp/4001", "/ip6/::ffff:127.0.0.1/tcp/4001",
                                     "/ip6/fe80::1/tcp/4001", "/ip6zone/eth0/ip6/fe80::1/tcp/4001",
                                     "/ip6/ff02::1/tcp/4001", "/ip4/169.254.3.4/tcp/4001", "/ip4/0.0.0.0/tcp/4001",
                                     "/ip6/::/tcp/4001", "/dns4/home.example/tcp/4001"}),
                              {});
  EXPECT_EQ(got, (std::vector<std::string>{"/ip4/192.168.1.20/tcp/4001", "/ip4/10.0.0.7/tcp/4001",
                                           "/dns4/home.example/tcp/4001", "/ip4/192.168.1.20/udp/4001/quic-v1",
                                           "/ip6/2001:db8::5/tcp/4001", "/ip6/2001:db8::5/udp/4001/quic-v1"}));
}

// An address in the virtual set is dropped when another usable address exists. When only virtual
// and loopback addresses remain, the virtual ones are kept and still ranked TCP before QUIC.
TEST(FilterShareAddrs, VirtualAdaptersOnlyAsFallback) {
  const std::set<std::string> virt{"172.20.0.1"};
  EXPECT_EQ(filterShareAddrs(addrs({"/ip4/172.20.0.1/tcp/4001", "/ip4/192.168.1.20/tcp/4001"}), virt),
            (std::vector<std::string>{"/ip4/192.168.1.20/tcp/4001"}));
  EXPECT_EQ(filterShareAddrs(addrs({"/ip4/172.20.0.1/udp/4001/quic-v1", "/ip4/172.20.0.1/tcp/4001",
                                    "/ip4/127.0.0.1/tcp/4001"}),
                             virt),
            (std::vector<std::string>{"/ip4/172.20.0.1/tcp/4001", "/ip4/172.20.0.1/udp/4001/quic-v1"}));
}

// Ranks run 0 to 3: IPv4 TCP, IPv4 QUIC, IPv6 TCP, IPv6 QUIC.
TEST(AddrRank, Ipv4TcpFirstIpv6QuicLast) {
  EXPECT_EQ(addrRank("/ip4/1.2.3.4/tcp/1"), 0);
  EXPECT_EQ(addrRank("/ip4/1.2.3.4/udp/1/quic-v1"), 1);
  EXPECT_EQ(addrRank("/ip6/::2/tcp/1"), 2);
  EXPECT_EQ(addrRank("/ip6/::2/udp/1/quic-v1"), 3);
}

}  // namespace
}  // namespace larkspan::node
