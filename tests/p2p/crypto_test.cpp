/*
 * Checks the peer identity layer: key marshalling, Ed25519 signing, verification of ECDSA, RSA and
 * secp256k1 keys made with OpenSSL, peer ID parsing from base58 and multibase CID text, and base58
 * itself. A fixed Ed25519 key anchors the round trips, while freshly generated keys cover
 * behaviour that does not depend on one value. Rejection tables feed malformed input to Unmarshal,
 * Parse and FromBytes, each of which must return an error.
 */
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "p2p/core/protobuf.h"
#include "p2p/crypto/key.h"
#include "p2p/crypto/multibase.h"
#include "p2p/crypto/peer_id.h"
#include "testing/hex.h"

namespace larkspan::p2p {
namespace {

using testing::FromHex;
using testing::ToHex;

// One Ed25519 key in marshalled private and public form, with the peer ID and CID text the tests
// expect for it.
constexpr const char* kPrivHex =
    "080112407e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3c"
    "acf6010f0e42d474fce27e";
constexpr const char* kPubHex = "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
constexpr const char* kPeerId = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";
constexpr const char* kPeerCid = "bafzaajaiaejcahwr5d5ofrfbis4l5d6uwr57hu5tjodrypfm6yaq6dsc2r2pzyt6";

TEST(Keys, Ed25519VectorRoundTrips) {
  auto priv = PrivateKey::Unmarshal(FromHex(kPrivHex));
  ASSERT_TRUE(priv) << priv.error().Message();
  EXPECT_EQ(ToHex(priv->Marshal()), kPrivHex);
  EXPECT_EQ(ToHex(priv->Public().Marshal()), kPubHex);
  auto pub = PublicKey::Unmarshal(FromHex(kPubHex));
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->Type(), KeyType::Ed25519);
  EXPECT_EQ(*pub, priv->Public());
  EXPECT_EQ(PeerId::FromPublicKey(*pub).ToString(), kPeerId);
}

TEST(Keys, GeneratedKeySignsAndVerifies) {
  auto priv = PrivateKey::GenerateEd25519();
  ASSERT_TRUE(priv);
  const Bytes file = priv->Marshal();
  // A 4-byte header followed by the 64-byte key, whose last 32 bytes are the public half.
  ASSERT_EQ(file.size(), 68u);
  EXPECT_EQ(ToHex(BytesView(file).first(4)), "08011240");
  auto again = PrivateKey::Unmarshal(file);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Public(), priv->Public());

  const Bytes msg = Bytes{'h', 'i'};
  Bytes sig = priv->Sign(msg);
  EXPECT_EQ(sig.size(), 64u);
  EXPECT_TRUE(priv->Public().Verify(msg, sig));
  // Flipping one bit of the signature, or passing an empty one, must make verification fail.
  sig[0] ^= 1;
  EXPECT_FALSE(priv->Public().Verify(msg, sig));
  EXPECT_FALSE(priv->Public().Verify(msg, {}));
}

TEST(Keys, SeedGivesRfc8032Signature) {
  // RFC 8032 section 7.1, test 1 (empty message).
  auto priv = PrivateKey::FromEd25519Seed(FromHex("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f"));
  ASSERT_TRUE(priv);
  EXPECT_EQ(ToHex(priv->Public().Raw()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // Ed25519 signing is deterministic, so the fixed seed gives one exact 64-byte signature even for
  // an empty message.
  EXPECT_EQ(ToHex(priv->Sign({})),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465"
            "5141438e7a100b");
}

TEST(Keys, LegacyPrivateKeyFormNeedsMatchingCopies) {
  const std::string body = std::string(kPrivHex).substr(8);
  const std::string pub = body.substr(64);
  // The 96-byte form appends a second copy of the public half and is accepted only when the copies
  // agree; flipping the first hex digit of the appended copy makes them differ.
  EXPECT_TRUE(PrivateKey::Unmarshal(FromHex("08011260" + body + pub)));
  std::string other = pub;
  other[0] = other[0] == '0' ? '1' : '0';
  EXPECT_FALSE(PrivateKey::Unmarshal(FromHex("08011260" + body + other)));
}

TEST(Keys, RejectsBadEncodings) {
  // The raw 32-byte public key with its 4-byte header dropped, from which the malformed encodings
  // are assembled.
  const std::string pub = std::string(kPubHex).substr(8);
  struct Case {
    const char* name;
    std::string hex;
  } publicCases[] = {
      {"empty", ""},
      {"fields swapped", "1220" + pub + "0801"},
      {"missing type", "1220" + pub},
      {"missing data", "0801"},
      {"trailing field", std::string(kPubHex) + "1800"},
      {"non-minimal type", "08810012 20" + pub},
      {"short Ed25519", "0801121f" + pub.substr(2)},
      {"unknown type", "0805 1220" + pub},
      {"bad ECDSA", "0803 1203 010203"},
      {"bad RSA", "0800 1203 010203"},
      {"uncompressed secp256k1", "0802 1241 04" + pub + pub},
      {"secp256k1 off the curve", "0802 1221 02" + std::string(64, 'f')},
  };
  for (const auto& c : publicCases) EXPECT_FALSE(PublicKey::Unmarshal(FromHex(c.hex))) << c.name;

  const std::string priv = std::string(kPrivHex).substr(8);
  Case privateCases[] = {
      {"secp256k1 private", "08021220" + priv.substr(0, 64)},
      {"32-byte Ed25519", "08011220" + priv.substr(0, 64)},
      {"public half wrong", "08011240" + priv.substr(0, 64) + std::string(64, '0')},
      {"trailing field", std::string(kPrivHex) + "1800"},
  };
  for (const auto& c : privateCases) EXPECT_FALSE(PrivateKey::Unmarshal(FromHex(c.hex))) << c.name;
}

// Verify-only key types, checked against signatures OpenSSL makes the way go-libp2p does
// (SHA-256, DER ECDSA signatures, PKCS#1 v1.5 for RSA).
struct ForeignKey {
  KeyType type;
  EVP_PKEY* pkey;
  Bytes data;  // the PublicKey Data field
};

// The first EVP_DigestSign call with a null buffer gives the maximum length and the second writes
// the signature; the resize trims it because a DER ECDSA signature can be shorter. EXPECT is used
// since ASSERT cannot return from a function with a value.
Bytes sha256Sign(EVP_PKEY* key, BytesView msg) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key), 1);
  EXPECT_EQ(EVP_DigestSign(ctx, nullptr, &len, msg.data(), msg.size()), 1);
  Bytes sig(len);
  EXPECT_EQ(EVP_DigestSign(ctx, sig.data(), &len, msg.data(), msg.size()), 1);
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  return sig;
}

