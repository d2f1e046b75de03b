#pragma once
// The libp2p TLS certificate: a self-signed X.509 certificate for a throw-away key, carrying the
// host's identity key in an extension together with the identity key's signature over the
// certificate key. Shared by the TCP security channel and QUIC, so the interface speaks DER only.
#include <chrono>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "p2p/core/bytes.h"
#include "p2p/crypto/key.h"
#include "util/result.h"

namespace larkspan::p2p {

// Every rejected certificate reports an error wrapping this one (the message says why).
inline const Error kErrBadCertificate = Error::New("invalid libp2p certificate");

// 1.3.6.1.4.1.53594.1.1
inline constexpr std::string_view kLibp2pExtensionOid = "1.3.6.1.4.1.53594.1.1";
// Prefix of the message the identity key signs: prefix ‖ DER SubjectPublicKeyInfo of the cert key.
inline constexpr std::string_view kCertificateSignaturePrefix = "libp2p-tls-handshake:";

// A certificate and its private key, both DER (PKCS#8 for the key) so either TLS library can load them.
struct TlsCertificate {
  Bytes certDer;
  Bytes keyDer;
};

// The extension value: SEQUENCE { OCTET STRING publicKey, OCTET STRING signature }.
struct SignedKey {
  Bytes publicKey;  // the identity PublicKey protobuf
  Bytes signature;
};
Bytes EncodeSignedKey(const SignedKey& key);
// Strict DER: definite minimal lengths, nothing after the sequence.
Result<SignedKey> DecodeSignedKey(BytesView der);

// A fresh ECDSA P-256 key and its certificate, valid from now-1h for 100 years.
Result<TlsCertificate> GenerateCertificate(const PrivateKey& identity,
                                           std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Makes `cert` the certificate an OpenSSL context presents, with its key. False (OpenSSL's error
// queue says why) when either does not load.
bool UseCertificate(SSL_CTX* ctx, const TlsCertificate& cert);

// Checks a peer's certificate (validity at `now`, self-signature, no unknown critical extension,
// the extension and its signature) and returns the identity key it carries. Errors wrap
// kErrBadCertificate.
Result<PublicKey> VerifyCertificate(BytesView der,
                                    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// The same for a certificate OpenSSL has already parsed (the TLS handshake's), sparing a second parse.
Result<PublicKey> VerifyCertificate(X509* cert,
                                    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// The same for the chain a peer presented, which must hold exactly one certificate.
Result<PublicKey> VerifyCertificateChain(const std::vector<Bytes>& chain,
                                         std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace larkspan::p2p
