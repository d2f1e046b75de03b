/*
 * Tests yamux sessions over in-memory and TCP connections: malformed and stray frames, remote
 * go-away, per-stream flow control, the accept backlog, deadlines, keep-alive and bulk transfer.
 * Some tests face the session with RawPeer, which writes and reads raw frames as the dialing side,
 * so the session under test listens. Others pair two sessions built by one muxer. Internal reaches
 * a stream's yamux view so tests can check how many received bytes it holds.
 */
#include <gtest/gtest.h>

#include "p2p/muxer/yamux/yamux_frame.h"
#include "p2p/muxer/yamux/yamux_muxer.h"
#include "p2p/muxer/yamux/yamux_stream.h"
#include "testing/mem_conn.h"
#include "testing/run.h"
#include "testing/tcp_conn.h"

namespace larkspan::p2p::yamux {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::MakeMemConnPair;
using testing::MemConn;
using testing::RunTest;
using testing::Sleep;

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  // b[0] equals seed, which the bulk test uses to tell streams apart; the i >> 16 term shifts each
  // 64 KiB block, so a block delivered in the wrong place would not match.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 16));
  return b;
}

// `payload` filler bytes follow the header; length is passed separately, so it can differ from the
// payload for frames where the length is not a size.
Bytes Frame(FrameType type, uint16_t flags, uint32_t id, uint32_t length, size_t payload = 0) {
  Bytes b;
  AppendHeader(b, {type, flags, id, length});
  b.resize(b.size() + payload, 0xab);
  return b;
}

// The remote end of a session, speaking raw frames.
struct RawPeer {
  std::shared_ptr<MemConn> conn;

  Task<Status> Send(Bytes frame) { co_return co_await conn->Write(frame); }

  // The next frame (Data payloads are read and dropped).
  Task<Result<FrameHeader>> Next() {
    // Data payloads must be consumed so the next read starts on a header boundary.
    Bytes hdr(kHeaderSize);
    CO_TRY(co_await ReadFull(*conn, hdr));
    CO_TRY_ASSIGN(FrameHeader h, DecodeHeader(hdr));
    if (h.type == FrameType::Data && h.length > 0) {
      Bytes payload(h.length);
      CO_TRY(co_await ReadFull(*conn, payload));
    }
    co_return h;
  }

  Task<Result<FrameHeader>> NextOf(FrameType type, uint16_t flags) {
    for (;;) {
      CO_TRY_ASSIGN(FrameHeader h, co_await Next());
      // A frame matches when it has every flag asked for, so flags 0 matches any frame of that
      // type.
      if (h.type == type && (h.flags & flags) == flags) co_return h;
    }
  }
};

struct RawSetup {
  RawPeer peer;
  std::shared_ptr<Connection> session;  // the listener side
};

RawSetup WithRawPeer(asio::any_io_executor ex, YamuxConfig config = {}) {
  auto [a, b] = MakeMemConnPair();
  // true marks the session as the listener, so the raw peer dials and must use odd stream IDs.
  return {RawPeer{a}, MakeYamuxMuxer(ex, config)->NewConnection(b, true)};
}

std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>> SessionPair(asio::any_io_executor ex,
                                                                                YamuxConfig config = {}) {
  auto [a, b] = MakeMemConnPair();
  auto mux = MakeYamuxMuxer(ex, config);
  // Both sessions come from one muxer and share its config; a dials and b listens.
  return {mux->NewConnection(a, false), mux->NewConnection(b, true)};
}

// Throws std::bad_cast if the stream is not a YamuxStream.
YamuxStream& Internal(const std::shared_ptr<Stream>& s) { return dynamic_cast<YamuxStream&>(*s); }

struct MalformedCase {
  const char* name;
  std::vector<Bytes> frames;
  bool fatal;
};

