/*
 * Builds the TLS 1.3 half of a libp2p QUIC connection with GnuTLS. QuicCredentials::Create turns
 * the identity key into a libp2p certificate and loads it into GnuTLS credentials, which the
 * destructor frees. NewQuicTlsSession makes a client or server session, hands it to ngtcp2's
 * GnuTLS setup, and attaches those credentials. It also makes the server demand a client
 * certificate, sets ALPN, and installs verifyPeer. During the handshake verifyPeer checks the
 * peer's chain and writes the key or the error into the PeerCertificateResult held in the
 * session's db slot, so that storage must outlive the session.
 */
#include "p2p/transport/quic/quic_tls.h"

#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <vector>

namespace larkspan::p2p::quic {
namespace {

// Passed at 165 with length sizeof(kAlpn) - 1, which is 6 and leaves out the terminating NUL.
constexpr char kAlpn[] = "libp2p";
// TLS 1.3 only, the cipher suites QUIC allows.
constexpr char kPriority[] =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1";

Error gnutlsError(const char* what, int rv) {
  return Error::New(std::string(what) + ": " + gnutls_strerror(rv));
}

// Returning 0 accepts the peer; GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR aborts the handshake. With
// a null result slot the check still decides the handshake, but nothing is recorded.
int verifyPeer(gnutls_session_t session) {
  // The session's ptr slot holds the ngtcp2 connection reference; the db slot carries our result.
  auto* verified = static_cast<PeerCertificateResult*>(gnutls_db_get_ptr(session));
  unsigned int count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  std::vector<Bytes> chain;
  // Each DER certificate is copied out, because the datums belong to the session. A null list
  // gives an empty chain.
  for (unsigned i = 0; certs != nullptr && i < count; ++i) chain.emplace_back(certs[i].data, certs[i].data + certs[i].size);
  auto key = VerifyCertificateChain(chain);
  if (verified != nullptr) {
    if (key) {
      verified->remoteKey = *key;
    } else {
      verified->error = key.error();
    }
  }
  return key ? 0 : GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
}

}  // namespace

Result<std::shared_ptr<QuicCredentials>> QuicCredentials::Create(const PrivateKey& identity) {
  auto cert = GenerateCertificate(identity);
  if (!cert) return Fail(cert.error());
  auto creds = std::shared_ptr<QuicCredentials>(new QuicCredentials());
  if (int rv = gnutls_certificate_allocate_credentials(&creds->cred_); rv != 0)
    return Fail(gnutlsError("gnutls credentials", rv));
  // gnutls_datum_t takes an unsigned length, so the sizes are narrowed here. The buffers only need
  // to live through the load call below.
  gnutls_datum_t certDatum{cert->certDer.data(), static_cast<unsigned>(cert->certDer.size())};
  gnutls_datum_t keyDatum{cert->keyDer.data(), static_cast<unsigned>(cert->keyDer.size())};
  // No password (nullptr) and no flags (0); only negative return values count as failure here.
  if (int rv = gnutls_certificate_set_x509_key_mem2(creds->cred_, &certDatum, &keyDatum, GNUTLS_X509_FMT_DER,
                                                    nullptr, 0);
      rv < 0)
    return Fail(gnutlsError("load certificate", rv));
  return creds;
}

QuicCredentials::~QuicCredentials() {
  if (cred_ != nullptr) gnutls_certificate_free_credentials(cred_);
}

Result<gnutls_session_t> NewQuicTlsSession(bool server, const QuicCredentials& creds, void* connRef,
                                           PeerCertificateResult* verified) {
  gnutls_session_t session = nullptr;
  // GNUTLS_NO_END_OF_EARLY_DATA is set because QUIC carries no EndOfEarlyData message.
  unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA;
  if (int rv = gnutls_init(&session, flags); rv != 0) return Fail(gnutlsError("gnutls_init", rv));
  // Every failure after gnutls_init releases the session before returning, so no handle escapes on
  // an error path.
  auto failWith = [&](const char* what, int rv) {
    gnutls_deinit(session);
    return Fail(gnutlsError(what, rv));
  };
  if (int rv = gnutls_priority_set_direct(session, kPriority, nullptr); rv != 0) return failWith("priority", rv);
  int rv = server ? ngtcp2_crypto_gnutls_configure_server_session(session)
                  : ngtcp2_crypto_gnutls_configure_client_session(session);
  if (rv != 0) {
    gnutls_deinit(session);
    return Fail("configure QUIC TLS session");
  }
  // ngtcp2's GnuTLS callbacks read this pointer back to reach the owning connection, so it must be
  // set before the handshake starts.
  gnutls_session_set_ptr(session, connRef);
  // The db pointer is unused by QUIC sessions (no resumption), so it carries the check's result.
  gnutls_db_set_ptr(session, verified);
  if (int e = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, creds.Get()); e != 0)
    return failWith("credentials", e);
  // A GnuTLS server does not ask for a client certificate by default; requiring one makes the
  // check run on both sides.
  if (server) gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
  gnutls_session_set_verify_function(session, verifyPeer);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn)), sizeof(kAlpn) - 1};
  // The server marks ALPN mandatory, so a client that does not offer "libp2p" is refused. The
  // client passes 0.
  if (int e = gnutls_alpn_set_protocols(session, &alpn, 1, server ? GNUTLS_ALPN_MANDATORY : 0); e != 0)
    return failWith("alpn", e);
  return session;
}

}  // namespace larkspan::p2p::quic
