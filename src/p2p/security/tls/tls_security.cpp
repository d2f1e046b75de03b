/*
 * Implements libp2p's TLS 1.3 channel over a raw connection. TlsSecurity owns one SSL_CTX set to
 * TLS 1.3 minimum, the host certificate, a custom certificate verifier and ALPN selection. Each
 * SecureInbound or SecureOutbound call creates a TlsConn, fills its HandshakeState, sets the role
 * and runs Handshake under a timeout. TlsConn drives OpenSSL over a buffer BIO: readMore appends
 * socket ciphertext to buffers_.in, and flush sends whatever OpenSSL appended to buffers_.out. The
 * callbacks reach HandshakeState through the SSL's app data; writes and flushes are serialized by
 * WriteLock, while the reader only schedules flushes.
 */
#include "p2p/security/tls/tls_security.h"

#include <boost/asio/experimental/channel.hpp>

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "p2p/security/tls/buffer_bio.h"
#include "p2p/security/tls/certificate.h"
#include "p2p/security/tls/openssl_ptr.h"

namespace larkspan::p2p {
namespace {

// Returned as both the transport's ProtocolId and each connection's SecurityProtocol.
constexpr std::string_view kTlsProtocolId = "/tls/1.0.0";
// ALPN entry that means "negotiate the muxer with multistream-select afterwards".
constexpr std::string_view kAlpnLibp2p = "libp2p";
// When the handshake runs past this, finish() closes the connection and returns the error.
constexpr auto kTlsHandshakeTimeout = std::chrono::seconds(15);
// Ciphertext read from the socket at a time; bounds what waits for OpenSSL to take it.
constexpr size_t kReadChunkBytes = 64 * 1024;
// Plaintext encrypted per socket write.
constexpr size_t kWriteChunkBytes = 256 * 1024;

// What the OpenSSL callbacks of one handshake need; reached through SSL_get_app_data.
struct HandshakeState {
  bool outbound = false;
  // Checked only when outbound is true; the listener accepts any identity.
  PeerId expected;
  // For a listener, the list selectAlpn picks from.
  std::vector<std::string> muxers;
  // Set only by verifyPeerCertificate on success; Handshake fails when it is still empty.
  std::optional<PublicKey> remote;
  // OpenSSL reports only a generic failure after a callback rejects, so Handshake returns this
  // error instead.
  std::optional<Error> verifyError;
};

// A FIFO lock for the write side: OpenSSL's records must reach the socket whole and in order.
class WriteLock {
 public:
  // Capacity 1: the single buffered value is the lock, and a second async_send waits until Unlock
  // removes it.
  explicit WriteLock(asio::any_io_executor ex) : ch_(std::move(ex), 1) {}
  Task<Status> Lock() {
    // A failed send, as when the operation is canceled, is reported as kErrCanceled.
    auto [ec] = co_await ch_.async_send(boost::system::error_code{}, kUseTuple);
    if (ec) co_return Fail(kErrCanceled);
    co_return Status{};
  }
  // Removing the buffered value lets the next waiting Lock complete.
  void Unlock() { ch_.try_receive([](boost::system::error_code) {}); }

 private:
  asio::experimental::channel<void(boost::system::error_code)> ch_;
};

// Releases the lock on every co_return path, including CO_TRY failures.
struct Unlocker {
  WriteLock* lock;
  ~Unlocker() { lock->Unlock(); }
};

class TlsConn final : public SecureConn, public std::enable_shared_from_this<TlsConn> {
 public:
  // buffers_ is built before the BIO is created from its address.
  TlsConn(asio::any_io_executor ex, std::shared_ptr<RawConn> raw, ossl::SslPtr ssl, PeerId local)
      : ex_(ex), raw_(std::move(raw)), ssl_(std::move(ssl)), local_(std::move(local)), writeLock_(ex) {
    BIO* bio = ossl::NewBufferBio(&buffers_);
    if (!bio) throw std::bad_alloc();
    SSL_set_bio(ssl_.get(), bio, bio);  // one reference, owned by the SSL
    // The app data points at the member hs_, so callbacks reach it only while this connection
    // lives.
    SSL_set_app_data(ssl_.get(), &hs_);
  }

  HandshakeState& State() { return hs_; }
  SSL* Ssl() { return ssl_.get(); }