TEST(YamuxSession, HandlesMalformedAndStrayFrames) {
  // Fatal cases must make the session send GoAway with the protocol-error code and close; the rest
  // must leave it answering pings. The window cases assume a 256 KiB default receive window:
  // exactly that much is accepted, one byte more is not. Frames for unknown streams still carry
  // their payloads so framing stays aligned.
  const MalformedCase cases[] = {
      {"version 1", {{0x01, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}}, true},
      {"type 4", {{0x00, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}}, true},
      {"SYN with the listener's parity", {Frame(FrameType::WindowUpdate, kFlagSyn, 2, 0)}, true},
      {"duplicate SYN",
       {Frame(FrameType::WindowUpdate, kFlagSyn, 1, 0), Frame(FrameType::WindowUpdate, kFlagSyn, 1, 0)},
       true},
      {"data beyond the window",
       {Frame(FrameType::WindowUpdate, kFlagSyn, 1, 0), Frame(FrameType::Data, 0, 1, 256 * 1024 + 1)},
       true},
      {"data in the SYN beyond the window", {Frame(FrameType::Data, kFlagSyn, 3, 300 * 1024)}, true},
      {"data on stream 0", {Frame(FrameType::Data, 0, 0, 4, 4)}, true},
      {"data for an unknown stream", {Frame(FrameType::Data, 0, 5, 10, 10)}, false},
      {"window update for an unknown stream", {Frame(FrameType::WindowUpdate, 0, 7, 1000)}, false},
      {"FIN and RST for unknown streams",
       {Frame(FrameType::WindowUpdate, kFlagFin, 9, 0), Frame(FrameType::Data, kFlagRst, 11, 0)},
       false},
      {"data inside the window", {Frame(FrameType::Data, kFlagSyn, 1, 256 * 1024, 256 * 1024)}, false},
      {"go away", {Frame(FrameType::GoAway, 0, 0, kGoAwayNormal)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunTest([&]() -> Task<> {
      auto [peer, session] = WithRawPeer(co_await asio::this_coro::executor);
      for (const auto& f : c.frames) CO_ASSERT(co_await peer.Send(f));
      if (c.fatal) {
        // Any GoAway counts, whatever its flags; the 2 s timeout keeps a missing one from hanging
        // the test.
        auto goAway = co_await WithTimeout(peer.NextOf(FrameType::GoAway, 0), 2s);
        CO_ASSERT(goAway);
        EXPECT_EQ(goAway->length, kGoAwayProtocolError);
        EXPECT_TRUE(session->IsClosed());
      } else {
        // Still alive: a ping gets its answer.
        CO_ASSERT(co_await peer.Send(Frame(FrameType::Ping, kFlagSyn, 0, 77)));
        for (;;) {
          auto pong = co_await WithTimeout(peer.NextOf(FrameType::Ping, kFlagAck), 2s);
          CO_ASSERT(pong);
          // The ACK echoes the ping's length, so 77 picks out the answer to this ping from any
          // other ping reply.
          if (pong->length == 77) break;
        }
        EXPECT_FALSE(session->IsClosed());
      }
      session->Close();
    });
  }
}

TEST(YamuxSession, RemoteGoAwayStopsNewStreams) {
  RunTest([&]() -> Task<> {
    auto [peer, session] = WithRawPeer(co_await asio::this_coro::executor);
    // The ping round trip shows the session has already read the GoAway before OpenStream is
    // tried.
    CO_ASSERT(co_await peer.Send(Frame(FrameType::GoAway, 0, 0, kGoAwayNormal)));
    CO_ASSERT(co_await peer.Send(Frame(FrameType::Ping, kFlagSyn, 0, 5)));
    CO_ASSERT(co_await peer.NextOf(FrameType::Ping, kFlagAck));
    auto s = co_await session->OpenStream();
    CO_ASSERT(!s);
    EXPECT_TRUE(s.error().Is(kErrClosed));
    session->Close();
  });
}

TEST(YamuxSession, SlowReaderHoldsOnlyItsWindowAndBlocksNoOtherStream) {
  RunTest([&]() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto [client, server] = SessionPair(ex);
    const Bytes big = Pattern(4 << 20, 3);
    auto slowOut = co_await client->OpenStream();
    CO_ASSERT(slowOut);
    bool writerDone = false;
    asio::co_spawn(
        ex,
        [&, s = *slowOut]() -> Task<> {
          EXPECT_TRUE(co_await s->Write(big));
          EXPECT_TRUE(co_await s->CloseWrite());
          writerDone = true;
        },
        asio::detached);
    auto slowIn = co_await server->AcceptStream();
    CO_ASSERT(slowIn);
    // Gives the writer time to fill the window; 4 MiB is far more than one window, so it must
    // still be blocked.
    co_await Sleep(100ms);
    EXPECT_FALSE(writerDone);
    // The receiver holds at most one window of unread data for the stream, and some data has
    // arrived.
    EXPECT_LE(Internal(*slowIn).Buffered(), YamuxConfig::kDefaultWindow);
    EXPECT_GT(Internal(*slowIn).Buffered(), 0u);

    // Another stream flows while the first one's buffer is full.
    auto fastOut = co_await client->OpenStream();
    CO_ASSERT(fastOut);
    CO_ASSERT(co_await (*fastOut)->Write(AsBytes("ping")));
    auto fastIn = co_await WithTimeout(server->AcceptStream(), 2s);
    CO_ASSERT(fastIn);
    Bytes four(4);
    CO_ASSERT(co_await WithTimeout(ReadFull(**fastIn, four), 2s));
    EXPECT_EQ(AsText(four), "ping");

    // Draining the slow stream delivers everything, in order.
    Bytes got(big.size());
    // Reading frees window, which lets the blocked writer finish and close; EOF follows the last
    // byte.
    CO_ASSERT(co_await ReadFull(**slowIn, got));
    EXPECT_TRUE(got == big);
    Bytes one(1);
    auto eof = co_await (*slowIn)->ReadSome(one);
    CO_ASSERT(!eof);
    EXPECT_TRUE(eof.error().Is(kErrEOF));
    EXPECT_TRUE(writerDone);
    client->Close();
    server->Close();
  });
}

TEST(YamuxSession, LargerInitialWindowIsAnnouncedBeforeUse) {
  YamuxConfig config;
  config.initialWindow = 1 << 20;
  RunTest([&]() -> Task<> {
    auto [client, server] = SessionPair(co_await asio::this_coro::executor, config);
    auto out = co_await client->OpenStream();
    CO_ASSERT(out);
    auto in = co_await server->AcceptStream();
    CO_ASSERT(in);
    // Each side may now send a whole MiB before the other reads anything.
    const Bytes data = Pattern(1 << 20, 9);
    // Both writes finish with no reads at all, which needs each side to have announced the 1 MiB
    // window before its peer's data arrived.
    CO_ASSERT(co_await WithTimeout((*out)->Write(data), 2s));
    CO_ASSERT(co_await WithTimeout((*in)->Write(data), 2s));
    auto until = Clock::now() + 2s;
    // Polls until both sides have buffered the whole MiB, or 2 s pass.
    while ((Internal(*in).Buffered() < data.size() || Internal(*out).Buffered() < data.size()) && Clock::now() < until)
      co_await Sleep(5ms);
    EXPECT_EQ(Internal(*in).Buffered(), data.size());
    EXPECT_EQ(Internal(*out).Buffered(), data.size());
    EXPECT_FALSE(client->IsClosed());
    EXPECT_FALSE(server->IsClosed());
    client->Close();
    server->Close();
  });
}

TEST(YamuxSession, BacklogOverflowResetsNewStreams) {
  YamuxConfig config;
  config.acceptBacklog = 4;
  RunTest([&]() -> Task<> {
    auto [client, server] = SessionPair(co_await asio::this_coro::executor, config);
    std::vector<std::shared_ptr<Stream>> outs;
    // Six streams against a backlog of four with nothing accepted yet; each writes a byte so its
    // open reaches the server.
    for (int i = 0; i < 6; ++i) {
      auto s = co_await client->OpenStream();
      CO_ASSERT(s);
      CO_ASSERT(co_await (*s)->Write(AsBytes("x")));
      outs.push_back(*s);
    }
    // Lets all six opens arrive before any accept, so the last two find the backlog full.
    co_await Sleep(50ms);
    Bytes one(1);
    for (int i = 0; i < 4; ++i) {
      auto in = co_await server->AcceptStream();
      CO_ASSERT(in);
      EXPECT_TRUE(co_await ReadFull(**in, one));
    }
    // The two overflow streams were reset by the server; their reads end with kErrStreamReset
    // while the session stays up.
    for (int i = 4; i < 6; ++i) {
      auto r = co_await WithTimeout(outs[static_cast<size_t>(i)]->ReadSome(one), 2s);
      CO_ASSERT(!r);
      EXPECT_TRUE(r.error().Is(kErrStreamReset)) << r.error().Message();
    }
    EXPECT_FALSE(server->IsClosed());
    client->Close();
    server->Close();
  });
}

TEST(YamuxSession, WriteDeadlineEndsAWriteBlockedByTheWindow) {
  RunTest([&]() -> Task<> {
    auto [client, server] = SessionPair(co_await asio::this_coro::executor);
    auto out = co_await client->OpenStream();
    CO_ASSERT(out);
    (*out)->SetWriteDeadline(Clock::now() + 100ms);
    // The server never reads and 1 MiB exceeds the default window, so the write blocks until the
    // 100 ms deadline fails it.
    auto w = co_await (*out)->Write(Pattern(1 << 20, 1));
    CO_ASSERT(!w);
    EXPECT_TRUE(w.error().Is(kErrTimeout)) << w.error().Message();
    // A deadline already past fails a blocked read at once.
    (*out)->SetReadDeadline(Clock::now() - 1s);
    Bytes one(1);
    auto r = co_await (*out)->ReadSome(one);
    CO_ASSERT(!r);
    EXPECT_TRUE(r.error().Is(kErrTimeout));
    client->Close();
    server->Close();
  });
}

TEST(YamuxSession, KeepAliveEndsASilentSession) {
  YamuxConfig config;
  config.keepAliveInterval = 50ms;
  config.pingTimeout = 100ms;
  RunTest([&]() -> Task<> {
    auto [peer, session] = WithRawPeer(co_await asio::this_coro::executor, config);
    // The peer reads our pings but never answers.
    auto ping = co_await WithTimeout(peer.NextOf(FrameType::Ping, kFlagSyn), 1s);
    CO_ASSERT(ping);
    auto start = Clock::now();
    while (!session->IsClosed() && Clock::now() - start < 2s) co_await Sleep(10ms);
    EXPECT_TRUE(session->IsClosed());
    session->Close();
  });
}

TEST(YamuxSession, KeepAliveKeepsAnAnsweringSession) {
  YamuxConfig config;
  config.keepAliveInterval = 30ms;
  config.pingTimeout = 100ms;
  RunTest([&]() -> Task<> {
    auto [client, server] = SessionPair(co_await asio::this_coro::executor, config);
    // 400 ms spans many 30 ms keep-alive rounds; each session answers the other's pings, so
    // neither closes.
    co_await Sleep(400ms);
    EXPECT_FALSE(client->IsClosed());
    EXPECT_FALSE(server->IsClosed());
    client->Close();
    server->Close();
  });
}

TEST(YamuxSession, ClosedStreamDiscardsLateDataAndLetsTheWriterFinish) {
  RunTest([&]() -> Task<> {
    auto [client, server] = SessionPair(co_await asio::this_coro::executor);
    auto out = co_await client->OpenStream();
    CO_ASSERT(out);
    CO_ASSERT(co_await (*out)->Write(AsBytes("request")));
    auto in = co_await server->AcceptStream();
    CO_ASSERT(in);
    (*out)->Close();
    // The answer is larger than a window; it must still be written in full.
    CO_ASSERT(co_await WithTimeout((*in)->Write(Pattern(1 << 20, 2)), 2s));
    CO_ASSERT(co_await (*in)->CloseWrite());
    // The closed stream has kept none of the late data.
    EXPECT_EQ(Internal(*out).Buffered(), 0u);
    client->Close();
    server->Close();
  });
}

TEST(YamuxSession, BulkTransferOverTcp) {
  RunTest([&]() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = co_await testing::MakeTcpConnPair();
    auto mux = MakeYamuxMuxer(ex);
    auto client = mux->NewConnection(a, false);
    auto server = mux->NewConnection(b, true);
    constexpr int kStreams = 4;
    const size_t kSize = 16 << 20;
    // verified counts streams whose bytes matched; finished counts every reader, so a mismatch
    // still ends the wait below.
    int verified = 0, finished = 0;
    Notifier done;
    for (int i = 0; i < kStreams; ++i) {
      asio::co_spawn(
          ex,
          [&, i]() -> Task<> {
            // Four streams of 16 MiB each run at once over one TCP session, each with its own
            // seed.
            auto s = co_await client->OpenStream();
            EXPECT_TRUE(s);
            if (!s) co_return;
            EXPECT_TRUE(co_await (*s)->Write(Pattern(kSize, static_cast<uint8_t>(i))));
            EXPECT_TRUE(co_await (*s)->CloseWrite());
          },
          asio::detached);
    }
    for (int i = 0; i < kStreams; ++i) {
      auto in = co_await server->AcceptStream();
      CO_ASSERT(in);
      asio::co_spawn(
          ex,
          [&, s = *in]() -> Task<> {
            Bytes got(kSize);
            EXPECT_TRUE(co_await ReadFull(*s, got));
            // Which pattern it is shows in the first byte.
            if (got == Pattern(kSize, got[0])) ++verified;
            ++finished;
            done.NotifyAll();
          },
          asio::detached);
    }
    while (finished < kStreams) CO_ASSERT(co_await WithTimeout(done.Wait(), 20s));
    EXPECT_EQ(verified, kStreams);
    client->Close();
    server->Close();
  });
}

}  // namespace
}  // namespace larkspan::p2p::yamux
