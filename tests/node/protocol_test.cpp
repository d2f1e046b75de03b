// Both stream protocols through the node API, and the host side against peers that misbehave
// (driven from a bare host that writes the byte formats by hand).
#include <gtest/gtest.h>

#include <fstream>

#include "node/errors.h"
#include "node/safe_file_name.h"
#include "node_testing.h"
#include "util/files.h"

namespace larkspan::node {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Encodes n as the 8-byte big-endian size field that follows the name line in a file stream,
// filling from the last byte while shifting right by 8. sizeField(3) gives seven zero bytes then
// 0x03; sizeField(-1) converts to the all-ones uint64_t and gives eight 0xFF bytes, which the host
// must refuse as a negative size.
std::string sizeField(int64_t n) {
  std::string out(8, '\0');
  auto u = static_cast<uint64_t>(n);
  for (int i = 7; i >= 0; --i, u >>= 8) out[static_cast<size_t>(i)] = static_cast<char>(u & 0xFF);
  return out;
}

// Binary mode writes the bytes unchanged, and opening for output truncates earlier contents, so
// each call fully replaces the file.
void writeFile(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

class ProtocolTest : public NodeTest {
 protected:
  void SetUp() override {
    // The 1 s idle limit is what lets the silent stream test finish well under its 4 s bound.
    host_ = &MakePeer("host", [](Options& o) { o.StreamIdleTimeout = 1s; });
    // Short reply timeouts on the sender let the never-answering peer test fail within about half
    // a second per send.
    remote_ = &MakePeer("remote", [](Options& o) {
      o.MessageTimeout = 500ms;
      o.FileReplyTimeout = 500ms;
    });
    // Raw streams and SendFile both target this host, so it must be serving before any test body
    // runs.
    ASSERT_TRUE(host_->node->StartHost().has_value());
    src_ = remote_->dir / "outbox";
    fs::create_directories(src_);
  }

  // A bare host that speaks the byte formats by hand.
  std::shared_ptr<p2p::Host> RawHost() {
    // Without listen addresses or QUIC this host can only dial out over TCP; keeping it in raw_
    // lets TearDown close it.
    p2p::HostConfig cfg;
    cfg.identity = p2p::PrivateKey::GenerateEd25519().value();
    cfg.enableQuic = false;
    auto h = p2p::Host::Create(io.get_executor(), cfg).value();
    raw_.push_back(h);
    return h;
  }

  // Opens a stream from a bare host to the sharing node, writes `bytes`, then either waits for the
  // reply line (until the stream ends) or, with `end` set, closes right after writing.
  Task<Result<std::string>> Raw(std::string protocol, std::string bytes, bool end) {
    auto h = RawHost();
    p2p::PeerInfo info{host_->node->PeerID(), host_->Addrs()};  // a named local: see node.cpp on g++ 12
    CO_TRY(co_await h->Connect(std::move(info)));
    CO_TRY_ASSIGN(auto s, co_await h->NewStream(host_->node->PeerID(), protocol));
    CO_TRY(co_await s->Write(p2p::AsBytes(bytes)));
    // Half-closing lets the host see the end of the stream, which the cases without a line feed or
    // with short data rely on; otherwise only the host's idle limit ends them.
    if (end) {
      (void)co_await s->CloseWrite();
    }
    std::string got;
    std::vector<uint8_t> buf(4096);
    // The 5 s deadline bounds the wait when the host neither replies nor closes. The loop stops on
    // any failed read, whether end of stream or deadline, and drops the error, so an empty result
    // only means nothing came back.
    s->SetReadDeadline(Clock::now() + 5s);
    for (;;) {
      auto n = co_await s->ReadSome(buf);
      if (!n) break;
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    s->Close();
    co_return got;
  }

  TestPeer* host_ = nullptr;
  TestPeer* remote_ = nullptr;
  fs::path src_;
  std::vector<std::shared_ptr<p2p::Host>> raw_;

  void TearDown() override {
    for (auto& h : raw_) h->Close();
    NodeTest::TearDown();
  }
};

TEST_F(ProtocolTest, MessageOfOnlyALineFeedIsConfirmedEmpty) {
  // A lone line feed is a complete empty message: the host still confirms it and raises ev.msg
  // with empty text.
  auto r = Run(Raw(std::string(kMsgProtocol), "\n", false));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, "LARKSPAN_OK: received ''\n");
  EXPECT_EQ(host_->log->Last("ev.msg")->Vars, (EventVars{{"text", ""}}));
}

TEST_F(ProtocolTest, MessageEndedWithoutLineFeedIsStillConfirmed) {
  // With the write side closed, end of stream ends the line in place of a line feed, and the
  // leading spaces are trimmed from the confirmed text.
  auto r = Run(Raw(std::string(kMsgProtocol), "  word", true));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, "LARKSPAN_OK: received 'word'\n");
}

TEST_F(ProtocolTest, EmptyOrOverlongMessageStreamGetsNoReplyAndNoEvent) {
  auto empty = Run(Raw(std::string(kMsgProtocol), "", true));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
  // Two bytes over kMaxMessageBytes plus the line feed must be refused with no reply at all.
  auto big = Run(Raw(std::string(kMsgProtocol), std::string(kMaxMessageBytes + 2, 'x') + "\n", false));
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(*big, "");
  // Lets the host's handlers finish before counting, so a late ev.msg would still be seen.
  Settle();
  EXPECT_EQ(host_->log->Count("ev.msg"), 0u);
}

TEST_F(ProtocolTest, SilentIncomingStreamIsClosedAfterTheIdleLimit) {
  const auto start = Clock::now();
  auto r = Run(Raw(std::string(kFileProtocol), "half a na", false));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "");
  // Under 4 s means the host's 1 s idle limit closed the stream, not Raw's own 5 s read deadline.
  EXPECT_LT(Clock::now() - start, 4s);
  EXPECT_TRUE(host_->log->Last("ev.filefail")->Text.starts_with("[FILE] Read filename error: ")) ;
}