  // Loops until OpenSSL finishes, reading more ciphertext whenever it asks, then records the
  // peer's identity and the ALPN result.
  Task<Status> Handshake() {
    // Keeps the connection alive across suspensions.
    auto self = shared_from_this();
    for (;;) {
      // Clears stale errors so that any errors taken below belong to this call.
      ERR_clear_error();
      int r = SSL_do_handshake(ssl_.get());
      int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), r);
      // The error text is taken before flush suspends.
      std::string sslErrors = err == SSL_ERROR_SSL ? ossl::TakeErrors() : "";
      // Send what OpenSSL produced, alerts included, before judging the result.
      Status flushed = co_await flush();
      // On success a failed flush still fails the handshake, because the peer might not have
      // received our final messages.
      if (r == 1) {
        CO_TRY(flushed);
        break;
      }
      if (err == SSL_ERROR_WANT_READ) {
        CO_TRY(flushed);
        CO_TRY(co_await readMore());
        continue;
      }
      // A rejection from the verify callback, such as a peer id mismatch, is reported instead of
      // OpenSSL's generic error.
      if (hs_.verifyError) co_return Fail(*hs_.verifyError);
      co_return Fail(Error::Wrapping(kErrProtocolViolation,
                                     "tls handshake: " + (sslErrors.empty() ? std::string("failed") : sslErrors)));
    }
    // The callback did not run or did not succeed, so no identity was recorded.
    if (!hs_.remote) co_return Fail(Error::Wrapping(kErrBadCertificate, "tls handshake: the peer sent no certificate"));
    remoteKey_ = *hs_.remote;
    remote_ = PeerId::FromPublicKey(*remoteKey_);
    const unsigned char* alpn = nullptr;
    unsigned int alpnLen = 0;
    SSL_get0_alpn_selected(ssl_.get(), &alpn, &alpnLen);
    std::string selected(reinterpret_cast<const char*>(alpn), alpnLen);
    // No ALPN (length 0) and "libp2p" both give "", meaning the muxer is chosen afterwards;
    // otherwise the chosen muxer name is kept.
    muxer_ = selected == kAlpnLibp2p ? "" : selected;
    co_return Status{};
  }

