/*
 * Checks certificate verification against fixed vectors, the certificates GenerateCertificate
 * makes, validity at a chosen time, faulty certificates from BuildTestCertificate, the
 * one-certificate chain rule, malformed DER and the SignedKey DER codec. Vectors and bad cases are
 * tables walked in a loop, each iteration labelled by SCOPED_TRACE so a failure names its case.
 * Rejections must carry kErrBadCertificate and, where a reason is expected, a given phrase in the
 * message.
 */
#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include "p2p/crypto/peer_id.h"
#include "p2p/security/tls/certificate.h"
#include "p2p/security/tls/openssl_ptr.h"
#include "testing/hex.h"
#include "testing/tls_cert_builder.h"

namespace larkspan::p2p {
namespace {

using testing::BuildTestCertificate;
using testing::FromHex;
using testing::TestCertSpec;
using std::chrono::system_clock;

// Makes a new Ed25519 identity for each test; generation is taken to succeed.
PrivateKey NewIdentity() { return *PrivateKey::GenerateEd25519(); }

// d2i_X509 reads from a copy of the data pointer; the returned pointer is null when the bytes do
// not parse as a certificate.
ossl::X509Ptr Parse(const Bytes& der) {
  const unsigned char* p = der.data();
  return ossl::X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Test vectors of the libp2p TLS handshake specification (validity 1975 to 4096).
struct VectorCase {
  const char* name;
  const char* certHex;
  const char* peerId;  // nullptr: must be rejected
};

// Three vectors must verify to the listed peer ID, one per identity key type; the last must be
// rejected.
const VectorCase kVectors[] = {
    {"Ed25519",
     "308201ae30820156a0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f310a"
     "300806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a302031123010060355040a"
     "13096c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107034200040c901d423c"
     "831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a651691606d8173e55bd37"
     "e381569ea37c307a3078060a2b0601040183a25a0101046a3068042408011220a77f1d92fedb59dddaea5a1c4abd1ac2fbde7d7b879ed3"
     "64501809923d7c11b90440d90d2769db992d5e6195dbb08e706b6651e024fda6cfb8846694a435519941cac215a8207792e42849cccc6c"
     "d8136c6e4bde92a58c5e08cfd4206eb5fe0bf909300a06082a8648ce3d0403020346003043021f50f6b6c52711a881778718238f650c9f"
     "b48943ae6ee6d28427dc6071ae55e702203625f116a7a454db9c56986c82a25682f7248ea1cb764d322ea983ed36a31b77",
     "12D3KooWM6CgA9iBFZmcYAHA6A2qvbAxqfkmrYiRQuz3XEsk4Ksv"},
    {"ECDSA",
     "308201f63082019da0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f310a"
     "300806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a302031123010060355040a"
     "13096c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107034200040c901d423c"
     "831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a651691606d8173e55bd37"
     "e381569ea381c23081bf3081bc060a2b0601040183a25a01010481ad3081aa045f0803125b3059301306072a8648ce3d020106082a8648"
     "ce3d03010703420004bf30511f909414ebdd3242178fd290f093a551cf75c973155de0bb5a96fedf6cb5d52da7563e794b512f66e60c7f"
     "55ba8a3acf3dd72a801980d205e8a1ad29f2044730450220064ea8124774caf8f50e57f436aa62350ce652418c019df5d98a3ac666c938"
     "6a022100aa59d704a931b5f72fb9222cb6cc51f954d04a4e2e5450f8805fe8918f71eaae300a06082a8648ce3d04030203470030440220"
     "799395b0b6c1e940a7e4484705f610ab51ed376f19ff9d7c16757cfbf61b8d4302206205c03fbb0f95205c779be86581d3e31c01871ad5"
     "d1f3435bcf375cb0e5088a",
     "QmfXbAwNjJLXfesgztEHe8HwgVDCMMpZ9Eax1HYq6hn9uE"},
    {"Secp256k1",
     "308201ba3082015fa0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f310a"
     "300806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a302031123010060355040a"
     "13096c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107034200040c901d423c"
     "831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a651691606d8173e55bd37"
     "e381569ea38184308181307f060a2b0601040183a25a01010471306f0425080212210206dc6968726765b820f050263ececf7f71e49558"
     "92776c0970542efd689d2382044630440220145e15a991961f0d08cd15425bb95ec93f6ffa03c5a385eedc34ecf464c7a8ab022026b310"
     "9b8a3f40ef833169777eb2aa337cfb6282f188de0666d1bcec2a4690dd300a06082a8648ce3d0403020349003046022100e1a217eeef9e"
     "c9204b3f774a08b70849646b6a1e6b8b27f93dc00ed58545d9fe022100b00dafa549d0f03547878338c7b15e7502888f6d45db387e5ae6"
     "b5d46899cef0",
     "16Uiu2HAkutTMoTzDw1tCvSRtu6YoixJwS46S1ZFxW8hSx9fWHiPs"},
    {"identity signature over another key",
     "308201f73082019da0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f310a"
     "300806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a302031123010060355040a"
     "13096c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107034200040c901d423c"
     "831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a651691606d8173e55bd37"
     "e381569ea381c23081bf3081bc060a2b0601040183a25a01010481ad3081aa045f0803125b3059301306072a8648ce3d020106082a8648"
     "ce3d03010703420004bf30511f909414ebdd3242178fd290f093a551cf75c973155de0bb5a96fedf6cb5d52da7563e794b512f66e60c7f"
     "55ba8a3acf3dd72a801980d205e8a1ad29f204473045022100bb6e03577b7cc7a3cd1558df0da2b117dfdcc0399bc2504ebe7de6f65cad"
     "e72802206de96e2a5be9b6202adba24ee0362e490641ac45c240db71fe955f2c5cf8df6e300a06082a8648ce3d0403020348003045022100"
     "e847f267f43717358f850355bdcabbefb2cfbf8a3c043b203a14788a092fe8db022027c1d04a2d41fd6b57a7e8b3989e470325de4406e5"
     "2e084e34a3fd56eef0d0df",
     nullptr},
};

// Each vector's hex is decoded and verified at the current time, which the vectors' stated
// validity covers.
TEST(TlsCertificate, SpecVectorsYieldTheirPeerIds) {
  for (const auto& c : kVectors) {
    SCOPED_TRACE(c.name);
    auto key = VerifyCertificate(FromHex(c.certHex));
    // The rejected vector must fail as a bad certificate, not with some other error.
    if (c.peerId == nullptr) {
      ASSERT_FALSE(key);
      EXPECT_TRUE(key.error().Is(kErrBadCertificate)) << key.error().Message();
      continue;
    }
    ASSERT_TRUE(key) << key.error().Message();
    // The verified public key is turned into a peer ID and compared in its text form.
    EXPECT_EQ(PeerId::FromPublicKey(*key).ToString(), c.peerId);
  }
}

TEST(TlsCertificate, GeneratedCertificateVerifiesToItsIdentityAndFollowsTheProfile) {
  PrivateKey identity = NewIdentity();
  auto now = system_clock::now();
  // The generation time is kept, so the validity checks below compare against that same instant.
  auto cert = GenerateCertificate(identity, now);
  ASSERT_TRUE(cert) << cert.error().Message();
  auto key = VerifyCertificate(cert->certDer);
  ASSERT_TRUE(key) << key.error().Message();
  // Verification returns the identity's public key, not the certificate's own key.
  EXPECT_EQ(*key, identity.Public());

  auto x = Parse(cert->certDer);
  ASSERT_TRUE(x);
  EVP_PKEY* pub = X509_get0_pubkey(x.get());
  // The certificate key must be EC on the named group prime256v1, OpenSSL's name for P-256.
  EXPECT_TRUE(EVP_PKEY_is_a(pub, "EC"));
  char group[64] = {};
  size_t len = 0;
  ASSERT_TRUE(EVP_PKEY_get_group_name(pub, group, sizeof group, &len));
  EXPECT_STREQ(group, "prime256v1");
  // The self-signature must be ECDSA with SHA-256.
  EXPECT_EQ(X509_get_signature_nid(x.get()), NID_ecdsa_with_SHA256);
  // Valid from an hour ago; a century on, written as GeneralizedTime without fractions.
  const time_t t = system_clock::to_time_t(now);
  // to_time_t drops fractions of a second, so notBefore must equal now minus exactly 3600 seconds.
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(x.get()), t - 3600), 0);
  const ASN1_TIME* notAfter = X509_get0_notAfter(x.get());
  EXPECT_EQ(ASN1_STRING_type(notAfter), V_ASN1_GENERALIZEDTIME);
  EXPECT_EQ(ASN1_STRING_length(notAfter), 15);  // YYYYMMDDHHMMSSZ
  // ASN1_TIME_cmp_time_t returns 1 when the certificate time is later; 100 * 365 * 24 * 3600 - 1
  // is 3,153,599,999 seconds, so notAfter must lie at least 100 non-leap years on.
  EXPECT_EQ(ASN1_TIME_cmp_time_t(notAfter, t + 100LL * 365 * 24 * 3600 - 1), 1);
  // Serial below 2^62 (what go and js accept), and the extension is not critical.
  uint64_t serial = 0;
  // Fails if the serial does not fit an unsigned 64-bit integer.
  ASSERT_TRUE(ASN1_INTEGER_get_uint64(&serial, X509_get0_serialNumber(x.get())));
  EXPECT_LT(serial, uint64_t{1} << 62);
  ossl::ObjectPtr oid(OBJ_txt2obj(std::string(kLibp2pExtensionOid).c_str(), 1));
  // A negative index means the certificate lacks the libp2p extension.
  int idx = X509_get_ext_by_OBJ(x.get(), oid.get(), -1);
  ASSERT_GE(idx, 0);
  EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(x.get(), idx)), 0);

  // A fresh key per certificate.
  auto second = GenerateCertificate(identity, now);
  ASSERT_TRUE(second);
  // Two certificates for the same identity must hold different private keys.
  EXPECT_NE(second->keyDer, cert->keyDer);
}