TEST_F(ProtocolTest, PeerThatNeverAnswersFailsTheSenderAfterTheDeadline) {
  auto listen = p2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/0").value();
  // A bare host cannot listen after creation, so give it a listener from the start.
  p2p::HostConfig cfg;
  cfg.identity = p2p::PrivateKey::GenerateEd25519().value();
  cfg.listenAddrs = {listen};
  cfg.enableQuic = false;
  auto h = p2p::Host::Create(io.get_executor(), cfg).value();
  raw_.push_back(h);
  // Handlers park each stream here so it stays open and unanswered, leaving the sender to time out
  // on its reply read; the streams are closed at the end of the test.
  std::vector<std::shared_ptr<p2p::Stream>> held;
  for (auto proto : {kMsgProtocol, kFileProtocol})
    h->SetStreamHandler(std::string(proto), [&held](std::shared_ptr<p2p::Stream> s) -> Task<> {
      held.push_back(std::move(s));  // keep it open, never answer
      co_return;
    });

  auto msg = Run(remote_->node->SendMessage(h->Id(), h->ListenAddrs(), "anyone?"));
  ASSERT_FALSE(msg.has_value());
  EXPECT_TRUE(msg.error().Message().starts_with("read reply: ")) << msg.error().Message();
  EXPECT_TRUE(msg.error().Is(kErrTimeout));
  EXPECT_TRUE(remote_->log->Last("ev.sendmsgfail")->Text.starts_with("[SEND] message: read reply: "));

  writeFile(src_ / "f.txt", "abc");
  auto file = Run(remote_->node->SendFile(h->Id(), h->ListenAddrs(), src_ / "f.txt", "f.txt"));
  ASSERT_FALSE(file.has_value());
  EXPECT_TRUE(file.error().Message().starts_with("read reply: ")) << file.error().Message();
  auto ev = remote_->log->Last("ev.sendfilefail").value();
  // A file send failure event carries the peer and the offered file name.
  EXPECT_EQ(ev.Vars, (EventVars{{"peer", h->Id().ToString()}, {"file", "f.txt"}}));
  for (auto& s : held) s->Close();
}

