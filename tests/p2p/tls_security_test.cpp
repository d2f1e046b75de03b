/*
 * Tests the TLS security transport end to end over loopback TCP: mutual peer authentication, data
 * in both directions, half-close, early muxer choice through ALPN, and rejection of wrong peers,
 * bad certificates and non-TLS bytes. Each test runs as a coroutine under RunTest. Connect builds
 * a TCP pair and runs the client's SecureOutbound and the server's SecureInbound together, because
 * each handshake waits on the other's messages. RawTlsClient drives a bare OpenSSL client through
 * memory BIOs and moves records to and from the TCP connection itself. This lets tests send key
 * update requests or forged records that a normal peer never sends.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "p2p/security/tls/tls_security.h"
#include "testing/run.h"
#include "testing/tcp_conn.h"
#include "testing/tls_cert_builder.h"

namespace larkspan::p2p {
namespace {

using namespace asio::experimental::awaitable_operators;
using testing::BuildTestCertificate;
using testing::MakeTcpConnPair;
using testing::RunTest;
using testing::TestCertSpec;
using ConnResult = Result<std::shared_ptr<SecureConn>>;

constexpr std::string_view kYamux = "/yamux/1.0.0";
constexpr std::string_view kTls = "/tls/1.0.0";
constexpr std::string_view kLate = "late";
// Bytes that do not begin a TLS record; a listener fed them must fail with a protocol violation
// rather than wait for more.
constexpr std::string_view kNotTls = "\x13/multistream/1.0.0\nnot tls at all, sorry";

struct Peer {
  // Each Peer gets a fresh Ed25519 identity; the dereference assumes key generation succeeds.
  PrivateKey identity = *PrivateKey::GenerateEd25519();
  // Derived from the identity's public key, the same value RemotePeer must report after a
  // handshake, as the first test checks.
  PeerId Id() const { return PeerId::FromPublicKey(identity.Public()); }
};

// (Braced default arguments of coroutines trip g++ 12, so the helpers get every argument.)
std::vector<std::string> YamuxOnly() { return {std::string(kYamux)}; }

// Fresh loopback TCP pair: first is the dialing end and second the accepting end, which is how
// Connect uses them.
Task<std::pair<std::shared_ptr<testing::TcpTestConn>, std::shared_ptr<testing::TcpTestConn>>> TcpPair() {
  testing::MemConnInfo dialer, listener;
  co_return co_await MakeTcpConnPair(dialer, listener);
}

struct Handshake {
  ConnResult client;
  ConnResult server;
};

// Dials `server` from `client` over loopback TCP, the client expecting `expected`.
Task<Handshake> Connect(std::shared_ptr<SecurityTransport> client, std::shared_ptr<SecurityTransport> server,
                        PeerId expected, std::vector<std::string> clientMuxers = YamuxOnly(),
                        std::vector<std::string> serverMuxers = YamuxOnly()) {
  // (No structured bindings: g++ 12 destroys them twice inside coroutines.)
  auto conns = co_await TcpPair();
  // The && operator starts both handshakes at once and yields their results as a tuple, client
  // first; awaiting one before starting the other would never finish, since each side waits on the
  // other.
  auto results = co_await (client->SecureOutbound(conns.first, expected, clientMuxers) &&
                           server->SecureInbound(conns.second, serverMuxers));
  co_return Handshake{std::move(std::get<0>(results)), std::move(std::get<1>(results))};
}

Task<Result<Bytes>> ReadExactly(std::shared_ptr<SecureConn> conn, size_t n) {
  Bytes out(n);
  // Fails through CO_TRY if the stream errors or ends before n bytes arrive, so callers get either
  // all n bytes or an error.
  CO_TRY(co_await ReadFull(*conn, out));
  co_return out;
}

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  // i * 31 + seed wraps modulo 256, so seed 1 gives 1, 32, 63, ...; 31 is odd, so the pattern
  // repeats only every 256 bytes, and the two seeds keep the directions' data apart.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed);
  return b;
}

TEST(TlsSecurity, HandshakeAuthenticatesBothSidesAndCarriesDataBothWays) {
  RunTest([]() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    Peer a, b;
    // The client must name the peer it expects; here it is b, which the server really is.
    auto h = co_await Connect(MakeTlsSecurity(ex, a.identity), MakeTlsSecurity(ex, b.identity), b.Id());
    EXPECT_TRUE(h.client) << h.client.error().Message();
    // CO_ASSERT leaves the coroutine on failure, so the dereferences below run only on success;
    // the EXPECT before it records the error message first.
    CO_ASSERT(h.client);
    EXPECT_TRUE(h.server) << h.server.error().Message();
    CO_ASSERT(h.server);
    auto client = *h.client;
    auto server = *h.server;
    EXPECT_EQ(client->RemotePeer(), b.Id());
    EXPECT_EQ(client->LocalPeer(), a.Id());
    EXPECT_EQ(server->RemotePeer(), a.Id());
    EXPECT_EQ(server->RemotePublicKey(), a.identity.Public());
    EXPECT_EQ(client->SecurityProtocol(), std::string(kTls));

    // Both directions at once, larger than any buffer on the way.
    const Bytes up = Pattern(3 << 20, 1), down = Pattern(2 << 20, 2);
    // Sequencing these would stall, since a write this large cannot finish until its reader
    // consumes; && starts all four and returns their results in this order.
    auto both = co_await (client->Write(up) && ReadExactly(server, up.size()) && server->Write(down) &&
                          ReadExactly(client, down.size()));
    CO_ASSERT(std::get<0>(both) && std::get<1>(both) && std::get<2>(both) && std::get<3>(both));
    EXPECT_TRUE(*std::get<1>(both) == up);
    EXPECT_TRUE(*std::get<3>(both) == down);

    // Half-close: the server reads EOF and can still answer.
    auto closed = co_await client->CloseWrite();
    CO_ASSERT(closed);
    uint8_t byte = 0;
    // EOF comes back as an error value, so a successful read here would mean data arrived after
    // the close.
    auto eof = co_await server->ReadSome({&byte, 1});
    CO_ASSERT(!eof);
    EXPECT_TRUE(eof.error().Is(kErrEOF)) << eof.error().Message();
    auto wrote = co_await server->Write(AsBytes(kLate));
    CO_ASSERT(wrote);
    // The reply still arrives because CloseWrite shut only the client's sending direction.
    auto late = co_await ReadExactly(client, 4);
    CO_ASSERT(late);
    EXPECT_EQ(AsText(*late), kLate);
    client->Close();
    server->Close();
    // After a full Close, reads report kErrClosed, which is distinct from the kErrEOF a half-close
    // produces.
    auto afterClose = co_await client->ReadSome({&byte, 1});
    EXPECT_TRUE(!afterClose && afterClose.error().Is(kErrClosed));
  });
}

TEST(TlsSecurity, AlpnCarriesTheEarlyMuxer) {
  struct Case {
    const char* name;
    std::vector<std::string> clientMuxers, serverMuxers;
    std::string expected;
  };
  // Each expected string is the first entry in the client's list that the server also offers, and
  // both ends must agree on it; an empty string means the handshake settled no muxer, which the
  // case names mark as a fallback to multistream.
  const Case cases[] = {
      {"both speak yamux", {"/yamux/1.0.0"}, {"/yamux/1.0.0"}, "/yamux/1.0.0"},
      {"client order wins", {"/mplex/6.7.0", "/yamux/1.0.0"}, {"/yamux/1.0.0", "/mplex/6.7.0"}, "/mplex/6.7.0"},
      {"skips what the server lacks", {"/mplex/6.7.0", "/yamux/1.0.0"}, {"/yamux/1.0.0"}, "/yamux/1.0.0"},
      {"no common muxer: multistream", {"/yamux/1.0.0"}, {}, ""},
      {"client offers none: multistream", {}, {"/yamux/1.0.0"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunTest([&]() -> Task<> {
      auto ex = co_await asio::this_coro::executor;
      Peer a, b;
      auto h = co_await Connect(MakeTlsSecurity(ex, a.identity), MakeTlsSecurity(ex, b.identity), b.Id(),
                                c.clientMuxers, c.serverMuxers);
      CO_ASSERT(h.client && h.server);
      // Both sides must report the same choice, since ALPN settles it in a single exchange.
      EXPECT_EQ((*h.client)->EarlyMuxer(), c.expected);
      EXPECT_EQ((*h.server)->EarlyMuxer(), c.expected);
    });
  }
}

TEST(TlsSecurity, DiallingTheWrongPeerFailsWithPeerIdMismatch) {
  RunTest([]() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    Peer a, b, other;
    // The client expects `other`, but the server proves b's identity.
    auto h = co_await Connect(MakeTlsSecurity(ex, a.identity), MakeTlsSecurity(ex, b.identity), other.Id());
    CO_ASSERT(!h.client);
    EXPECT_TRUE(h.client.error().Is(kErrPeerIdMismatch)) << h.client.error().Message();
    // The error must name the peer actually reached, b, not only the one expected.
    EXPECT_NE(h.client.error().Message().find(b.Id().ToString()), std::string::npos);
    // The server side must fail as well rather than report a connection.
    EXPECT_FALSE(h.server);
  });
}

struct BadCertCase {
  const char* name;
  TestCertSpec spec;
  const char* why;
};

// Each spec changes one property of the certificate BuildTestCertificate would otherwise produce;
// `why` is a substring the rejection message must contain. The two validity cases place the whole
// window in the past or in the future.
const BadCertCase kBadCerts[] = {
    {"expired", {.notBefore = std::chrono::hours(-48), .notAfter = std::chrono::hours(-24)}, "expired"},
    {"not yet valid", {.notBefore = std::chrono::hours(24), .notAfter = std::chrono::hours(48)}, "not yet valid"},
    {"no extension", {.withExtension = false}, "missing libp2p extension"},
    {"bad identity signature", {.signOtherKey = true}, "identity signature"},
    {"unsupported key type", {.identityProtobuf = Bytes{0x08, 0x07, 0x12, 0x01, 0x00}}, "identity key"},
};

TEST(TlsSecurity, ClientRejectsAServerWithABadCertificate) {
  for (const auto& c : kBadCerts) {
    SCOPED_TRACE(c.name);
    RunTest([&]() -> Task<> {
      auto ex = co_await asio::this_coro::executor;
      Peer a, b;
      // The server keeps b's identity and the dialer still expects b.Id(); only the certificate it
      // presents is built from the bad spec.
      auto server = MakeTlsSecurity(ex, b.identity, BuildTestCertificate(b.identity, c.spec));
      auto h = co_await Connect(MakeTlsSecurity(ex, a.identity), server, b.Id());
      CO_ASSERT(!h.client);
      EXPECT_TRUE(h.client.error().Is(kErrBadCertificate)) << h.client.error().Message();
      EXPECT_NE(h.client.error().Message().find(c.why), std::string::npos) << h.client.error().Message();
      EXPECT_FALSE(h.server);
    });
  }
}

TEST(TlsSecurity, ServerRejectsAClientWithABadCertificate) {
  for (const auto& c : kBadCerts) {
    SCOPED_TRACE(c.name);
    RunTest([&]() -> Task<> {
      auto ex = co_await asio::this_coro::executor;
      Peer a, b;
      auto client = MakeTlsSecurity(ex, a.identity, BuildTestCertificate(a.identity, c.spec));
      auto h = co_await Connect(client, MakeTlsSecurity(ex, b.identity), b.Id());
      CO_ASSERT(!h.server);
      EXPECT_TRUE(h.server.error().Is(kErrBadCertificate)) << h.server.error().Message();
      EXPECT_NE(h.server.error().Message().find(c.why), std::string::npos) << h.server.error().Message();
      // TLS 1.3: the client finished before the server judged it; the rejection shows on its first read.
      if (h.client) {
        uint8_t byte = 0;
        auto r = co_await (*h.client)->ReadSome({&byte, 1});
        // Any failure is enough here; the test does not pin down which error the client sees.
        EXPECT_FALSE(r);
      }
    });
  }
}

// A peer that sends something else and hangs up.
Task<Status> SendGarbage(std::shared_ptr<testing::TcpTestConn> raw) {
  CO_TRY(co_await raw->Write(AsBytes(kNotTls)));
  // Closing right after the bytes means a listener waiting for more input sees the stream end
  // instead of hanging.
  raw->Close();
  co_return Status{};
}

// A peer that hangs up after the first bytes it reads.
Task<Status> HangUp(std::shared_ptr<testing::TcpTestConn> raw) {
  Bytes buf(64);
  (void)co_await raw->ReadSome(buf);
  raw->Close();
  co_return Status{};
}

TEST(TlsSecurity, NonTlsPeerEndsTheHandshakeWithAnError) {
  RunTest([]() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    Peer a, b;
    auto conns = co_await TcpPair();
    // Inbound with an empty muxer list; the handshake must end with a protocol violation on the
    // garbage, not block.
    auto in = co_await (MakeTlsSecurity(ex, b.identity)->SecureInbound(conns.second, {}) && SendGarbage(conns.first));
    CO_ASSERT(!std::get<0>(in));
    EXPECT_TRUE(std::get<0>(in).error().Is(kErrProtocolViolation)) << std::get<0>(in).error().Message();

    auto more = co_await TcpPair();
    auto out = co_await (MakeTlsSecurity(ex, a.identity)->SecureOutbound(more.first, b.Id(), {}) && HangUp(more.second));
    // Only failure is required on the dialing side; the error kind is not checked.
    CO_ASSERT(!std::get<0>(out));
  });
}

// A plain OpenSSL endpoint over a test connection, for what our peers seldom do.
class RawTlsClient {
 public:
  // SSL_set_connect_state below makes this the initiating side, and TLS 1.3 is the lowest version
  // it will negotiate.
  RawTlsClient(std::shared_ptr<testing::TcpTestConn> conn, const TlsCertificate& cert) : conn_(std::move(conn)) {
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_3_VERSION);
    UseCertificate(ctx_.get(), cert);
    ssl_.reset(SSL_new(ctx_.get()));
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    // SSL_set_bio hands both BIOs to the SSL object, which frees them; rbio_ and wbio_ stay as
    // borrowed pointers for feeding input and draining output.
    SSL_set_bio(ssl_.get(), rbio_, wbio_);
    SSL_set_connect_state(ssl_.get());
    // ALPN list in the length-prefixed form SSL_set_alpn_protos takes; sizeof - 1 drops the string
    // literal's trailing NUL.
    static const unsigned char alpn[] = "\x06libp2p";
    SSL_set_alpn_protos(ssl_.get(), alpn, sizeof alpn - 1);
  }

  SSL* Ssl() { return ssl_.get(); }

  // Bytes straight onto the wire, past OpenSSL.
  Task<bool> SendRaw(BytesView bytes) { co_return static_cast<bool>(co_await conn_->Write(bytes)); }

  // Runs `step` (an SSL call) until it succeeds, moving records both ways.
  template <class Step>
  Task<bool> Drive(Step step) {
    // Bounded at 100 rounds so a step that keeps wanting input cannot loop forever.
    for (int i = 0; i < 100; ++i) {
      int r = step();
      // Output is flushed after every step, even a failing one, so handshake messages and alerts
      // reach the wire before this side waits for input.
      if (!co_await flush()) co_return false;
      if (r > 0) co_return true;
      // Only WANT_READ leads to another round; any other error ends the drive with false.
      if (SSL_get_error(ssl_.get(), r) != SSL_ERROR_WANT_READ) co_return false;
      Bytes buf(16 * 1024);
      auto n = co_await conn_->ReadSome(buf);
      // An error or a zero-byte read means the peer is gone, so no further progress is possible.
      if (!n || *n == 0) co_return false;
      // Received bytes go into the read BIO, where the next call of step consumes them.
      BIO_write(rbio_, buf.data(), static_cast<int>(*n));
    }
    co_return false;
  }

 private:
  Task<bool> flush() {
    // Sized to everything OpenSSL has queued, so one write sends all of it.
    Bytes out(BIO_ctrl_pending(wbio_));
    if (out.empty()) co_return true;
    BIO_read(wbio_, out.data(), static_cast<int>(out.size()));
    co_return static_cast<bool>(co_await conn_->Write(out));
  }

  std::shared_ptr<testing::TcpTestConn> conn_;
  ossl::SslCtxPtr ctx_;
  ossl::SslPtr ssl_;
  // Owned by ssl_ after SSL_set_bio, as is wbio_.
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
};

// A plain OpenSSL client (`client`'s certificate) handshaken with our listener (`server`'s identity).
struct RawClientAndServer {
  std::unique_ptr<RawTlsClient> client;
  std::shared_ptr<SecureConn> server;
};

// Returns the raw client together with the listener's SecureConn only if both sides finish; the
// listener's own error is passed through unchanged.
Task<Result<RawClientAndServer>> HandshakeWithRawClient(const Peer& client, const Peer& server) {
  auto ex = co_await asio::this_coro::executor;
  auto conns = co_await TcpPair();
  // The certificate is built for client.identity with the default spec, so the listener is
  // expected to accept it.
  auto raw = std::make_unique<RawTlsClient>(conns.first, BuildTestCertificate(client.identity));
  SSL* ssl = raw->Ssl();
  auto security = MakeTlsSecurity(ex, server.identity);
  auto serving = security->SecureInbound(conns.second, YamuxOnly());
  // ssl is captured as a raw pointer; the RawTlsClient that owns it lives in raw until it is
  // returned.
  auto handshaking = raw->Drive([ssl] { return SSL_do_handshake(ssl); });
  auto both = co_await (std::move(serving) && std::move(handshaking));
  if (!std::get<0>(both)) co_return Fail(std::get<0>(both).error());
  if (!std::get<1>(both)) co_return Fail("the plain OpenSSL client's handshake failed");
  co_return RawClientAndServer{std::move(raw), *std::get<0>(both)};
}

// A peer that asks for a key update: our own update reaches it ahead of the data we send next,
// and both directions go on under the new keys.
TEST(TlsSecurity, KeyUpdateRequestedByThePeerIsAnswered) {
  RunTest([]() -> Task<> {
    Peer a, b;
    auto pair = co_await HandshakeWithRawClient(a, b);
    CO_ASSERT(pair);
    RawTlsClient& client = *pair->client;
    SSL* ssl = client.Ssl();
    auto server = pair->server;
    EXPECT_EQ(server->RemotePeer(), a.Id());

    // Three rounds show that updates keep working after the keys have already changed once.
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      // SSL_key_update only queues the request; it goes out with the next record the Drive below
      // writes, ahead of the ping.
      CO_ASSERT(SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) == 1);
      const std::string ping = "ping " + std::to_string(round);
      CO_ASSERT(co_await client.Drive([ssl, &ping] { return SSL_write(ssl, ping.data(), static_cast<int>(ping.size())); }));
      // The listener must take in the update mid-stream and still deliver the ping bytes in order.
      auto got = co_await ReadExactly(server, ping.size());
      CO_ASSERT(got);
      EXPECT_EQ(AsText(*got), ping);
      CO_ASSERT(co_await server->Write(AsBytes("pong")));
      char back[4] = {};
      // This read succeeds only if the pong is under keys the client can decrypt.
      CO_ASSERT(co_await client.Drive([ssl, &back] { return SSL_read(ssl, back, sizeof back); }));
      EXPECT_EQ(std::string_view(back, 4), "pong");
    }
    server->Close();
  });
}

// A record that fails to decrypt ends our reading with an error, and the alert OpenSSL writes while
// reading still reaches the peer, so it learns why the connection ended.
TEST(TlsSecurity, UndecryptableRecordIsAnsweredWithAnAlert) {
  RunTest([]() -> Task<> {
    Peer a, b;
    auto pair = co_await HandshakeWithRawClient(a, b);
    CO_ASSERT(pair);
    RawTlsClient& client = *pair->client;
    SSL* ssl = client.Ssl();
    auto server = pair->server;

    // An application-data record of 32 bytes that no key produced.
    Bytes forged = {0x17, 0x03, 0x03, 0x00, 0x20};
    // Filler bytes make the payload as long as the record header claims, so the listener tries to
    // decrypt a whole record.
    forged.resize(forged.size() + 32, 0xab);
    CO_ASSERT(co_await client.SendRaw(forged));
    // Asking for a single byte is enough to make the listener read and attempt to decrypt the
    // forged record.
    auto got = co_await ReadExactly(server, 1);
    CO_ASSERT(!got);
    EXPECT_TRUE(got.error().Is(kErrProtocolViolation)) << got.error().Message();

    char byte = 0;
    // Clears older errors so ERR_peek_last_error sees only what this read queues.
    ERR_clear_error();
    EXPECT_FALSE(co_await client.Drive([ssl, &byte] { return SSL_read(ssl, &byte, 1); }));
    // The client must have received a bad_record_mac alert from the listener.
    EXPECT_EQ(ERR_GET_REASON(ERR_peek_last_error()), SSL_R_SSLV3_ALERT_BAD_RECORD_MAC);
    server->Close();
  });
}

}  // namespace
}  // namespace larkspan::p2p
