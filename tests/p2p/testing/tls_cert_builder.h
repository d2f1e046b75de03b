/*
 * Builds a self-issued X.509 v3 certificate for a fresh P-256 key, carrying a SignedKey in which
 * the identity key signs the certificate signature prefix followed by the certificate key's
 * SubjectPublicKeyInfo. Each TestCertSpec field switches in one fault: shifted validity, a
 * missing, critical or replaced extension, a substituted identity key, a signature over or by a
 * second fresh key, an unknown critical extension, or another digest. The defaults give a
 * certificate that follows the profile. The result holds the certificate and its private key as
 * DER, and any OpenSSL failure throws std::runtime_error through Check.
 */
#pragma once
// Builds libp2p TLS certificates with chosen faults, for the tests of the certificate rules and
// of handshakes that must reject them.
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <optional>
#include <stdexcept>

#include "p2p/security/tls/certificate.h"
#include "p2p/security/tls/openssl_ptr.h"

namespace larkspan::p2p::testing {

struct TestCertSpec {
  std::chrono::seconds notBefore{-3600};  // relative to now
  std::chrono::seconds notAfter{24 * 3600};
  bool withExtension = true;
  bool extensionCritical = false;
  std::optional<Bytes> extensionValue{};    // replaces the encoded SignedKey
  std::optional<Bytes> identityProtobuf{};  // replaces the identity key inside it
  bool signOtherKey = false;                // the identity signs another certificate key
  bool selfSignWithOtherKey = false;        // the certificate's signature is by another key
  bool unknownCriticalExtension = false;
  const EVP_MD* digest = EVP_sha256();
};

namespace detail {

inline void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what + ": " + ossl::TakeErrors());
}

// The first i2d_PUBKEY call with a null pointer only returns the length; the second writes into
// the buffer and advances p.
inline Bytes Spki(EVP_PKEY* key) {
  Bytes out(static_cast<size_t>(i2d_PUBKEY(key, nullptr)));
  unsigned char* p = out.data();
  i2d_PUBKEY(key, &p);
  return out;
}

inline void AddExtension(X509* cert, const char* oid, bool critical, BytesView value) {
  // The last argument 1 makes OBJ_txt2obj accept only a dotted numeric OID.
  ossl::ObjectPtr obj(OBJ_txt2obj(oid, 1));
  ossl::OctetPtr octets(ASN1_OCTET_STRING_new());
  Check(obj && octets && ASN1_OCTET_STRING_set(octets.get(), value.data(), static_cast<int>(value.size())), "ext");
  ossl::ExtensionPtr ext(X509_EXTENSION_create_by_OBJ(nullptr, obj.get(), critical ? 1 : 0, octets.get()));
  Check(ext && X509_add_ext(cert, ext.get(), -1), "add ext");
}

}  // namespace detail

inline TlsCertificate BuildTestCertificate(const PrivateKey& identity, const TestCertSpec& spec = {}) {
  using detail::Check;
  ossl::PkeyPtr key(EVP_EC_gen("P-256"));
  ossl::PkeyPtr other(EVP_EC_gen("P-256"));
  Check(key && other, "keygen");

  // With signOtherKey the identity signs the spare key's public key, so the signature does not
  // cover the key the certificate carries.
  Bytes signedSpki = detail::Spki(spec.signOtherKey ? other.get() : key.get());
  Bytes msg(kCertificateSignaturePrefix.begin(), kCertificateSignaturePrefix.end());
  msg.insert(msg.end(), signedSpki.begin(), signedSpki.end());
  // A substituted identity key still comes with a signature by the real identity.
  SignedKey sk{spec.identityProtobuf.value_or(identity.Public().Marshal()), identity.Sign(msg)};
  Bytes extValue = spec.extensionValue.value_or(EncodeSignedKey(sk));

  ossl::X509Ptr cert(X509_new());
  ossl::NamePtr name(X509_NAME_new());
  const time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  Check(cert && name && X509_set_version(cert.get(), X509_VERSION_3) &&
            ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1234) &&
            X509_NAME_add_entry_by_NID(name.get(), NID_serialNumber, MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>("1"), -1, -1, 0) &&
            X509_set_subject_name(cert.get(), name.get()) && X509_set_issuer_name(cert.get(), name.get()) &&
            ASN1_TIME_set(X509_getm_notBefore(cert.get()), now + spec.notBefore.count()) &&
            ASN1_TIME_set(X509_getm_notAfter(cert.get()), now + spec.notAfter.count()) &&
            X509_set_pubkey(cert.get(), key.get()),
        "fields");
  if (spec.withExtension)
    detail::AddExtension(cert.get(), std::string(kLibp2pExtensionOid).c_str(), spec.extensionCritical, extValue);
  if (spec.unknownCriticalExtension) {
    const uint8_t nullValue[] = {0x05, 0x00};
    detail::AddExtension(cert.get(), "1.3.6.1.4.1.99999.1", true, nullValue);
  }
  // X509_sign returns the signature length, and zero or less on failure.
  Check(X509_sign(cert.get(), spec.selfSignWithOtherKey ? other.get() : key.get(), spec.digest) > 0, "sign");

  TlsCertificate out;
  out.certDer.resize(static_cast<size_t>(i2d_X509(cert.get(), nullptr)));
  unsigned char* p = out.certDer.data();
  i2d_X509(cert.get(), &p);
  ossl::Pkcs8Ptr p8(EVP_PKEY2PKCS8(key.get()));
  Check(p8 != nullptr, "pkcs8");
  out.keyDer.resize(static_cast<size_t>(i2d_PKCS8_PRIV_KEY_INFO(p8.get(), nullptr)));
  p = out.keyDer.data();
  i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &p);
  return out;
}

}  // namespace larkspan::p2p::testing