TEST_F(ProtocolTest, FilesArriveUnderTheirSafeNames) {
  struct Case {
    std::string name;
    std::string data;
    std::string stored;
  };
  const Case cases[] = {
      {"empty.bin", "", "empty.bin"},
      {"docs/2024/report.txt", "report", "report.txt"},
      {R"(..\..\evil.txt)", "evil", "evil.txt"},
      {"C:secret.txt", "drive", "secret.txt"},
      {"bad\x01name?.txt", "ctl", "bad_name_.txt"},
      {" ... ", "dots", "file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One source file is rewritten for every case, so only the offered name changes what the host
    // stores.
    writeFile(src_ / "upload", c.data);
    auto r = Run(remote_->node->SendFile(host_->node->PeerID(), host_->Addrs(), src_ / "upload", c.name));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(*r, Format("FILE_OK: saved %s (%d bytes)", c.stored, c.data.size()));
    EXPECT_EQ(files::ReadAll(host_->recv / c.stored).value(), c.data);

    auto got = host_->log->Last("ev.file").value();
    EXPECT_EQ(got.Kind, "file");
    EXPECT_EQ(got.Vars, (EventVars{{"name", c.stored}, {"size", humanSize(static_cast<int64_t>(c.data.size()))}}));
    EXPECT_EQ(got.Text, Format("[FILE] Saved %s (%d bytes) from %s", c.stored, c.data.size(),
                               remote_->node->PeerID().ToString()));
    auto sent = remote_->log->Last("ev.sendfile").value();
    EXPECT_EQ(sent.Vars, (EventVars{{"peer", host_->node->PeerID().ToString()},
                                    {"id", shortId(host_->node->PeerID())},
                                    {"file", c.stored},
                                    {"size", humanSize(static_cast<int64_t>(c.data.size()))}}));
    EXPECT_EQ(sent.Text, Format("[SEND] file %s (%d bytes) -> %s: %s", c.stored, c.data.size(),
                                host_->node->PeerID().ToString(), *r));
  }
  // The last case, " ... " with the 4-byte body "dots", leaves its event last, hence "4 B".
  EXPECT_EQ(host_->log->Last("ev.file")->Vars->at("size"), "4 B");
  // Only the received files, no temporary leftovers.
  size_t n = 0;
  // A name starting with a dot counts 100, so any temporary file left behind pushes the total past
  // the six distinct stored names.
  for (auto& e : fs::directory_iterator(host_->recv)) n += e.path().filename().string().starts_with(".") ? 100 : 1;
  EXPECT_EQ(n, std::size(cases));
}

TEST_F(ProtocolTest, SecondFileReplacesTheFirstAndExtraBytesAreIgnored) {
  // A CRLF-ended name, size 3, three data bytes, then extra bytes the host must not store.
  std::string stream = "same.txt\r\n" + sizeField(3) + "new" + "trailing junk";
  // The comma operator creates the receive folder first and then yields the path, so the old file
  // exists before the transfer.
  writeFile((fs::create_directories(host_->recv), host_->recv / "same.txt"), "old contents");
  auto r = Run(Raw(std::string(kFileProtocol), stream, false));
  ASSERT_TRUE(r.has_value());
  // The CR is dropped from the name and only the 3 declared bytes are saved, replacing the 12-byte
  // old contents.
  EXPECT_EQ(*r, "FILE_OK: saved same.txt (3 bytes)\n");
  EXPECT_EQ(files::ReadAll(host_->recv / "same.txt").value(), "new");
}

TEST_F(ProtocolTest, BrokenFileStreamsLeaveNoFileAndKeepTheOldOne) {
  fs::create_directories(host_->recv);
  writeFile(host_->recv / "keep.txt", "precious");
  struct Case {
    std::string what;
    std::string bytes;
    std::string wantText;  // prefix of the host's error text
  };
  const std::string longName(kMaxFileNameBytes + 2, 'n');
  const Case cases[] = {
      {"no line feed", "keep.txt", "[FILE] Read filename error: "},
      {"name too long", longName + "\n", "[FILE] Read filename error: line too long"},
      {"ends after the name", "keep.txt\n", "[FILE] Read size error: "},
      {"short size", "keep.txt\n\x00\x00", "[FILE] Read size error: "},
      {"negative size", "keep.txt\n" + sizeField(-1), "[FILE] Read size error: "},
      {"ends mid-data", "keep.txt\n" + sizeField(10) + "12345", "[FILE] Transfer of keep.txt failed after 5 bytes: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared per case so Last("ev.filefail") can only find this case's event.
    host_->log->Clear();
    auto r = Run(Raw(std::string(kFileProtocol), c.bytes, true));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, "");  // no confirmation
    Settle();
    auto ev = host_->log->Last("ev.filefail");
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->Kind, "error");
    EXPECT_FALSE(ev->Vars.has_value());
    EXPECT_TRUE(ev->Text.starts_with(c.wantText)) << ev->Text;
    EXPECT_EQ(files::ReadAll(host_->recv / "keep.txt").value(), "precious");
  }
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(host_->recv)) ++entries;
  // Only keep.txt may remain: no partial or temporary file from any broken stream.
  EXPECT_EQ(entries, 1u);
}

