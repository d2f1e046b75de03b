#pragma once
// The TLS 1.3 side of a libp2p QUIC connection: a GnuTLS session wired into ngtcp2, presenting our
// libp2p certificate, demanding the peer's and checking it with the same rules as TLS over TCP.
#include <gnutls/gnutls.h>

#include <memory>
#include <optional>

#include "p2p/crypto/key.h"
#include "p2p/security/tls/certificate.h"
#include "util/result.h"

namespace larkspan::p2p::quic {

// Our certificate loaded into GnuTLS credentials; shared by every connection of a transport.
class QuicCredentials {
 public:
  static Result<std::shared_ptr<QuicCredentials>> Create(const PrivateKey& identity);
  ~QuicCredentials();
  gnutls_certificate_credentials_t Get() const { return cred_; }

 private:
  gnutls_certificate_credentials_t cred_ = nullptr;
};

// What the certificate check found; filled in during the handshake.
struct PeerCertificateResult {
  std::optional<PublicKey> remoteKey;
  std::optional<Error> error;
};

// A GnuTLS session configured for QUIC (client or server), ALPN "libp2p", with mutual certificate
// checks. `connRef` must point at the ngtcp2_crypto_conn_ref of the owning connection and
// `verified` at storage that outlives the session.
Result<gnutls_session_t> NewQuicTlsSession(bool server, const QuicCredentials& creds, void* connRef,
                                           PeerCertificateResult* verified);

}  // namespace larkspan::p2p::quic