TEST(TlsCertificate, ValidityIsCheckedAtTheGivenTime) {
  auto now = system_clock::now();
  auto cert = GenerateCertificate(NewIdentity(), now);
  ASSERT_TRUE(cert);
  // The second argument is the time to check at: 59 minutes back lies inside the hour-back
  // notBefore, and 99 years on falls short of the century.
  EXPECT_TRUE(VerifyCertificate(cert->certDer, now - std::chrono::minutes(59)));
  EXPECT_TRUE(VerifyCertificate(cert->certDer, now + std::chrono::hours(24 * 365 * 99)));
  // Two hours back precedes notBefore and 101 years on passes notAfter, and each failure must name
  // its side.
  auto early = VerifyCertificate(cert->certDer, now - std::chrono::hours(2));
  ASSERT_FALSE(early);
  EXPECT_NE(early.error().Message().find("not yet valid"), std::string::npos);
  auto late = VerifyCertificate(cert->certDer, now + std::chrono::hours(24 * 365 * 101));
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().Message().find("expired"), std::string::npos);
}

// One fault to build, and the phrase its rejection message must contain.
struct BadCase {
  const char* name;
  TestCertSpec spec;
  const char* why;  // expected in the message
};

TEST(TlsCertificate, RejectsFaultyCertificatesWithAClearReason) {
  PrivateKey identity = NewIdentity();
  Bytes rsaLikeKey = FromHex("0807122000");  // KeyType 7 does not exist
  const BadCase cases[] = {
      {"expired", {.notBefore = std::chrono::hours(-48), .notAfter = std::chrono::hours(-24)}, "expired"},
      {"not yet valid", {.notBefore = std::chrono::hours(24), .notAfter = std::chrono::hours(48)}, "not yet valid"},
      {"no extension", {.withExtension = false}, "missing libp2p extension"},
      {"identity signed another key", {.signOtherKey = true}, "identity signature"},
      {"unsupported identity key type", {.identityProtobuf = rsaLikeKey}, "identity key"},
      {"garbage extension", {.extensionValue = FromHex("0403010203")}, "libp2p extension"},
      {"signed key with trailing bytes",
       {.extensionValue = FromHex("300a0403010203040301020300")},
       "libp2p extension"},
      {"bad self-signature", {.selfSignWithOtherKey = true}, "self-signature"},
      {"unknown critical extension", {.unknownCriticalExtension = true}, "unknown critical extension"},
      {"SHA-1 signature", {.digest = EVP_sha1()}, "weak"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // BuildTestCertificate throws when OpenSSL fails, which fails the test before the rejection
    // check.
    auto cert = BuildTestCertificate(identity, c.spec);
    auto key = VerifyCertificate(cert.certDer);
    ASSERT_FALSE(key);
    EXPECT_TRUE(key.error().Is(kErrBadCertificate));
    EXPECT_NE(key.error().Message().find(c.why), std::string::npos) << key.error().Message();
  }
}

TEST(TlsCertificate, AcceptsTheExtensionMarkedCritical) {
  PrivateKey identity = NewIdentity();
  // Marking the libp2p extension critical must not cause rejection, unlike an unknown critical
  // extension.
  auto cert = BuildTestCertificate(identity, {.extensionCritical = true});
  auto key = VerifyCertificate(cert.certDer);
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(*key, identity.Public());
}

TEST(TlsCertificate, ChainMustHoldExactlyOneCertificate) {
  auto cert = GenerateCertificate(NewIdentity());
  ASSERT_TRUE(cert);
  EXPECT_TRUE(VerifyCertificateChain({cert->certDer}));
  // An empty chain and a chain holding the same valid certificate twice are both rejected.
  for (const auto& chain : {std::vector<Bytes>{}, std::vector<Bytes>{cert->certDer, cert->certDer}}) {
    auto key = VerifyCertificateChain(chain);
    ASSERT_FALSE(key);
    EXPECT_NE(key.error().Message().find("exactly one"), std::string::npos);
  }
}

TEST(TlsCertificate, MalformedDerIsRejected) {
  auto cert = GenerateCertificate(NewIdentity());
  ASSERT_TRUE(cert);
  Bytes truncated(cert->certDer.begin(), cert->certDer.end() - 1);
  Bytes trailing = cert->certDer;
  trailing.push_back(0);
  // Empty input, a tiny fixed DER value, the certificate cut by one byte and the certificate with
  // a zero byte appended must all fail.
  for (const Bytes& der : {Bytes{}, FromHex("3000"), truncated, trailing}) {
    auto key = VerifyCertificate(der);
    ASSERT_FALSE(key);
    EXPECT_TRUE(key.error().Is(kErrBadCertificate));
  }
}

TEST(TlsSignedKey, EncodesAndDecodesStrictDer) {
  SignedKey small{Bytes(36, 1), Bytes(64, 2)};
  // The split string literal joins into one; the encoding of a one-byte key and a two-byte
  // signature must match it exactly.
  EXPECT_EQ(testing::ToHex(EncodeSignedKey({Bytes{1}, Bytes{2, 3}})), "3007040101040202" "03");
  // Round trips cover a small value, a 300-byte key whose length needs the long DER length form,
  // and an empty SignedKey.
  for (const SignedKey& k : {small, SignedKey{Bytes(300, 7), Bytes(128, 9)}, SignedKey{}}) {
    auto back = DecodeSignedKey(EncodeSignedKey(k));
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(back->publicKey, k.publicKey);
    EXPECT_EQ(back->signature, k.signature);
  }
  struct {
    const char* name;
    const char* hex;
  } bad[] = {
      {"empty", ""},
      {"wrong outer tag", "3107040101040202" "03"},
      {"indefinite length", "3080040101040102 0000"},
      {"non-minimal long length", "30810704010104020203"},
      {"truncated", "30070401010402"},
      {"one field", "3003040101"},
      {"trailing bytes after sequence", "300704010104020203 00"},
      {"inner length past the end", "3007040601040202 03"},
      {"integer instead of octet string", "3007020101040202 03"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    // FromHex ignores the spaces inside several entries, so each case decodes to its bytes as
    // written, and every one must fail to decode.
    EXPECT_FALSE(DecodeSignedKey(FromHex(c.hex)));
  }
}

}  // namespace
}  // namespace larkspan::p2p
