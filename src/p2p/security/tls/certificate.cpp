/*
 * Builds and checks libp2p TLS certificates. GenerateCertificate makes a throw-away P-256 key and
 * has the identity key sign the prefix followed by that key's DER SubjectPublicKeyInfo. It packs
 * the identity public key and signature into a two-field DER sequence (EncodeSignedKey) and embeds
 * it as an extension in a self-signed X.509v3 certificate, returned with its PKCS#8 key as DER.
 * VerifyCertificate runs the reverse path: validity window, no unique-ids, named curve, signature
 * strength, self-signature, then the extension (decoded by DecodeSignedKey), whose signature must
 * cover the certificate's own SPKI. The hand-written DER helpers cover only the two tags and the
 * definite lengths this extension uses.
 */
#include "p2p/security/tls/certificate.h"

#include <openssl/core_names.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "p2p/security/tls/openssl_ptr.h"

namespace larkspan::p2p {
namespace {

constexpr uint8_t kTagSequence = 0x30;
constexpr uint8_t kTagOctetString = 0x04;
// Validity starts an hour before `now`, so a peer whose clock runs up to an hour behind does not
// see "not yet valid".
constexpr auto kBackdate = std::chrono::hours(1);
// Counted in 365-day years, so leap days are ignored.
constexpr auto kLifetime = std::chrono::hours(24 * 365 * 100);

// Every verification failure goes through here, so each error wraps kErrBadCertificate and its
// message starts with "tls certificate: ".
std::unexpected<Error> bad(std::string why) { return Fail(Error::Wrapping(kErrBadCertificate, "tls certificate: " + why)); }

// Writes a DER definite length: one byte below 0x80, else 0x80|count followed by the big-endian
// bytes. For example, 0x7F gives 7F, and 300 (0x12C) gives 82 01 2C.
void appendDerLength(Bytes& out, size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
    return;
  }
  // Holds the length bytes least significant first; the loop stops at zero, so no leading zero
  // byte is emitted, as minimal DER requires.
  uint8_t tmp[sizeof(size_t)];
  int len = 0;
  for (size_t v = n; v != 0; v >>= 8) tmp[len++] = static_cast<uint8_t>(v);
  // The loop below writes the bytes back in reverse, which puts them in big-endian order.
  out.push_back(static_cast<uint8_t>(0x80 | len));
  while (len > 0) out.push_back(tmp[--len]);
}

// Tag, then length, then value. The tag is written as given, and the value's bytes are copied.
void appendTlv(Bytes& out, uint8_t tag, BytesView value) {
  out.push_back(tag);
  appendDerLength(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

// Reads one DER element of the given tag from the front of `in`, advancing it.
Result<BytesView> readTlv(BytesView& in, uint8_t tag) {
  // Needs at least the tag byte and the first length byte.
  if (in.size() < 2 || in[0] != tag) return Fail("unexpected DER tag");
  size_t pos = 2;
  // Short form: the byte itself is the length when its top bit is clear.
  size_t len = in[1];
  if (len & 0x80) {
    // Long form: the low seven bits count the length bytes that follow.
    size_t count = len & 0x7f;
    // Our values are far below 4 GiB; 0x80 (indefinite) is not DER.
    if (count == 0 || count > 4 || in.size() < 2 + count) return Fail("bad DER length");
    // A leading zero length byte means a shorter encoding existed, which DER forbids.
    if (in[2] == 0) return Fail("non-minimal DER length");
    len = 0;
    for (size_t i = 0; i < count; ++i) len = (len << 8) | in[2 + i];
    // A long form holding a value below 0x80 is not minimal. For example, 81 05 is rejected
    // because 05 alone says the same.
    if (len < 0x80) return Fail("non-minimal DER length");
    pos += count;
  }
  // in.size() >= pos already holds on both paths, so the subtraction cannot wrap.
  if (in.size() - pos < len) return Fail("truncated DER value");
  // The value aliases the caller's storage and is only valid while that storage lives.
  BytesView value = in.subspan(pos, len);
  in = in.subspan(pos + len);
  return value;
}

// Two-pass encoding: the call with nullptr returns the size, and the second writes into the buffer
// and advances `p`. This overload serves the freshly generated key.
Result<Bytes> spkiOf(EVP_PKEY* key) {
  int n = i2d_PUBKEY(key, nullptr);
  if (n <= 0) return Fail("encode certificate key: " + ossl::TakeErrors());
  Bytes out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  i2d_PUBKEY(key, &p);
  return out;
}

// The SubjectPublicKeyInfo exactly as the certificate carries it; re-encoding the decoded key
// through OpenSSL's encoders costs far more.
Result<Bytes> spkiOf(X509* cert) {
  // The pointer is the certificate's own structure, borrowed and not freed here. A null result
  // falls through to the n <= 0 failure.
  X509_PUBKEY* pub = X509_get_X509_PUBKEY(cert);
  int n = pub ? i2d_X509_PUBKEY(pub, nullptr) : 0;
  if (n <= 0) return Fail("encode certificate key: " + ossl::TakeErrors());
  Bytes out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  i2d_X509_PUBKEY(pub, &p);
  return out;
}

// Both the signer and the verifier build the message here, so both sides sign and check identical
// bytes.
Bytes signedMessage(BytesView spki) {
  Bytes msg(kCertificateSignaturePrefix.begin(), kCertificateSignaturePrefix.end());
  msg.insert(msg.end(), spki.begin(), spki.end());
  return msg;
}

// The flag 1 makes OBJ_txt2obj accept only the dotted numeric form, not a short or long name. It
// returns null when parsing fails.
ossl::ObjectPtr extensionOid() { return ossl::ObjectPtr(OBJ_txt2obj(std::string(kLibp2pExtensionOid).c_str(), 1)); }

// Explicit curve parameters let a peer pick its own curve ("Whose Curve Is It Anyway").
bool namedCurveOrNotEc(EVP_PKEY* key) {
  // Only EC keys can carry explicit curve parameters, so every other key type passes this check.
  if (!EVP_PKEY_is_a(key, "EC")) return true;
  char encoding[32] = {};
  size_t len = 0;
  // Asks OpenSSL how the key's group is encoded; a key that cannot report it is rejected.
  if (!EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_EC_ENCODING, encoding, sizeof encoding, &len)) return false;
  // Only the group-name encoding is accepted; explicit parameters fail.
  return std::strcmp(encoding, OSSL_PKEY_EC_ENCODING_GROUP) == 0;
}

}  // namespace

// Builds the inner body first so the outer SEQUENCE length is known. DecodeSignedKey accepts the
// output and returns the same two fields.
Bytes EncodeSignedKey(const SignedKey& key) {
  Bytes body;
  appendTlv(body, kTagOctetString, key.publicKey);
  appendTlv(body, kTagOctetString, key.signature);
  Bytes out;
  appendTlv(out, kTagSequence, body);
  return out;
}

// Strict: bytes after the outer sequence or after the second octet string are rejected. The fields
// are copied, so the result does not alias `der`.
Result<SignedKey> DecodeSignedKey(BytesView der) {
  BytesView in = der;
  auto seq = readTlv(in, kTagSequence);
  if (!seq) return Fail(Error::Wrap(seq.error(), "signed key"));
  if (!in.empty()) return Fail("signed key: trailing bytes");
  BytesView body = *seq;
  auto pub = readTlv(body, kTagOctetString);
  if (!pub) return Fail(Error::Wrap(pub.error(), "signed key public key"));
  auto sig = readTlv(body, kTagOctetString);
  if (!sig) return Fail(Error::Wrap(sig.error(), "signed key signature"));
  if (!body.empty()) return Fail("signed key: trailing bytes in sequence");
  return SignedKey{Bytes(pub->begin(), pub->end()), Bytes(sig->begin(), sig->end())};
}

Result<TlsCertificate> GenerateCertificate(const PrivateKey& identity, std::chrono::system_clock::time_point now) {
  // The certificate key is separate from the identity key and is made fresh on every call.
  ossl::PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Fail("generate certificate key: " + ossl::TakeErrors());
  TRY_ASSIGN(Bytes spki, spkiOf(key.get()));
  // The identity key signs prefix ‖ SPKI of the certificate key. That signature ties the
  // throw-away key to the host's identity.
  SignedKey signedKey{identity.Public().Marshal(), identity.Sign(signedMessage(spki))};
  Bytes extValue = EncodeSignedKey(signedKey);

  ossl::X509Ptr cert(X509_new());
  uint64_t serial = 0;
  if (!cert || RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1)
    return Fail("certificate: " + ossl::TakeErrors());
  // Clears the top two bits of the random serial, leaving a value in [0, 2^62). The same number in
  // decimal becomes the subject's serialNumber text.
  serial &= (uint64_t{1} << 62) - 1;
  std::string subjectSerial = std::to_string(serial);

  // One name serves as both subject and issuer, making the certificate self-issued.
  ossl::NamePtr name(X509_NAME_new());
  ossl::ObjectPtr oid = extensionOid();
  ossl::OctetPtr octets(ASN1_OCTET_STRING_new());
  // The time arithmetic is in whole seconds. For t = now, notBefore = t − 3600 and notAfter = t +
  // 3,153,600,000 (876,000 hours).
  const time_t t = std::chrono::system_clock::to_time_t(now);
  const time_t notBefore = t - std::chrono::seconds(kBackdate).count();
  const time_t notAfter = t + std::chrono::seconds(kLifetime).count();
  // The chain stops at the first failing call, and OpenSSL's error queue then describes that
  // failure.
  bool ok = name && oid && octets && X509_set_version(cert.get(), X509_VERSION_3) &&
            ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial) &&
            X509_NAME_add_entry_by_NID(name.get(), NID_serialNumber, MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(subjectSerial.c_str()), -1, -1, 0) &&
            X509_set_subject_name(cert.get(), name.get()) && X509_set_issuer_name(cert.get(), name.get()) &&
            // ASN1_TIME_set picks UTCTime before 2050 and GeneralizedTime after, whole seconds only.
            ASN1_TIME_set(X509_getm_notBefore(cert.get()), notBefore) &&
            ASN1_TIME_set(X509_getm_notAfter(cert.get()), notAfter) && X509_set_pubkey(cert.get(), key.get()) &&
            ASN1_OCTET_STRING_set(octets.get(), extValue.data(), static_cast<int>(extValue.size()));
  if (!ok) return Fail("certificate: " + ossl::TakeErrors());
  // Critical flag 0 marks the extension non-critical, so X.509 verifiers that do not know the OID
  // can still accept the certificate.
  ossl::ExtensionPtr ext(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 0, octets.get()));
  // Signing comes last because the signature covers every field and extension set before it;
  // X509_sign returns the signature size, and <= 0 means failure.
  if (!ext || !X509_add_ext(cert.get(), ext.get(), -1) || X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
    return Fail("certificate: " + ossl::TakeErrors());

  TlsCertificate out;
  // Both the certificate and the PKCS#8 key are sized first, and nothing is allocated until both
  // sizes are known good.
  int n = i2d_X509(cert.get(), nullptr);
  // Converts the private key to PKCS#8, the form TlsCertificate stores so either TLS library can
  // load it.
  ossl::Pkcs8Ptr p8(EVP_PKEY2PKCS8(key.get()));
  int m = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8.get(), nullptr) : 0;
  if (n <= 0 || m <= 0) return Fail("certificate encoding: " + ossl::TakeErrors());
  out.certDer.resize(static_cast<size_t>(n));
  out.keyDer.resize(static_cast<size_t>(m));
  unsigned char* p = out.certDer.data();
  i2d_X509(cert.get(), &p);
  p = out.keyDer.data();
  i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &p);
  return out;
}