  // Errors are sticky: EOF, socket failures and, after the last branch, decrypt failures or fatal
  // alerts are stored in readError_ and returned on every later call.
  Task<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    auto self = shared_from_this();
    for (;;) {
      if (closed_) co_return Fail(kErrClosed);
      if (readError_) co_return Fail(*readError_);
      ERR_clear_error();
      size_t n = 0;
      // Returns decrypted bytes already buffered before asking for more ciphertext.
      int r = SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &n);
      int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), r);
      // Reading may have produced a reply of our own (a key update).
      if (!buffers_.out.empty()) spawnFlush();
      if (r == 1) co_return n;
      // The peer's close_notify: EOF is stored and the loop returns it through the readError_
      // check.
      if (err == SSL_ERROR_ZERO_RETURN) {
        readError_ = kErrEOF;
        continue;
      }
      if (err == SSL_ERROR_WANT_READ) {
        Status more = co_await readMore();
        if (!more) {
          // Cancellation and timeout are not stored, so a later ReadSome may try again.
          if (!more.error().Is(kErrCanceled) && !more.error().Is(kErrTimeout)) readError_ = more.error();
          co_return Fail(more.error());
        }
        continue;
      }
      // A fatal alert from the peer (e.g. it rejected our certificate) or a record that fails to decrypt.
      readError_ = Error::Wrapping(kErrProtocolViolation, "tls read: " + ossl::TakeErrors());
    }
  }

  // Holds the lock for the whole call so records of two writers never interleave. For a 600 KiB
  // write, three chunks (256, 256, 88 KiB) are each encrypted and flushed before the next is
  // encrypted.
  Task<Status> Write(BytesView data) override {
    auto self = shared_from_this();
    CO_TRY(co_await writeLock_.Lock());
    Unlocker unlock{&writeLock_};
    while (!data.empty()) {
      if (closed_) co_return Fail(kErrClosed);
      if (writeError_) co_return Fail(*writeError_);
      size_t chunk = std::min(data.size(), kWriteChunkBytes);
      ERR_clear_error();
      size_t written = 0;
      if (SSL_write_ex(ssl_.get(), data.data(), chunk, &written) != 1) {
        // An encryption failure is stored, so every later Write fails with it.
        writeError_ = Error::Wrapping(kErrProtocolViolation, "tls write: " + ossl::TakeErrors());
        co_return Fail(*writeError_);
      }
      // Advances by what OpenSSL took from this chunk.
      data = data.subspan(written);
      CO_TRY(co_await flush());
    }
    co_return Status{};
  }

  Task<Status> CloseWrite() override {
    auto self = shared_from_this();
    CO_TRY(co_await writeLock_.Lock());
    Unlocker unlock{&writeLock_};
    if (closed_) co_return Fail(kErrClosed);
    if (writeError_) co_return Fail(*writeError_);
    // close_notify; TLS 1.3 keeps the read side open after it.
    ERR_clear_error();
    // Queues close_notify in buffers_.out; the return value and any errors are ignored.
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
    // Later Write and CloseWrite calls now fail with kErrClosed.
    writeError_ = kErrClosed;
    CO_TRY(co_await flush());
    // Half-closes the socket only after the alert has been flushed.
    co_return co_await raw_->CloseWrite();
  }

  // Idempotent; the flag makes the next loop step in ReadSome and Write return kErrClosed.
  void Close() override {
    if (closed_) return;
    closed_ = true;
    raw_->Close();
  }

  Multiaddr LocalAddr() const override { return raw_->LocalAddr(); }
  Multiaddr RemoteAddr() const override { return raw_->RemoteAddr(); }
  PeerId LocalPeer() const override { return local_; }
  PeerId RemotePeer() const override { return remote_; }
  // remoteKey_ is set only by a successful Handshake, so this must not be called before one.
  PublicKey RemotePublicKey() const override { return *remoteKey_; }
  std::string EarlyMuxer() const override { return muxer_; }
  std::string SecurityProtocol() const override { return std::string(kTlsProtocolId); }

 private:
  // Moves everything OpenSSL wrote to the socket. Writers hold the lock; records OpenSSL adds while a
  // write is under way (a reader's key update) go out after it.
  Task<Status> flush() {
    while (!buffers_.out.empty()) {
      // Swapping lets OpenSSL append new records to buffers_.out while the socket write is
      // suspended; the loop then sends those as well.
      std::swap(buffers_.out, sending_);
      Status st = co_await raw_->Write(sending_);
      // Clearing keeps the capacity for the next swap.
      sending_.clear();
      if (!st) {
        // The first socket error is kept, so later writes fail without touching the socket.
        if (!writeError_) writeError_ = st.error();
        co_return st;
      }
    }
    co_return Status{};
  }

  // Reads the next ciphertext from the socket for OpenSSL.
  Task<Status> readMore() {
    // InputSpace compacts the buffer and returns the free space; the bytes read extend [inStart,
    // inEnd) for OpenSSL.
    CO_TRY_ASSIGN(size_t n, co_await raw_->ReadSome(buffers_.InputSpace()));
    buffers_.inEnd += n;
    co_return Status{};
  }

  // The reader never waits for the write side (that side may wait for the peer to read).
  void spawnFlush() {
    // At most one flush is queued. A flush always empties buffers_.out, and records added after it
    // runs trigger another.
    if (flushQueued_) return;
    flushQueued_ = true;
    asio::co_spawn(
        ex_,
        [self = shared_from_this()]() -> Task<> {
          // When the lock cannot be taken, the queued records are left for the next flush.
          if (!co_await self->writeLock_.Lock()) co_return;
          Unlocker unlock{&self->writeLock_};
          self->flushQueued_ = false;
          // The flag is reset only once the lock is held, so records a reader adds before then are
          // sent by this flush.
          if (!self->closed_) co_await self->flush();
        },
        asio::detached);
  }

  asio::any_io_executor ex_;
  std::shared_ptr<RawConn> raw_;
  ossl::BioBuffers buffers_{kReadChunkBytes};  // outlives ssl_, whose BIO points into it
  // Holds the records during a socket write while buffers_.out collects new ones.
  Bytes sending_;
  ossl::SslPtr ssl_;
  HandshakeState hs_;
  PeerId local_;
  PeerId remote_;
  std::optional<PublicKey> remoteKey_;
  std::string muxer_;
  WriteLock writeLock_;
  // Sticky read error; see ReadSome.
  std::optional<Error> readError_;
  // Sticky write error, set by Write, flush and CloseWrite.
  std::optional<Error> writeError_;
  bool closed_ = false;
  // Set while a spawnFlush task waits for the lock.
  bool flushQueued_ = false;
};

