/*
 * Checks multiaddr parsing and printing in both text and binary form. Fixed text/byte vectors are
 * round-tripped through Parse, ToBytes, FromBytes and ToString, and a second table shows which
 * equivalent spellings print in one canonical form. The rejection tests require Parse errors to
 * name the failing part and FromBytes to refuse malformed bytes. The last test covers building
 * addresses from others, looking up components and splitting off a trailing peer id.
 */
#include <gtest/gtest.h>

#include "p2p/multiaddr/multiaddr.h"
#include "testing/hex.h"

namespace larkspan::p2p {
namespace {

using testing::FromHex;
using testing::ToHex;

// A peer id in text form, used inside the vectors and as the expected output of SplitPeerId.
constexpr const char* kPeer = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";

TEST(Multiaddr, TextAndBinaryVectors) {
  struct Case {
    std::string text;
    std::string hex;
  } cases[] = {
      {"/ip4/127.0.0.1/udp/1234", "047f000001910204d2"},
      {"/ip4/127.0.0.1/tcp/4321", "047f0000010610e1"},
      {"/ip4/192.0.2.42/tcp/443", "04c000022a0601bb"},
      {"/ip4/127.0.0.1/udp/1234/quic-v1", "047f000001910204d2cd03"},
      {"/ip6zone/eth0/ip6/fe80::1/udp/4001/quic-v1", "2a046574683029fe80000000000000000000000000000191020fa1cd03"},
      {"/dns4/example.com/tcp/443/wss", "360b6578616d706c652e636f6d0601bbde03"},
      {"/ip4/1.2.3.4/tcp/443/tls/sni/example.com/ws", "04010203040601bbc003c1030b6578616d706c652e636f6ddd03"},
      {"/ip6/::1/tcp/0", "2900000000000000000000000000000001060000"},
      {"/ip6/::ffff:1.2.3.4/tcp/1", "2900000000000000000000ffff01020304060001"},
      {"/dns/a/udp/65535/quic/webtransport/certhash/uEiAtcRZCtyawRAFifKn7rDL1yFMPsZA8xNsCJYcXkhpIgQ",
       "3501619102ffffcc03d103 d203 22 1220 2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881"},
      {"/dnsaddr/bootstrap.libp2p.io", "3813626f6f7473747261702e6c69627032702e696f"},
      {"/dns6/x/tcp/1/webrtc-direct/p2p-circuit/webrtc", "3701780600019802a2029902"},
      {std::string("/ip4/1.2.3.4/tcp/1/p2p/") + kPeer,
       "04010203040600 01 a503 26 0024080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e"},
  };
  for (const auto& c : cases) {
    auto m = Multiaddr::Parse(c.text);
    ASSERT_TRUE(m) << c.text << ": " << m.error().Message();
    // Comparing with ToHex(FromHex(hex)) rather than the literal lets the vectors hold spaces
    // between components while still requiring identical bytes.
    EXPECT_EQ(ToHex(m->ToBytes()), ToHex(FromHex(c.hex))) << c.text;
    EXPECT_EQ(m->ToString(), c.text);
    auto b = Multiaddr::FromBytes(FromHex(c.hex));
    ASSERT_TRUE(b) << c.text << ": " << b.error().Message();
    // The binary parse has to equal the text parse as a value, not only print the same.
    EXPECT_EQ(*b, *m);
    EXPECT_EQ(b->ToString(), c.text);
  }
}

// Each input parses, but ToString gives a single spelling: no trailing slash, compressed lowercase
// IPv6, an IPv4-mapped form for a dotted address, p2p instead of ipfs, and one text form for peer
// ids and certhashes whatever form they were given in.
TEST(Multiaddr, NormalisesEquivalentText) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/ip4/127.0.0.1/tcp/4001/", "/ip4/127.0.0.1/tcp/4001"},
      {"/ip6/0:0:0:0:0:0:0:1/tcp/1", "/ip6/::1/tcp/1"},
      {"/ip6/1.2.3.4/tcp/1", "/ip6/::ffff:1.2.3.4/tcp/1"},
      {"/ip6/FE80::1", "/ip6/fe80::1"},
      {std::string("/ipfs/") + kPeer, std::string("/p2p/") + kPeer},
      {"/p2p/bafzaajaiaejcahwr5d5ofrfbis4l5d6uwr57hu5tjodrypfm6yaq6dsc2r2pzyt6", std::string("/p2p/") + kPeer},
      {"/certhash/zQmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N",
       "/certhash/uEiCd_zsX10z004pQ2LY4PpLRgaEDlaXnOnJtzMvSG_bwuQ"},
  };
  for (const auto& c : cases) {
    auto m = Multiaddr::Parse(c.in);
    ASSERT_TRUE(m) << c.in << ": " << m.error().Message();
    EXPECT_EQ(m->ToString(), c.out);
  }
}