bool UseCertificate(SSL_CTX* ctx, const TlsCertificate& cert) {
  // d2i advances `p`; the key is decoded back to an EVP_PKEY before being handed to the context.
  const unsigned char* p = cert.keyDer.data();
  ossl::Pkcs8Ptr p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(cert.keyDer.size())));
  ossl::PkeyPtr key(p8 ? EVP_PKCS82PKEY(p8.get()) : nullptr);
  return key && SSL_CTX_use_certificate_ASN1(ctx, static_cast<int>(cert.certDer.size()), cert.certDer.data()) &&
         SSL_CTX_use_PrivateKey(ctx, key.get());
}

Result<PublicKey> VerifyCertificate(BytesView der, std::chrono::system_clock::time_point now) {
  const unsigned char* p = der.data();
  ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // The DER must be exactly one certificate: if `p` did not reach the end, trailing bytes are
  // rejected.
  if (!cert || p != der.data() + der.size()) {
    // Clears OpenSSL's parse errors so they do not surface in a later TakeErrors call.
    ERR_clear_error();
    return bad("malformed certificate");
  }
  return VerifyCertificate(cert.get(), now);
}

Result<PublicKey> VerifyCertificate(X509* cert, std::chrono::system_clock::time_point now) {

  // ASN1_TIME_cmp_time_t returns -1, 0 or 1, and -2 for an unparsable time. Equality at either
  // bound counts as valid.
  const time_t t = std::chrono::system_clock::to_time_t(now);
  int cmp = ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert), t);
  if (cmp == -2) return bad("malformed notBefore");
  if (cmp > 0) return bad("not yet valid");
  cmp = ASN1_TIME_cmp_time_t(X509_get0_notAfter(cert), t);
  if (cmp == -2) return bad("malformed notAfter");
  if (cmp < 0) return bad("expired");

  const ASN1_BIT_STRING* issuerUid = nullptr;
  const ASN1_BIT_STRING* subjectUid = nullptr;
  // Both uid pointers stay null unless the certificate carries the field.
  X509_get0_uids(cert, &issuerUid, &subjectUid);
  if (issuerUid || subjectUid) return bad("carries the deprecated unique-id fields");

  // Borrowed from the certificate and not freed here; it is null when OpenSSL cannot decode the
  // key.
  EVP_PKEY* certKey = X509_get0_pubkey(cert);
  if (!certKey) {
    ERR_clear_error();
    return bad("unsupported certificate key");
  }
  if (!namedCurveOrNotEc(certKey)) {
    ERR_clear_error();
    return bad("elliptic-curve key without a named curve");
  }
  int secbits = 0;
  // Rejects a signature algorithm OpenSSL cannot rate, or one rated below 128 bits of security.
  if (!X509_get_signature_info(cert, nullptr, nullptr, &secbits, nullptr) || secbits < 128) {
    ERR_clear_error();
    return bad("weak or unknown signature algorithm");
  }
  // Self-signature: the certificate is checked with its own key, with no chain or trust store.
  if (X509_verify(cert, certKey) != 1) {
    ERR_clear_error();
    return bad("bad self-signature");
  }

  ossl::ObjectPtr oid = extensionOid();
  const ASN1_OCTET_STRING* extValue = nullptr;
  // Scans every extension. The libp2p one must appear exactly once, and any other critical
  // extension must be one OpenSSL supports.
  for (int i = 0, n = X509_get_ext_count(cert); i < n; ++i) {
    X509_EXTENSION* ext = X509_get_ext(cert, i);
    if (OBJ_cmp(X509_EXTENSION_get_object(ext), oid.get()) == 0) {
      if (extValue) return bad("libp2p extension appears twice");
      extValue = X509_EXTENSION_get_data(ext);
    } else if (X509_EXTENSION_get_critical(ext) && !X509_supported_extension(ext)) {
      return bad("unknown critical extension");
    }
  }
  if (!extValue) return bad("missing libp2p extension");

  // Decodes the octet string's contents, not its DER wrapper.
  auto signedKey = DecodeSignedKey(
      BytesView(ASN1_STRING_get0_data(extValue), static_cast<size_t>(ASN1_STRING_length(extValue))));
  if (!signedKey) return bad("libp2p extension: " + signedKey.error().Message());
  auto identity = PublicKey::Unmarshal(signedKey->publicKey);
  if (!identity) return bad("identity key: " + identity.error().Message());
  // Reads the SPKI as the certificate carries it, so it matches the bytes the signer hashed in
  // GenerateCertificate.
  auto spki = spkiOf(cert);
  if (!spki) return bad(spki.error().Message());
  // Binds the certificate key to the identity: only the holder of the identity private key could
  // produce this signature.
  if (!identity->Verify(signedMessage(*spki), signedKey->signature))
    return bad("identity signature does not match the certificate key");
  return std::move(*identity);
}

Result<PublicKey> VerifyCertificateChain(const std::vector<Bytes>& chain, std::chrono::system_clock::time_point now) {
  // A chain of zero or of two or more certificates is rejected before any parsing.
  if (chain.size() != 1)
    return bad("expected exactly one certificate, got " + std::to_string(chain.size()));
  return VerifyCertificate(chain.front(), now);
}

}  // namespace larkspan::p2p