// Yields null when no app data has been set on the SSL.
HandshakeState* stateOf(SSL* ssl) { return static_cast<HandshakeState*>(SSL_get_app_data(ssl)); }

// Replaces OpenSSL's chain building: the peer's single self-signed certificate is judged by our rules.
int verifyPeerCertificate(X509_STORE_CTX* store, void*) {
  // OpenSSL stores the SSL in the store context under this index, which is how the handshake state
  // is reached.
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  HandshakeState* st = ssl ? stateOf(ssl) : nullptr;
  if (!st) return 0;
  // The untrusted stack holds the certificates the peer presented, and exactly one is accepted.
  STACK_OF(X509)* certs = X509_STORE_CTX_get0_untrusted(store);
  const int count = certs ? sk_X509_num(certs) : 0;
  Result<PublicKey> key =
      count == 1 ? VerifyCertificate(sk_X509_value(certs, 0))
                 : Result<PublicKey>(Fail(Error::Wrapping(
                       kErrBadCertificate, "tls certificate: expected exactly one certificate, got " + std::to_string(count))));
  // Only the dialler checks the identity against the peer it meant to reach.
  if (key && st->outbound && !st->expected.Matches(*key)) {
    key = Fail(Error::Wrapping(kErrPeerIdMismatch, "tls: peer id mismatch: dialled " + st->expected.ToString() +
                                                       ", the peer is " + PeerId::FromPublicKey(*key).ToString()));
  }
  if (!key) {
    st->verifyError = key.error();
    // Marks an application failure; returning 0 makes OpenSSL abort the handshake, and Handshake
    // reports verifyError.
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  st->remote = std::move(*key);
  return 1;
}

// The server picks the first protocol of the client's list that it supports.
int selectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outLen, const unsigned char* in, unsigned int inLen,
               void*) {
  HandshakeState* st = stateOf(ssl);
  if (!st) return SSL_TLSEXT_ERR_ALERT_FATAL;
  for (unsigned int pos = 0; pos < inLen;) {
    unsigned int len = in[pos];
    // A zero-length entry or one that overruns the list stops the walk, which ends in a fatal
    // alert.
    if (len == 0 || pos + 1 + len > inLen) break;
    std::string_view proto(reinterpret_cast<const char*>(in + pos + 1), len);
    if (proto == kAlpnLibp2p || std::find(st->muxers.begin(), st->muxers.end(), proto) != st->muxers.end()) {
      *out = in + pos + 1;
      *outLen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    pos += 1 + len;
  }
  // Nothing acceptable: the handshake fails with a fatal alert.
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// Builds the ALPN wire list: a length byte and then the name, for each entry. For example,
// {"/mux/1"} gives 06 "/mux/1" 06 "libp2p", 14 bytes.
Bytes alpnWire(const std::vector<std::string>& muxers) {
  Bytes out;
  auto add = [&](std::string_view p) {
    // A single length byte cannot express an empty name or one over 255 bytes, so such names are
    // skipped.
    if (p.empty() || p.size() > 255) return;
    out.push_back(static_cast<uint8_t>(p.size()));
    out.insert(out.end(), p.begin(), p.end());
  };
  for (const auto& m : muxers) add(m);
  // "libp2p" comes last, so any shared muxer is preferred over choosing one later.
  add(kAlpnLibp2p);
  return out;
}

class TlsSecurity final : public SecurityTransport {
 public:
  TlsSecurity(asio::any_io_executor ex, PrivateKey identity, const TlsCertificate& cert)
      : ex_(std::move(ex)), local_(PeerId::FromPublicKey(identity.Public())) {
    // TLS_method negotiates any version, and the minimum below limits it to TLS 1.3.
    ctx_.reset(SSL_CTX_new(TLS_method()));
    if (!ctx_) throw std::runtime_error("tls: " + ossl::TakeErrors());
    bool ok = SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_3_VERSION) && UseCertificate(ctx_.get(), cert) &&
              SSL_CTX_set_num_tickets(ctx_.get(), 0);
    if (!ok) throw std::runtime_error("tls: certificate: " + ossl::TakeErrors());
    // The server demands the client's certificate; both sides verify with our own rules.
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // The callback replaces OpenSSL's chain verification entirely; no trust store is consulted.
    SSL_CTX_set_cert_verify_callback(ctx_.get(), verifyPeerCertificate, nullptr);
    SSL_CTX_set_alpn_select_cb(ctx_.get(), selectAlpn, nullptr);
    SSL_CTX_set_options(ctx_.get(), SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(ctx_.get(), SSL_SESS_CACHE_OFF);
    // OpenSSL takes whatever whole records are buffered in one go rather than header, then body.
    SSL_CTX_set_read_ahead(ctx_.get(), 1);
  }

  std::string ProtocolId() const override { return std::string(kTlsProtocolId); }

  Task<Result<std::shared_ptr<SecureConn>>> SecureInbound(std::shared_ptr<RawConn> raw,
                                                          std::vector<std::string> muxers) override {
    CO_TRY_ASSIGN(auto conn, newConn(raw));
    conn->State().muxers = std::move(muxers);
    // The accepting side is the TLS server, which runs selectAlpn.
    SSL_set_accept_state(ssl(*conn));
    co_return co_await finish(std::move(conn));
  }

  Task<Result<std::shared_ptr<SecureConn>>> SecureOutbound(std::shared_ptr<RawConn> raw, PeerId expected,
                                                           std::vector<std::string> muxers) override {
    CO_TRY_ASSIGN(auto conn, newConn(raw));
    conn->State().outbound = true;
    conn->State().expected = std::move(expected);
    // The wire list is built before `muxers` is moved into the state.
    Bytes alpn = alpnWire(muxers);
    conn->State().muxers = std::move(muxers);
    SSL* s = ssl(*conn);
    SSL_set_connect_state(s);
    // SSL_set_alpn_protos returns 0 on success, unlike most OpenSSL calls.
    if (SSL_set_alpn_protos(s, alpn.data(), static_cast<unsigned int>(alpn.size())) != 0)
      co_return Fail("tls: alpn: " + ossl::TakeErrors());
    co_return co_await finish(std::move(conn));
  }

 private:
  Result<std::shared_ptr<TlsConn>> newConn(std::shared_ptr<RawConn> raw) {
    // One SSL per connection, all sharing this context's certificate and callbacks.
    ossl::SslPtr s(SSL_new(ctx_.get()));
    if (!s) return Fail("tls: " + ossl::TakeErrors());
    auto conn = std::make_shared<TlsConn>(ex_, std::move(raw), std::move(s), local_);
    return conn;
  }
  static SSL* ssl(TlsConn& conn) { return conn.Ssl(); }

  Task<Result<std::shared_ptr<SecureConn>>> finish(std::shared_ptr<TlsConn> conn) {
    // Handshake errors, including the timeout, close the connection before being returned.
    Status st = co_await WithTimeout(conn->Handshake(), kTlsHandshakeTimeout);
    if (!st) {
      conn->Close();
      co_return Fail(st.error());
    }
    co_return std::static_pointer_cast<SecureConn>(conn);
  }

  asio::any_io_executor ex_;
  PeerId local_;
  ossl::SslCtxPtr ctx_;
};

}  // namespace

// Throws std::runtime_error when the context cannot be set up or the certificate does not load.
std::shared_ptr<SecurityTransport> MakeTlsSecurity(asio::any_io_executor ex, PrivateKey identity, TlsCertificate cert) {
  return std::make_shared<TlsSecurity>(std::move(ex), std::move(identity), cert);
}

std::shared_ptr<SecurityTransport> MakeTlsSecurity(asio::any_io_executor ex, PrivateKey identity) {
  // Generates a certificate dated from the current time and throws if generation fails.
  auto cert = GenerateCertificate(identity);
  if (!cert) throw std::runtime_error("tls: " + cert.error().Message());
  return MakeTlsSecurity(std::move(ex), std::move(identity), std::move(*cert));
}

}  // namespace larkspan::p2p
