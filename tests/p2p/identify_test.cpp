/*
 * Tests the identify message codec and both ends of the exchange over in-memory stream pairs.
 * EncodeIdentify and MergeIdentify are first checked as plain byte functions: exact output, merge
 * rules and hard failures. ReadIdentify is then fed hand-built wires, from which it merges
 * length-prefixed messages until EOF or ten messages, rejecting a key whose peer id differs from
 * the stream's remotePeer. Finally WriteIdentify's output is read back to show that an oversized
 * record is trimmed. sampleInfo and expectSame supply the reference record and the field-by-field
 * comparison.
 */
#include <gtest/gtest.h>

#include "p2p/core/errors.h"
#include "p2p/core/protobuf.h"
#include "p2p/core/varint.h"
#include "p2p/protocol/identify/identify.h"
#include "testing/hex.h"
#include "testing/mem_stream.h"

namespace larkspan::p2p {
namespace {

using testing::FromHex;
using testing::MakeMemStreamPair;
using testing::RunCoroutine;
using testing::ToHex;

// A fixed key keeps the expected bytes in EncodesFieldsInOrder stable; its public half is also
// what remotePeer is derived from in the stream tests.
PrivateKey testKey() {
  return *PrivateKey::Unmarshal(FromHex(
      "080112407e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c"
      "3cacf6010f0e42d474fce27e"));
}

// Every field is filled, so a round trip that drops or mangles any of them shows up in expectSame.
IdentifyInfo sampleInfo() {
  IdentifyInfo info;
  info.publicKey = testKey().Public();
  info.listenAddrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/4001"), *Multiaddr::Parse("/ip4/127.0.0.1/udp/4001/quic-v1")};
  info.protocols = {"/ipfs/id/1.0.0", "/ipfs/ping/1.0.0"};
  info.observedAddr = *Multiaddr::Parse("/ip4/127.0.0.2/tcp/50000");
  info.protocolVersion = std::string(kIdentifyProtocolVersion);
  info.agentVersion = "larkspan/test";
  return info;
}

void expectSame(const IdentifyInfo& a, const IdentifyInfo& b) {
  // Presence is compared first, and the keys themselves only when both are set, so a key missing
  // on one side is reported instead of dereferenced.
  EXPECT_EQ(a.publicKey.has_value(), b.publicKey.has_value());
  if (a.publicKey && b.publicKey) {
    EXPECT_EQ(*a.publicKey, *b.publicKey);
  }
  EXPECT_EQ(a.listenAddrs, b.listenAddrs);
  EXPECT_EQ(a.protocols, b.protocols);
  EXPECT_EQ(a.observedAddr, b.observedAddr);
  EXPECT_EQ(a.protocolVersion, b.protocolVersion);
  EXPECT_EQ(a.agentVersion, b.agentVersion);
}

TEST(IdentifyMessage, EncodesFieldsInOrder) {
  IdentifyInfo info;
  info.publicKey = testKey().Public();
  info.listenAddrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/4321")};
  info.protocols = {"/a"};
  info.protocolVersion = "ipfs/0.1.0";
  info.agentVersion = "x";
  EXPECT_EQ(ToHex(EncodeIdentify(info)),
            "0a24080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e"
            "1208047f0000010610e1"
            "1a022f61"
            "2a0a697066732f302e312e30"
            "320178");
  // Absent optionals and empty lists write nothing, so an empty record encodes to zero bytes.
  EXPECT_EQ(ToHex(EncodeIdentify({})), "");
}

TEST(IdentifyMessage, MergesAndSkipsWhatItCannotUse) {
  const Bytes whole = EncodeIdentify(sampleInfo());
  IdentifyInfo got;
  ASSERT_TRUE(MergeIdentify(got, whole));
  expectSame(got, sampleInfo());

  // Repeated fields append, scalars are replaced; unknown fields and bad addresses are skipped.
  ProtoWriter extra;
  extra.Bytes(2, FromHex("0700"));  // not a multiaddr
  extra.String(3, "/extra/1.0.0");
  extra.String(6, "later");
  // Neither this varint nor field 99 lands in any field checked below, yet the merge still returns
  // true.
  extra.Varint(7, 1);
  extra.Bytes(99, FromHex("0102"));
  ASSERT_TRUE(MergeIdentify(got, extra.Data()));
  EXPECT_EQ(got.listenAddrs.size(), 2u);
  EXPECT_EQ(got.protocols.back(), "/extra/1.0.0");
  EXPECT_EQ(got.protocols.size(), 3u);
  EXPECT_EQ(got.agentVersion, "later");

  struct Case {
    const char* name;
    Bytes msg;
  } bad[] = {{"bad key", FromHex("0a03080102")}, {"truncated", FromHex("1a05616263")}};
  for (const auto& c : bad) {
    IdentifyInfo info;
    EXPECT_FALSE(MergeIdentify(info, c.msg)) << c.name;
  }
}

// The asking side against what a peer writes on the stream.
TEST(Identify, AskingSideReadsUntilEof) {
  const Bytes full = EncodeIdentify(sampleInfo());
  IdentifyInfo keyOnly;
  keyOnly.publicKey = testKey().Public();
  IdentifyInfo rest = sampleInfo();
  rest.publicKey.reset();
  // A freshly generated key, whose peer id cannot match the remotePeer set from testKey.
  auto other = PrivateKey::GenerateEd25519();
  IdentifyInfo wrongKey = sampleInfo();
  wrongKey.publicKey = other->Public();

  struct Case {
    const char* name;
    Bytes wire;
    const Error* want;  // nullptr: success equal to sampleInfo()
  } cases[] = {
      {"one message", LengthPrefixed(full), nullptr},
      {"split in two", [&] {
         // The key arrives in the first message and everything else in the second; ReadIdentify
         // merges both before EOF, so the result still equals sampleInfo.
         Bytes b = LengthPrefixed(EncodeIdentify(keyOnly));
         const Bytes r = LengthPrefixed(EncodeIdentify(rest));
         b.insert(b.end(), r.begin(), r.end());
         return b;
       }(), nullptr},
      {"key of another peer", LengthPrefixed(EncodeIdentify(wrongKey)), &kErrPeerIdMismatch},
      {"nothing before EOF", {}, &kErrEOF},
      {"truncated message", [&] {
         Bytes b = LengthPrefixed(full);
         // Dropping the last byte leaves the declared length unmet, so the stream ends
         // mid-message.
         b.pop_back();
         return b;
       }(), &kErrEOF},
      {"message over 8 KiB", [] {
         ProtoWriter w;
         // A string of kMaxIdentifyMessageSize bytes plus its field tag and length pushes the
         // message past the limit.
         w.String(6, std::string(kMaxIdentifyMessageSize, 'a'));
         return LengthPrefixed(w.Data());
       }(), &kErrProtocolViolation},
  };
  for (const auto& c : cases) {
    RunCoroutine([&]() -> Task<> {
      auto [asker, answerer] = MakeMemStreamPair();
      asker->remotePeer = PeerId::FromPublicKey(testKey().Public());
      co_await answerer->Write(c.wire);
      // This half-close is the EOF that ends ReadIdentify's loop in the success cases.
      co_await answerer->CloseWrite();
      auto got = co_await ReadIdentify(asker);
      if (c.want == nullptr) {
        CO_ASSERT_OK(got, c.name);
        expectSame(*got, sampleInfo());
      } else {
        EXPECT_FALSE(got) << c.name;
        if (!got) {
          EXPECT_TRUE(got.error().Is(*c.want)) << c.name << ": " << got.error().Message();
        }
      }
    });
  }
}

TEST(Identify, ReadsAtMostTenMessages) {
  RunCoroutine([]() -> Task<> {
    auto [asker, answerer] = MakeMemStreamPair();
    Bytes wire;
    // Twelve messages each add one protocol; with no EOF coming, the call can only return by
    // stopping at its ten-message cap, which leaves exactly ten protocols.
    for (int i = 0; i < 12; ++i) {
      IdentifyInfo part;
      part.protocols = {"/p/" + std::to_string(i)};
      const Bytes m = LengthPrefixed(EncodeIdentify(part));
      wire.insert(wire.end(), m.begin(), m.end());
    }
    co_await answerer->Write(wire);  // and never closes
    auto got = co_await ReadIdentify(asker);
    CO_ASSERT_OK(got, "ten messages");
    EXPECT_EQ(got->protocols.size(), 10u);
  });
}

TEST(Identify, AnsweringSideWritesOneMessageAndCloses) {
  RunCoroutine([]() -> Task<> {
    auto [asker, answerer] = MakeMemStreamPair();
    asker->remotePeer = PeerId::FromPublicKey(testKey().Public());
    IdentifyInfo big = sampleInfo();
    // Four hundred DNS addresses make the record larger than WriteIdentify will send.
    for (int i = 0; i < 400; ++i) big.listenAddrs.push_back(*Multiaddr::Parse("/dns4/host" + std::to_string(i) + ".example/tcp/1"));
    EXPECT_TRUE(co_await WriteIdentify(answerer, big));
    // The two bytes past kMaxOwnIdentifySize leave room for the length prefix in front of the
    // message.
    EXPECT_LE(answerer->written, kMaxOwnIdentifySize + 2);
    auto got = co_await ReadIdentify(asker);
    CO_ASSERT_OK(got, "trimmed answer");
    // Fewer addresses arrive, but the first one and every other checked field survive, so trimming
    // cut listen addresses only.
    EXPECT_LT(got->listenAddrs.size(), big.listenAddrs.size());
    EXPECT_EQ(got->listenAddrs.front(), big.listenAddrs.front());
    EXPECT_EQ(got->protocols, big.protocols);
    EXPECT_EQ(got->agentVersion, big.agentVersion);
  });
}

}  // namespace
}  // namespace larkspan::p2p
