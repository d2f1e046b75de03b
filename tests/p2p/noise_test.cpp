/*
 * Tests the Noise secure channel at three levels: the bare handshake and cipher state, the
 * handshake payload encoding and early muxer choice, and the security transport and framed
 * connection built on them. Lower-level tests drive two NoiseHandshake objects directly and
 * hand-build wire frames with AppendFrame, so the remote end of a NoiseConn is played byte by byte
 * over an in-memory pair. Higher-level tests run SecureOutbound and SecureInbound concurrently
 * through Connect and check identities, the muxer and bulk transfer. Transport tests check that
 * bytes come out whole and in order however frames, arrivals and read buffers are sized.
 */
#include <gtest/gtest.h>

#include <random>

#include "p2p/security/noise/noise_conn.h"
#include "p2p/security/noise/noise_handshake.h"
#include "p2p/security/noise/noise_payload.h"
#include "p2p/security/noise/noise_security.h"
#include "testing/hex.h"
#include "testing/mem_conn.h"
#include "testing/run.h"

namespace larkspan::p2p {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using noise::NoiseHandshake;
using noise::X25519Key;
using testing::MakeMemConnPair;
using testing::RunTest;
using SecureResult = Result<std::shared_ptr<SecureConn>>;

const std::string kYamux = "/yamux/1.0.0";

// Each Identity generates a fresh Ed25519 key, so separate Identities give separate peer IDs for
// the mismatch tests.
struct Identity {
  PrivateKey key = *PrivateKey::GenerateEd25519();
  PeerId Id() const { return PeerId::FromPublicKey(key.Public()); }
};

Bytes Pattern(size_t n) {
  Bytes b(n);
  // The i >> 10 term shifts the sequence every 1024 bytes so it does not repeat every 256: byte 0
  // is 0 while byte 1024 is (13312 + 1) mod 256 = 1, so a chunk delivered at the wrong offset
  // shows up as a mismatch.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + (i >> 10));
  return b;
}

// Runs the pure handshake between two fresh parties, optionally corrupting a message.
struct PureRun {
  NoiseHandshake i{true, *X25519Key::Generate()};
  NoiseHandshake r{false, *X25519Key::Generate()};
};

// A connection after a finished handshake, over one end of an in-memory pair; the test plays the
// remote by hand on the other end with the remote's ciphers.
struct ConnUnderTest {
  std::shared_ptr<noise::NoiseConn> conn;
  std::shared_ptr<testing::MemConn> remote;
  noise::CipherState remoteSend;
  noise::CipherState remoteRecv;
};

// Completes the three-message exchange with empty payloads, initiator first. Split yields each
// side's (send, recv) pair, and the initiator's send matches the responder's recv and vice versa.
// The NoiseConn takes the initiator's pair and the remote keeps the responder's pair, so the test
// can encrypt what the conn decrypts and the reverse.
ConnUnderTest HandshakenConn(size_t capacity) {
  PureRun run;
  EXPECT_TRUE(run.r.ReadMessage(*run.i.WriteMessage({})));
  EXPECT_TRUE(run.i.ReadMessage(*run.r.WriteMessage({})));
  EXPECT_TRUE(run.r.ReadMessage(*run.i.WriteMessage({})));
  auto ours = run.i.Split();
  auto theirs = run.r.Split();
  auto pair = MakeMemConnPair(capacity);
  auto conn = std::make_shared<noise::NoiseConn>(pair.first, std::move(ours.first), std::move(ours.second),
                                                 noise::NoiseConnInfo{});
  return {conn, pair.second, std::move(theirs.first), std::move(theirs.second)};
}

// Appends one transport frame carrying `plain`, as the remote would send it.
void AppendFrame(Bytes& wire, noise::CipherState& send, BytesView plain) {
  // The ciphertext is the plaintext plus a 16-byte tag: "hello" becomes a 21-byte body.
  Bytes ct(plain.size() + 16);
  ASSERT_TRUE(send.EncryptWithAd({}, plain, ct.data()));
  // Two-byte big-endian length counting the ciphertext only: 21 bytes gives 00 15.
  wire.push_back(static_cast<uint8_t>(ct.size() >> 8));
  wire.push_back(static_cast<uint8_t>(ct.size()));
  wire.insert(wire.end(), ct.begin(), ct.end());
}

TEST(NoiseHandshake, BothSidesAgreeOnKeysAndHash) {
  PureRun run;
  auto m1 = run.i.WriteMessage({});
  ASSERT_TRUE(m1);
  EXPECT_EQ(m1->size(), 32u);
  ASSERT_TRUE(run.r.ReadMessage(*m1));
  auto m2 = run.r.WriteMessage(AsBytes("responder payload"));
  ASSERT_TRUE(m2);
  // 32-byte ephemeral key, 48-byte encrypted static key (32 plus a 16-byte tag), then the 17-byte
  // payload plus its 16-byte tag.
  EXPECT_EQ(m2->size(), 32u + 48u + 17u + 16u);
  auto p2 = run.i.ReadMessage(*m2);
  ASSERT_TRUE(p2);
  EXPECT_EQ(AsText(*p2), "responder payload");
  auto m3 = run.i.WriteMessage(AsBytes("initiator payload"));
  ASSERT_TRUE(m3);
  auto p3 = run.r.ReadMessage(*m3);
  ASSERT_TRUE(p3);
  EXPECT_EQ(AsText(*p3), "initiator payload");
  EXPECT_TRUE(run.i.Done() && run.r.Done());
  EXPECT_EQ(run.i.HandshakeHash(), run.r.HandshakeHash());
  auto [iSend, iRecv] = run.i.Split();
  auto [rSend, rRecv] = run.r.Split();
  Bytes msg = Pattern(100), ct(116), back(100);
  ASSERT_TRUE(iSend.EncryptWithAd({}, msg, ct.data()));
  ASSERT_TRUE(rRecv.DecryptWithAd({}, ct, back.data()));
  EXPECT_EQ(back, msg);
  ASSERT_TRUE(rSend.EncryptWithAd({}, msg, ct.data()));
  ASSERT_TRUE(iRecv.DecryptWithAd({}, ct, back.data()));
  EXPECT_EQ(back, msg);
}

TEST(NoiseHandshake, RejectsTamperedAndShortMessages) {
  struct Case {
    const char* name;
    int message;  // 2 or 3
    size_t flipAt;  // SIZE_MAX: truncate instead
  };
  // Offsets follow the layouts: in message 2, byte 3 is in the ephemeral key (0-31), byte 40 in
  // the encrypted static key (32-79) and byte 90 in the payload; in message 3, byte 5 is in the
  // encrypted static key (0-47) and byte 60 in the payload. Truncating to 40 bytes cuts either
  // message inside its static key.
  const Case cases[] = {
      {"message 2 ephemeral", 2, 3},   {"message 2 static key", 2, 40}, {"message 2 payload", 2, 90},
      {"message 3 static key", 3, 5},  {"message 3 payload", 3, 60},    {"message 2 truncated", 2, SIZE_MAX},
      {"message 3 truncated", 3, SIZE_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PureRun run;
    ASSERT_TRUE(run.r.ReadMessage(*run.i.WriteMessage({})));
    Bytes m2 = *run.r.WriteMessage(AsBytes("payload two"));
    // Takes the message by value so m2 stays intact for the message-3 cases, which first need an
    // undamaged message 2.
    auto corrupt = [&](Bytes m) {
      if (c.flipAt == SIZE_MAX) m.resize(40);
      else m[c.flipAt] ^= 0x01;
      return m;
    };
    if (c.message == 2) {
      auto r = run.i.ReadMessage(corrupt(m2));
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(kErrProtocolViolation));
      continue;
    }
    ASSERT_TRUE(run.i.ReadMessage(m2));
    Bytes m3 = *run.i.WriteMessage(AsBytes("payload three"));
    auto r = run.r.ReadMessage(corrupt(m3));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kErrProtocolViolation));
  }
}