// Both "" and "/" count as empty, and an empty segment between slashes is read as a protocol with
// an empty name, hence "unknown protocol " with its trailing space.
TEST(Multiaddr, RejectsBadText) {
  struct Case {
    std::string text;
    std::string error;  // a part of the message
  } cases[] = {
      {"", "empty multiaddr"},
      {"/", "empty multiaddr"},
      {"ip4/1.2.3.4", "must begin with /"},
      {"/ip4", "unexpected end of multiaddr"},
      {"/ip4/1.2.3.4/tcp", "unexpected end of multiaddr"},
      {"/foo/1", "unknown protocol foo"},
      {"/ip4//tcp/1", "invalid value \"\" for protocol ip4"},
      {"/ip4/256.0.0.1", "invalid value \"256.0.0.1\" for protocol ip4"},
      {"/ip4/::1", "for protocol ip4"},
      {"/ip6/fe80::1%eth0", "for protocol ip6"},
      {"/ip6/1:2:3", "for protocol ip6"},
      {"/tcp/65536", "port greater than 65535"},
      {"/tcp/-1", "invalid port"},
      {"/udp/12a", "invalid port"},
      {"/ip6zone//ip6/fe80::1", "for protocol ip6zone"},
      {"/dns4//tcp/1", "for protocol dns4"},
      {"/p2p/QmxoHT6iViN5xAjoz1VZ553cL31U9F94ht3QvWR1FrEbZY", "for protocol p2p"},
      {"/p2p/notapeer", "for protocol p2p"},
      {"/certhash/uEiA", "for protocol certhash"},
      {"/certhash/x", "for protocol certhash"},
      {"/ip4/1.2.3.4//tcp/1", "unknown protocol "},
  };
  for (const auto& c : cases) {
    auto m = Multiaddr::Parse(c.text);
    ASSERT_FALSE(m) << c.text;
    // Matching a substring lets a case pin only the distinctive part; every message must also
    // carry the common prefix checked next.
    EXPECT_NE(m.error().Message().find(c.error), std::string::npos) << c.text << " -> " << m.error().Message();
    EXPECT_NE(m.error().Message().find("failed to parse multiaddr"), std::string::npos);
  }
}

// FromBytes must consume its input exactly: running out mid-component and bytes left over after
// the last component both fail.
TEST(Multiaddr, RejectsBadBytes) {
  struct Case {
    const char* name;
    const char* hex;
  } cases[] = {
      {"empty", ""},
      {"unknown code", "07"},
      {"truncated ip4", "047f0000"},
      {"truncated port", "0600"},
      {"non-minimal code", "8400 7f000001"},
      {"truncated varint code", "91"},
      {"dns length past end", "3505616263"},
      {"empty dns", "3500"},
      {"dns with slash", "3503612f62"},
      {"bad peer multihash", "a503021220"},
      {"certhash length mismatch", "d20303122001"},
      {"trailing garbage", "047f000001ff"},
  };
  for (const auto& c : cases) EXPECT_FALSE(Multiaddr::FromBytes(FromHex(c.hex))) << c.name;
}

TEST(Multiaddr, ComponentHelpers) {
  auto relay = *Multiaddr::Parse("/ip4/10.0.0.1/tcp/4001/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  // Encapsulate appends the other address's components, so the result holds two p2p components,
  // the relay's and the final kPeer.
  auto full = relay.Encapsulate(*Multiaddr::Parse(std::string("/p2p-circuit/p2p/") + kPeer));
  EXPECT_EQ(full.ToString(), relay.ToString() + "/p2p-circuit/p2p/" + kPeer);
  EXPECT_EQ(full, *Multiaddr::FromBytes(full.ToBytes()));
  EXPECT_EQ(full.ValueFor("tcp"), "4001");
  // ipfs works as a lookup name for p2p components, and the value comes back in the text it was
  // parsed from.
  EXPECT_EQ(full.ValueFor("ipfs"), "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");  // the first one
  EXPECT_FALSE(full.Has("udp"));
  EXPECT_TRUE(full.Has("p2p-circuit"));
  // Decapsulate cuts at the last component of that name and drops everything after it: the final
  // p2p here, not the relay's.
  EXPECT_EQ(full.Decapsulate("p2p").ToString(), relay.ToString() + "/p2p-circuit");
  EXPECT_EQ(full.Decapsulate("p2p-circuit"), relay);
  // A name that is absent leaves the address unchanged, while naming the first component empties
  // it.
  EXPECT_EQ(full.Decapsulate("ws"), full);
  EXPECT_TRUE(full.Decapsulate("ip4").Empty());

  // Only a p2p component at the very end is split off as the peer id.
  auto [addr, peer] = full.SplitPeerId();
  EXPECT_EQ(addr.ToString(), relay.ToString() + "/p2p-circuit");
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->ToString(), kPeer);
  // addr still holds the relay's p2p, but it is not last, so nothing is split off.
  auto [same, none] = addr.SplitPeerId();
  EXPECT_EQ(same, addr);
  EXPECT_FALSE(none);
  EXPECT_EQ(full.Components()[1].ValueText(), "4001");
  EXPECT_EQ(full.Components()[1].name, "tcp");
  EXPECT_EQ(full.Components()[1].code, 6);
}

}  // namespace
}  // namespace larkspan::p2p