// Given a null pointer, i2d_PUBKEY allocates the DER buffer, so the bytes are copied out and the
// buffer released with OPENSSL_free.
Bytes spki(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(key, &der);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

TEST(Keys, VerifiesForeignKeyTypes) {
  std::vector<ForeignKey> keys;
  keys.push_back({KeyType::ECDSA, EVP_EC_gen("P-256"), {}});
  keys.back().data = spki(keys.back().pkey);
  keys.push_back({KeyType::RSA, EVP_RSA_gen(2048), {}});
  keys.back().data = spki(keys.back().pkey);
  keys.push_back({KeyType::Secp256k1, EVP_EC_gen("secp256k1"), {}});
  {
    // Compress 04 ‖ X ‖ Y into (02|03) ‖ X.
    Bytes point(65);
    size_t len = 0;
    // OpenSSL reports the point uncompressed: 0x04, 32-byte X, 32-byte Y.
    EVP_PKEY_get_octet_string_param(keys.back().pkey, "encoded-pub-key", point.data(), point.size(), &len);
    ASSERT_EQ(len, 65u);
    keys.back().data.assign(point.begin(), point.begin() + 33);
    // Keeps 0x04 ‖ X and replaces the first byte by 0x02 or 0x03 from the parity of Y's last byte.
    keys.back().data[0] = 0x02 | (point[64] & 1);
  }
  const Bytes msg = Bytes{'l', 'i', 'b', 'p', '2', 'p'};
  for (auto& k : keys) {
    ProtoWriter w;
    // Building the message by hand gives Unmarshal the exact wire form, which Marshal must then
    // reproduce byte for byte.
    w.Varint(1, static_cast<uint64_t>(k.type));
    w.Bytes(2, k.data);
    auto pub = PublicKey::Unmarshal(w.Data());
    ASSERT_TRUE(pub) << static_cast<int>(k.type) << ": " << pub.error().Message();
    EXPECT_EQ(pub->Type(), k.type);
    EXPECT_EQ(pub->Marshal(), w.Data());
    Bytes sig = sha256Sign(k.pkey, msg);
    EXPECT_TRUE(pub->Verify(msg, sig)) << static_cast<int>(k.type);
    sig[sig.size() / 2] ^= 1;
    EXPECT_FALSE(pub->Verify(msg, sig)) << static_cast<int>(k.type);
    // Long keys hash into a sha2-256 peer ID; short ones stay inline.
    const auto id = PeerId::FromPublicKey(*pub);
    // The secp256k1 key encodes to 37 bytes, 33 of data plus tags and values, so its ID starts
    // 0x00; the DER ECDSA and RSA keys exceed 42 bytes and start 0x12.
    EXPECT_EQ(id.ToBytes()[0], w.Data().size() > 42 ? 0x12 : 0x00);
    EXPECT_TRUE(id.Matches(*pub));
    EXPECT_EQ(PeerId::Parse(id.ToString()), id);
    EVP_PKEY_free(k.pkey);
  }
}

TEST(PeerIds, ParsesTextForms) {
  auto want = PeerId::Parse(kPeerId);
  ASSERT_TRUE(want) << want.error().Message();
  auto key = want->ExtractPublicKey();
  ASSERT_TRUE(key);
  EXPECT_EQ(ToHex(key->Marshal()), kPubHex);
  EXPECT_TRUE(want->Matches(*key));
  const Bytes cid = [&] {
    // Prefixes the peer ID bytes with the two-byte CID header, giving the CID that kPeerCid holds
    // in base32.
    Bytes b{0x01, 0x72};
    b.insert(b.end(), want->ToBytes().begin(), want->ToBytes().end());
    return b;
  }();
  EXPECT_EQ(MultibaseEncode('b', cid), kPeerCid);
  for (char prefix : {'b', 'B', 'c', 'k', 'K', 'z', 'f', 'F', 'm', 'u', 'U', 'v'}) {
    const auto text = MultibaseEncode(prefix, cid);
    auto id = PeerId::Parse(text);
    ASSERT_TRUE(id) << text << ": " << id.error().Message();
    EXPECT_EQ(*id, *want) << text;
  }
  for (const char* text : {"12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA",
                           "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N",
                           "bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe",
                           "k51qzi5uqu5dhb6l8spkdx7yxafegfkee5by8h7lmjh2ehc2sgg34z7c15vzqs"}) {
    auto id = PeerId::Parse(text);
    ASSERT_TRUE(id) << text << ": " << id.error().Message();
    // Only base58 forms print back unchanged; CID forms print as base58, as the next two checks
    // show.
    if (text[0] == '1' || text[0] == 'Q') {
      EXPECT_EQ(id->ToString(), text);
    }
  }
  EXPECT_EQ(PeerId::Parse("bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe")->ToString(),
            "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  // As js-libp2p reads it.
  EXPECT_EQ(PeerId::Parse("k51qzi5uqu5dhb6l8spkdx7yxafegfkee5by8h7lmjh2ehc2sgg34z7c15vzqs")->ToString(),
            "12D3KooWCryG7Mon9orvQxcS1rYZjotPgpwoJNHHKcLLfE4Hf5mV");
  EXPECT_FALSE(PeerId::Parse("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N")->ExtractPublicKey());
}

TEST(PeerIds, RejectsBadInput) {
  const std::string peer(kPeerId);
  struct Case {
    const char* name;
    std::string text;
  } textCases[] = {
      {"empty", ""},
      {"bad base58 char", peer.substr(0, 10) + "0" + peer.substr(11)},
      {"truncated", peer.substr(0, peer.size() - 1)},
      {"sha256 digest too long", "QmxoHT6iViN5xAjoz1VZ553cL31U9F94ht3QvWR1FrEbZY"},
      {"CID with raw codec", MultibaseEncode('b', FromHex("0155 1220" + std::string(64, 'a')))},
      {"CIDv0 prefix in multibase", MultibaseEncode('b', FromHex("0070 1220" + std::string(64, 'a')))},
      {"unknown multibase", "Xabc"},
      {"mixed-case base32", "bafzaajaiaejcahwr5d5ofrfbis4l5d6uwr57hu5tjodrypfm6yaq6dsc2r2pzyT6"},
  };
  // Every text case must be refused, including one upper-case letter in base32 text and CID
  // headers other than the accepted one.
  for (const auto& c : textCases) EXPECT_FALSE(PeerId::Parse(c.text)) << c.name;

  struct ByteCase {
    const char* name;
    std::string hex;
  } byteCases[] = {
      {"empty", ""},
      {"length mismatch", "0024" + std::string(kPubHex) + "00"},
      {"identity over 42", "002b" + std::string(86, '0')},
      {"sha256 short digest", "121f" + std::string(62, 'a')},
      {"sha1", "1114" + std::string(40, 'a')},
  };
  // 86 hex zeros are 43 bytes, one past the 42-byte inline limit; a sha2-256 digest must be 32
  // bytes, and other hash codes are refused.
  for (const auto& c : byteCases) EXPECT_FALSE(PeerId::FromBytes(FromHex(c.hex))) << c.name;
}

TEST(Multibase, Base58Vectors) {
  struct Case {
    const char* hex;
    const char* text;
  } cases[] = {{"", ""}, {"00", "1"}, {"0000", "11"}, {"61", "2g"}, {"626262", "a3gV"}, {"00010966776006953d5567439e5e39f86a0d273beed61967f6", "16UwLL9Risc3QfPqBUvKofHmBQ7wMtjvM"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base58Encode(FromHex(c.hex)), c.text);
    // Base58Decode refuses empty input, so the reverse check is skipped for the empty vector.
    if (*c.text) {
      EXPECT_EQ(ToHex(*Base58Decode(c.text)), c.hex);
    }
  }
  EXPECT_FALSE(Base58Decode("0OIl"));
  EXPECT_FALSE(Base58Decode(""));
}

}  // namespace
}  // namespace larkspan::p2p