TEST(NoiseCipher, NonceNeverWraps) {
  noise::CipherState cs;
  cs.InitializeKey(noise::Key32{});
  // Starting two below the top, one encryption succeeds and moves the nonce to UINT64_MAX; the
  // next must be refused rather than wrap to zero.
  cs.SetNonceForTest(UINT64_MAX - 1);
  Bytes out(16);
  EXPECT_TRUE(cs.EncryptWithAd({}, {}, out.data()));
  EXPECT_FALSE(cs.EncryptWithAd({}, {}, out.data()));
}

TEST(NoisePayload, EncodesGoLayoutAndChoosesEarlyMuxer) {
  noise::HandshakePayload p;
  p.identityKey = Bytes(36, 0x11);
  p.identitySig = Bytes(64, 0x22);
  p.streamMuxers = {kYamux};
  // With a 36-byte key and a 64-byte signature, the key occupies bytes 2-37, the signature field
  // header sits at 38, and the signature ends at 40 + 64 = 104, where the muxer field begins.
  Bytes enc = noise::EncodePayload(p);
  // 0a 24 <key> 12 40 <sig> 22 0e 12 0c "/yamux/1.0.0"
  EXPECT_EQ(testing::ToHex(BytesView(enc).subspan(0, 2)), "0a24");
  EXPECT_EQ(testing::ToHex(BytesView(enc).subspan(38, 2)), "1240");
  EXPECT_EQ(testing::ToHex(BytesView(enc).subspan(104, 4)), "220e120c");
  auto back = noise::DecodePayload(enc);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->identityKey, p.identityKey);
  EXPECT_EQ(back->identitySig, p.identitySig);
  EXPECT_EQ(back->streamMuxers, p.streamMuxers);

  struct Case {
    std::vector<std::string> initiator, responder;
    std::string want;
  };
  // A shared entry is chosen; with both listed in opposite orders the initiator's first choice
  // wins; no overlap, an empty list on either side, or a 101-entry responder list gives an empty
  // string.
  const Case cases[] = {
      {{kYamux}, {kYamux}, kYamux},
      {{"/mplex/6.7.0", kYamux}, {kYamux, "/mplex/6.7.0"}, "/mplex/6.7.0"},
      {{"/mplex/6.7.0"}, {kYamux}, ""},
      {{}, {kYamux}, ""},
      {{kYamux}, {}, ""},
      {{kYamux}, std::vector<std::string>(101, kYamux), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(noise::SelectEarlyMuxer(c.initiator, c.responder), c.want);
}

std::vector<std::string> YamuxOnly() { return {kYamux}; }

// A full handshake between the two security transports over an in-memory pair.
Task<std::pair<SecureResult, SecureResult>> Connect(const Identity& dialer, const Identity& listener, PeerId expected,
                                                    std::vector<std::string> dialerMuxers = YamuxOnly(),
                                                    std::vector<std::string> listenerMuxers = YamuxOnly()) {
  auto ex = co_await asio::this_coro::executor;
  auto [a, b] = MakeMemConnPair();
  auto out = MakeNoiseSecurity(ex, dialer.key);
  auto in = MakeNoiseSecurity(ex, listener.key);
  // The && operator runs both handshakes concurrently and yields both results, so a failure on one
  // side still reports what the other side saw.
  auto [o, i] = co_await (out->SecureOutbound(a, expected, dialerMuxers) && in->SecureInbound(b, listenerMuxers));
  co_return std::pair{std::move(o), std::move(i)};
}

TEST(NoiseSecurity, AuthenticatesBothSidesAndNegotiatesTheMuxer) {
  RunTest([&]() -> Task<> {
    Identity alice, bob;
    std::vector<std::string> mine, theirs;
    mine.emplace_back("/other");
    mine.push_back(kYamux);
    theirs.push_back(kYamux);
    // Alice's first preference is unknown to Bob, so both sides must settle on yamux, the only
    // shared entry.
    auto [out, in] = co_await Connect(alice, bob, bob.Id(), mine, theirs);
    CO_ASSERT(out);
    CO_ASSERT(in);
    EXPECT_EQ((*out)->RemotePeer(), bob.Id());
    EXPECT_EQ((*out)->LocalPeer(), alice.Id());
    EXPECT_EQ((*in)->RemotePeer(), alice.Id());
    EXPECT_TRUE((*in)->RemotePublicKey() == alice.key.Public());
    EXPECT_EQ((*out)->EarlyMuxer(), kYamux);
    EXPECT_EQ((*in)->EarlyMuxer(), kYamux);
    EXPECT_EQ((*out)->SecurityProtocol(), "/noise");

    // Transfers larger than a frame, both ways at once.
    const Bytes big = Pattern(1 << 20);
    auto send = [](std::shared_ptr<SecureConn> c, Bytes d) -> Task<Status> {
      CO_TRY(co_await c->Write(d));
      co_return co_await c->CloseWrite();
    };
    auto recv = [](std::shared_ptr<SecureConn> c, size_t n) -> Task<Result<Bytes>> {
      Bytes got(n);
      CO_TRY(co_await ReadFull(*c, got));
      Bytes one(1);
      auto end = co_await c->ReadSome(one);
      // Exactly n bytes must arrive, and the next read must report EOF from CloseWrite; extra data
      // or any other error fails the check.
      if (end || !end.error().Is(kErrEOF)) co_return Fail("no EOF after the data");
      co_return got;
    };
    // All four run at once, so each side writes its 1 MiB while its peer is also writing, across
    // many frames in both directions.
    auto [s1, r1, s2, r2] = co_await (send(*out, big) && recv(*in, big.size()) && send(*in, big) &&
                                      recv(*out, big.size()));
    EXPECT_TRUE(s1 && s2);
    CO_ASSERT(r1 && r2);
    EXPECT_TRUE(*r1 == big);
    EXPECT_TRUE(*r2 == big);
  });
}

TEST(NoiseSecurity, NoCommonMuxerFallsBackToNegotiation) {
  RunTest([&]() -> Task<> {
    Identity alice, bob;
    std::vector<std::string> mine, theirs;
    mine.emplace_back("/mplex/6.7.0");
    theirs.push_back(kYamux);
    auto [out, in] = co_await Connect(alice, bob, bob.Id(), mine, theirs);
    CO_ASSERT(out && in);
    EXPECT_EQ((*out)->EarlyMuxer(), "");
    EXPECT_EQ((*in)->EarlyMuxer(), "");
  });
}

TEST(NoiseSecurity, WrongPeerIsRejected) {
  RunTest([&]() -> Task<> {
    Identity alice, bob, carol;
    // Alice expects Carol's ID but reaches Bob, so the dialer fails with a peer ID mismatch and
    // the listener's handshake fails as well.
    auto [out, in] = co_await Connect(alice, bob, carol.Id());
    CO_ASSERT(!out);
    EXPECT_TRUE(out.error().Is(kErrPeerIdMismatch)) << out.error().Message();
    EXPECT_FALSE(in);
  });
}

// A responder that signs a different static key than the one it uses.
TEST(NoiseSecurity, BadStaticKeySignatureIsRejected) {
  RunTest([&]() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    Identity alice, bob;
    auto [a, b] = MakeMemConnPair();
    // Plays the responder by hand: reads the length-prefixed first message, then replies with a
    // second message whose payload carries Bob's real identity key but signs an unrelated X25519
    // key instead of the one hs actually uses.
    auto fake = [](std::shared_ptr<testing::MemConn> conn, Identity id) -> Task<Status> {
      NoiseHandshake hs(false, *X25519Key::Generate());
      uint8_t len[2];
      CO_TRY(co_await ReadFull(*conn, len));
      Bytes m1(size_t{len[0]} << 8 | len[1]);
      CO_TRY(co_await ReadFull(*conn, m1));
      CO_TRY(hs.ReadMessage(m1));
      noise::HandshakePayload p;
      p.identityKey = id.key.Public().Marshal();
      auto other = *X25519Key::Generate();
      p.identitySig = id.key.Sign(noise::StaticKeySignedMessage(other.Public()));
      CO_TRY_ASSIGN(Bytes m2, hs.WriteMessage(noise::EncodePayload(p)));
      Bytes frame(2);
      frame[0] = static_cast<uint8_t>(m2.size() >> 8);
      frame[1] = static_cast<uint8_t>(m2.size());
      frame.insert(frame.end(), m2.begin(), m2.end());
      co_return co_await conn->Write(frame);
    };
    std::vector<std::string> none;
    // The fake's own status is ignored; only the dialer's verdict is checked.
    auto [out, unused] = co_await (MakeNoiseSecurity(ex, alice.key)->SecureOutbound(a, bob.Id(), none) && fake(b, bob));
    CO_ASSERT(!out);
    EXPECT_TRUE(out.error().Is(kErrProtocolViolation)) << out.error().Message();
  });
}