TEST_F(ProtocolTest, FolderInTheWayIsACreateError) {
  // A folder already holds the target name, so the host cannot create the file, sends no
  // confirmation, and the sender fails reading its reply.
  fs::create_directories(host_->recv / "dir.txt");
  writeFile(src_ / "f", "x");
  auto r = Run(remote_->node->SendFile(host_->node->PeerID(), host_->Addrs(), src_ / "f", "dir.txt"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("read reply: ")) << r.error().Message();
  EXPECT_EQ(host_->log->Last("ev.filefail")->Text,
            "[FILE] Create " + (host_->recv / "dir.txt").string() + ": is a directory");
}

// Yields 1000 bytes of 'z' across calls, then 0 as end of data, so any transfer declaring more
// runs short.
class ShortSource final : public FileSource {
 public:
  Task<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (left_ == 0) co_return 0;
    size_t n = std::min(buf.size(), left_);
    std::fill_n(buf.begin(), n, uint8_t{'z'});
    left_ -= n;
    co_return n;
  }
  size_t left_ = 1000;
};

TEST_F(ProtocolTest, ShortReaderFailsWithSendFileData) {
  // Declares 5000 bytes while the source ends after 1000, so sending the data fails and the event
  // reports the 1000 bytes that went out.
  auto r = Run(remote_->node->SendFile(host_->node->PeerID(), host_->Addrs(), 5000, "short.bin",
                                       std::make_shared<ShortSource>()));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("send file data: ")) << r.error().Message();
  EXPECT_EQ(remote_->log->Last("ev.sendfilefail")->Text.rfind("[SEND] file short.bin: failed after 1000 bytes: ", 0), 0u);
  // Gives the host time to see the short stream end before checking that no short.bin was kept.
  Settle(300ms);
  EXPECT_FALSE(fs::exists(host_->recv / "short.bin"));
}

TEST_F(ProtocolTest, TwoTransfersOfOneNameDoNotMix) {
  writeFile(src_ / "a", std::string(3 << 20, 'a'));
  writeFile(src_ / "b", std::string(3 << 20, 'b'));
  auto both = [&]() -> Task<Result<std::string>> {
    using namespace asio::experimental::awaitable_operators;
    auto first = remote_->node->SendFile(host_->node->PeerID(), host_->Addrs(), src_ / "a", "x.bin");
    auto second = remote_->node->SendFile(host_->node->PeerID(), host_->Addrs(), src_ / "b", "x.bin");
    // The && operator runs both sends to x.bin at once and waits for both results.
    auto [ra, rb] = co_await (std::move(first) && std::move(second));
    if (!ra) co_return ra;
    co_return rb;
  };
  auto r = Run(both());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  auto got = files::ReadAll(host_->recv / "x.bin").value();
  ASSERT_EQ(got.size(), size_t{3} << 20);
  // Whichever transfer finished last, the stored file must be one whole 3145728-byte body, never
  // bytes of both.
  EXPECT_TRUE(got == std::string(3 << 20, 'a') || got == std::string(3 << 20, 'b'));
}

}  // namespace
}  // namespace larkspan::node