// The transport framing, seen from the wire: frames stay within 65535 bytes, a truncated frame is
// an error rather than a clean end, and a flipped bit fails authentication.
TEST(NoiseConn, FramesOnTheWire) {
  RunTest([&]() -> Task<> {
    auto t = HandshakenConn(1 << 20);
    auto& conn = t.conn;
    auto& b = t.remote;
    // 200000 bytes do not fit in one frame, so Write must split them, and each length prefix must
    // stay within kMaxNoiseFrame.
    const Bytes data = Pattern(200'000);
    CO_ASSERT(co_await conn->Write(data));
    Bytes got;
    while (got.size() < data.size()) {
      uint8_t len[2];
      CO_ASSERT(co_await ReadFull(*b, len));
      size_t n = size_t{len[0]} << 8 | len[1];
      EXPECT_LE(n, kMaxNoiseFrame);
      Bytes frame(n);
      CO_ASSERT(co_await ReadFull(*b, frame));
      // Decrypts in place; the last 16 bytes of each frame are the tag and are dropped before
      // appending.
      CO_ASSERT(t.remoteRecv.DecryptWithAd({}, frame, frame.data()));
      got.insert(got.end(), frame.begin(), frame.end() - 16);
    }
    EXPECT_TRUE(got == data);

    // A good frame, then a frame with a flipped bit.
    Bytes wire;
    AppendFrame(wire, t.remoteSend, AsBytes("hello"));
    size_t second = wire.size();
    AppendFrame(wire, t.remoteSend, AsBytes("hello"));
    // Skips the second frame's two-byte prefix and flips the top bit of its third ciphertext byte.
    wire[second + 2 + 2] ^= 0x80;
    CO_ASSERT(co_await b->Write(wire));
    Bytes buf(100);
    // The intact first frame must still be delivered before the damaged one is reported.
    auto r1 = co_await conn->ReadSome(buf);
    CO_ASSERT(r1);
    EXPECT_EQ(AsText(BytesView(buf).first(*r1)), "hello");
    auto r2 = co_await conn->ReadSome(buf);
    CO_ASSERT(!r2);
    EXPECT_TRUE(r2.error().Is(kErrProtocolViolation));
  });

  RunTest([&]() -> Task<> {
    auto t = HandshakenConn(64 * 1024);
    auto& conn = t.conn;
    auto& b = t.remote;
    // Half a frame, then the end of the connection.
    Bytes partial(5, 1);
    // The prefix 01 01 announces 257 bytes, but only three follow before the write side closes.
    CO_ASSERT(co_await b->Write(partial));
    CO_ASSERT(co_await b->CloseWrite());
    Bytes buf(10);
    auto r = co_await conn->ReadSome(buf);
    CO_ASSERT(!r);
    EXPECT_FALSE(r.error().Is(kErrEOF));
    EXPECT_TRUE(r.error().Is(kErrProtocolViolation)) << r.error().Message();
  });
}

// Frames of every size reach readers with buffers of every size whole and in order: several
// frames decrypted into one large buffer, one frame served piecewise to a small one, empty
// frames skipped.
TEST(NoiseConn, ReadersOfAnyBufferSizeGetTheStream) {
  // One byte, a middle size, exactly one frame's plaintext, one byte past it, and more than the
  // whole 200000-byte stream.
  for (size_t bufSize : {size_t{1}, size_t{1000}, kMaxNoisePlaintext, kMaxNoisePlaintext + 1, size_t{300'000}}) {
    SCOPED_TRACE(bufSize);
    RunTest([&]() -> Task<> {
      auto t = HandshakenConn(1 << 20);
      auto& reader = t.conn;
      auto& b = t.remote;
      const Bytes data = Pattern(200'000);
      Bytes wire;
      size_t at = 0;
      // Two empty frames, full-size frames and odd remainders; the final 200000 is clamped to
      // whatever remains, so the frames total exactly data.size().
      for (size_t n : {size_t{0}, size_t{5}, kMaxNoisePlaintext, size_t{0}, size_t{70'000} - kMaxNoisePlaintext,
                       size_t{1}, kMaxNoisePlaintext, size_t{200'000}}) {
        n = std::min(n, data.size() - at);
        AppendFrame(wire, t.remoteSend, BytesView(data).subspan(at, n));
        at += n;
      }
      CO_ASSERT(at == data.size());
      CO_ASSERT(co_await b->Write(wire));
      CO_ASSERT(co_await b->CloseWrite());

      Bytes got, buf(bufSize);
      for (;;) {
        auto r = co_await reader->ReadSome(buf);
        if (!r) {
          EXPECT_TRUE(r.error().Is(kErrEOF)) << r.error().Message();
          break;
        }
        // A successful read is never empty, so empty frames must be skipped rather than surfaced
        // as zero-byte reads.
        CO_ASSERT(*r > 0 && *r <= bufSize);
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*r));
      }
      EXPECT_TRUE(got == data) << got.size();
    });
  }
}

// Random frame sizes, arriving in random pieces, read through random buffer sizes: the bytes come
// out as they went in.
TEST(NoiseConn, RandomFramingArrivalAndReadSizes) {
  std::mt19937 rng(7);
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    RunTest([&]() -> Task<> {
      auto pick = [&](size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(rng); };
      auto t = HandshakenConn(pick(1, 300'000));
      auto& reader = t.conn;
      auto& b = t.remote;

      Bytes data, wire;
      for (int frames = static_cast<int>(pick(1, 12)); frames > 0; --frames) {
        // One frame in four is tiny (0 to 16 bytes, empty included); the rest range up to a full
        // frame.
        size_t n = pick(0, 3) == 0 ? pick(0, 16) : pick(0, kMaxNoisePlaintext);
        Bytes plain = Pattern(n);
        // Offsets each frame's pattern by the bytes already emitted, so frames differ from one
        // another and a dropped or reordered frame is caught.
        for (auto& byte : plain) byte = static_cast<uint8_t>(byte + data.size());
        AppendFrame(wire, t.remoteSend, plain);
        data.insert(data.end(), plain.begin(), plain.end());
      }
      std::vector<size_t> pieces, readSizes;
      // Cuts the wire into arrival pieces of 1 to 100000 bytes, the last trimmed so they sum to
      // wire.size(); emplace_back returns the stored piece, which is subtracted from left.
      for (size_t left = wire.size(); left > 0;) left -= pieces.emplace_back(std::min(left, pick(1, 100'000)));
      for (int i = 0; i < 64; ++i) readSizes.push_back(pick(0, 3) == 0 ? pick(1, 20) : pick(1, 200'000));

      auto write = [&]() -> Task<Status> {
        size_t at = 0;
        for (size_t n : pieces) {
          CO_TRY(co_await b->Write(BytesView(wire).subspan(at, n)));
          at += n;
        }
        co_return co_await b->CloseWrite();
      };
      auto read = [&]() -> Task<Result<Bytes>> {
        Bytes got;
        for (size_t i = 0;; ++i) {
          Bytes buf(readSizes[i % readSizes.size()]);
          auto r = co_await reader->ReadSome(buf);
          // EOF ends the read with everything gathered; any other error is returned by CO_TRY and
          // fails the assertion below.
          if (!r && r.error().Is(kErrEOF)) co_return got;
          CO_TRY(r);
          got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*r));
        }
      };
      auto writing = write();
      auto reading = read();
      auto both = co_await (std::move(writing) && std::move(reading));
      CO_ASSERT(std::get<0>(both));
      CO_ASSERT(std::get<1>(both));
      EXPECT_TRUE(*std::get<1>(both) == data) << std::get<1>(both)->size() << " of " << data.size();
    });
  }
}

}  // namespace
}  // namespace larkspan::p2p
