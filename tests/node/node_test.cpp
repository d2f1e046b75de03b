/*
 * Tests Node on loopback: defaults filled in by New, creating, reusing and refusing key files,
 * start and stop events, message round trips and refusals, connect failures, and host replacement.
 * Each test builds peers with MakePeer, drives coroutines with Run, and checks the recorded events
 * by key, kind, vars and text.
 */
#include "node/node.h"

#include <gtest/gtest.h>

#include <fstream>

#include "node/errors.h"
#include "node_testing.h"
#include "util/files.h"

namespace larkspan::node {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// New with only KeyFile set yields port 4001, the listed timeouts, a DirectDialer and a no-op
// OnEvent, and it does not start the host.
TEST_F(NodeTest, NewFillsInDefaults) {
  auto dir = TempDir("defaults");
  Options o;
  o.KeyFile = dir / "k" / "larkspan.key";
  auto n = Node::New(io.get_executor(), o);
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ((*n)->Port(), 4001);
  EXPECT_EQ((*n)->options().ConnectTimeout, 30s);
  EXPECT_EQ((*n)->options().MessageTimeout, 60s);
  EXPECT_EQ((*n)->options().FileReplyTimeout, 120s);
  EXPECT_NE(dynamic_cast<DirectDialer*>((*n)->options().Dialer.get()), nullptr);
  (*n)->options().OnEvent(Event{});  // the default drops events
  EXPECT_FALSE((*n)->Running());

  // Negative port and timeout values are kept as given, so New performs no range checks on them.
  o.Port = -3;
  o.ConnectTimeout = -1s;
  auto m = Node::New(io.get_executor(), o);
  EXPECT_EQ((*m)->Port(), -3);
  EXPECT_EQ((*m)->options().ConnectTimeout, -1s);
  fs::remove_all(dir);
}

TEST_F(NodeTest, KeyFileIsCreatedPrivateAndReused) {
  auto dir = TempDir("key");
  const fs::path key = dir / "a" / "b" / "larkspan.key";
  Options o;
  o.KeyFile = key;
  auto first = Node::New(io.get_executor(), o);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  // The test pins the key file at 68 bytes with a fixed 4-byte prefix.
  ASSERT_EQ(fs::file_size(key), 68u);
  auto bytes = files::ReadAll(key).value();
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x08\x01\x12\x40", 4));
  // Masking with perms::all compares only the permission bits. The file must be owner read/write
  // only, and its freshly created parent folder owner-only.
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(key.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE((*first)->PeerID().ToString().starts_with("12D3KooW"));

  // A second New with the same KeyFile loads the existing key, so both nodes share one peer ID.
  auto second = Node::New(io.get_executor(), o);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)->PeerID(), (*first)->PeerID());
  fs::remove_all(dir);
}

TEST_F(NodeTest, UndecodableKeyFileStopsTheStartAndStaysUntouched) {
  auto dir = TempDir("badkey");
  const fs::path key = dir / "larkspan.key";
  { std::ofstream(key) << "not a key"; }
  Options o;
  o.KeyFile = key;
  auto n = Node::New(io.get_executor(), o);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Message().starts_with("identity key: ")) << n.error().Message();
  EXPECT_EQ(files::ReadAll(key).value(), "not a key");
  fs::remove_all(dir);
}

// Repeated StartHost and StopHost calls succeed but emit one event each.
TEST_F(NodeTest, StartAndStopReportOnceEach) {
  auto& a = MakePeer("startstop");
  ASSERT_TRUE(a.node->StartHost().has_value());
  ASSERT_TRUE(a.node->StartHost().has_value());
  EXPECT_TRUE(a.node->Running());
  EXPECT_EQ(a.log->Count("ev.hoststart"), 1u);
  auto ev = a.log->Last("ev.hoststart").value();
  EXPECT_EQ(ev.Kind, "info");
  EXPECT_FALSE(ev.Vars.has_value());
  EXPECT_EQ(ev.Text, Format("Sharing started, Peer ID %s, port %d", a.node->PeerID().ToString(), a.node->Port()));
  // ShareAddrs has a value while running, and here that value is an empty list because loopback is
  // filtered out. It has no value after StopHost.
  EXPECT_TRUE(a.node->ShareAddrs().has_value());  // loopback only: an empty list

  a.node->StopHost();
  a.node->StopHost();
  EXPECT_FALSE(a.node->Running());
  EXPECT_FALSE(a.node->ShareAddrs().has_value());
  EXPECT_EQ(a.log->Count("ev.hoststop"), 1u);
  EXPECT_EQ(a.log->Last("ev.hoststop")->Text, "Sharing stopped");

  // Restarting keeps the peer ID.
  auto id = a.node->PeerID();
  // Restarting reuses the same key, so the serving host's id is unchanged.
  ASSERT_TRUE(a.node->StartHost().has_value());
  EXPECT_EQ(a.node->ServingHost()->Id(), id);
}

TEST_F(NodeTest, StartFailsWhenNothingCanBeBound) {
  auto& a = MakePeer("bindfail");
  asio::ip::tcp::acceptor taken(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), a.node->Port()));
  auto r = a.node->StartHost();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with(Format("start host on port %d: ", a.node->Port()))) << r.error().Message();
  EXPECT_FALSE(a.node->Running());
  EXPECT_EQ(a.log->Count("ev.hoststart"), 0u);
}

TEST_F(NodeTest, MessageRoundTrip) {
  auto& a = MakePeer("host");
  auto& b = MakePeer("remote");
  ASSERT_TRUE(a.node->StartHost().has_value());

  // Trace: "  it's\ntwo\rlines \n" is trimmed, and the inner line feed becomes a space while the
  // carriage return stays, giving "it's two\rlines".
  auto reply = Run(b.node->SendMessage(a.node->PeerID(), a.Addrs(), "  it's\ntwo\rlines \n"));
  ASSERT_TRUE(reply.has_value()) << reply.error().Message();
  EXPECT_EQ(*reply, "LARKSPAN_OK: received 'it's two\rlines'");

  auto got = a.log->Last("ev.msg").value();
  EXPECT_EQ(got.Kind, "msg");
  EXPECT_EQ(got.Vars, (EventVars{{"text", "it's two\rlines"}}));
  EXPECT_EQ(got.Text, "[MSG] From " + b.node->PeerID().ToString() + ": it's two\rlines");

  const EventVars bVars = idVars(a.node->PeerID());
  auto conn = b.log->Last("ev.connected").value();
  EXPECT_EQ(conn.Vars, bVars);
  EXPECT_EQ(conn.Text, "[DIAL] Connected to " + a.node->PeerID().ToString() + " via " + a.Addrs()[0].ToString());
  auto sent = b.log->Last("ev.sendmsg").value();
  EXPECT_EQ(sent.Kind, "send");
  EXPECT_EQ(sent.Vars, bVars);
  EXPECT_EQ(sent.Text, "[SEND] message -> " + a.node->PeerID().ToString() + ": " + *reply);

  // The next message reuses the connection and still reports it.
  ASSERT_TRUE(Run(b.node->SendMessage(a.node->PeerID(), {}, "again")).has_value());
  EXPECT_EQ(b.log->Count("ev.connected"), 2u);
  EXPECT_EQ(a.node->ServingHost()->ConnsToPeer(b.node->PeerID()).size(), 1u);
}

TEST_F(NodeTest, SendingRefusesEmptyTooLongAndSelf) {
  auto& a = MakePeer("refuse");
  // Blank text is refused before any event is logged. Oversize and self-send refusals do log an
  // ev.sendmsgfail error.
  auto empty = Run(a.node->SendMessage(a.node->PeerID(), {}, " \n\t "));
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().Is(kErrEmptyMessage));
  EXPECT_TRUE(a.log->All().empty());

  // kMaxMessageBytes + 1 is the smallest length that is refused.
  auto longMsg = Run(a.node->SendMessage(a.node->PeerID(), {}, std::string(kMaxMessageBytes + 1, 'x')));
  ASSERT_FALSE(longMsg.has_value());
  EXPECT_TRUE(longMsg.error().Is(kErrMessageTooLong));
  EXPECT_EQ(a.log->Last("ev.sendmsgfail")->Kind, "error");

  auto self = Run(a.node->SendMessage(a.node->PeerID(), {}, "hi"));
  ASSERT_FALSE(self.has_value());
  EXPECT_TRUE(self.error().Is(kErrSelfSend));
  EXPECT_EQ(self.error().Message(), "cannot send to myself");
  EXPECT_EQ(a.log->Last("ev.sendmsgfail")->Text, "[SEND] message: cannot send to myself");
}

TEST_F(NodeTest, UnreachablePeerFailsWithConnectFailed) {
  // The port from FreePort has no listener, so the dial fails. The 500 ms ConnectTimeout keeps the
  // failure well under the 5 s bound.
  auto& a = MakePeer("unreach", [](Options& o) { o.ConnectTimeout = 500ms; });
  // b never starts a host; only its peer ID is used.
  auto& b = MakePeer("ghost");  // never shares
  const int port = FreePort();
  auto addr = p2p::Multiaddr::Parse(Format("/ip4/127.0.0.1/tcp/%d", port)).value();
  const auto start = Clock::now();
  auto r = Run(a.node->SendMessage(b.node->PeerID(), {addr}, "hello"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kErrConnectFailed));
  EXPECT_TRUE(r.error().Message().starts_with("connect failed: ")) << r.error().Message();
  EXPECT_LT(Clock::now() - start, 5s);
  auto ev = a.log->Last("ev.sendmsgfail").value();
  EXPECT_EQ(ev.Vars, idVars(b.node->PeerID()));
  EXPECT_EQ(ev.Text, "[SEND] message: " + r.error().Message());
}

// b first sends through a client host made on demand. After StartHost it sends through its serving
// host, and a still sees the same peer ID. After Close, a send builds a new client host.
TEST_F(NodeTest, StartHostReplacesTheClientHost) {
  auto& a = MakePeer("svc");
  auto& b = MakePeer("cli");
  ASSERT_TRUE(a.node->StartHost().has_value());
  ASSERT_TRUE(Run(b.node->SendMessage(a.node->PeerID(), a.Addrs(), "from client host")).has_value());
  ASSERT_TRUE(b.node->StartHost().has_value());
  ASSERT_TRUE(Run(b.node->SendMessage(a.node->PeerID(), a.Addrs(), "from serving host")).has_value());
  EXPECT_EQ(a.log->Last("ev.msg")->Vars->at("text"), "from serving host");
  EXPECT_EQ(a.log->Last("ev.msg")->Text, "[MSG] From " + b.node->PeerID().ToString() + ": from serving host");
  // After Close a send makes a new client host.
  b.node->Close();
  ASSERT_TRUE(Run(b.node->SendMessage(a.node->PeerID(), a.Addrs(), "after close")).has_value());
}

// shortId keeps the last eight characters of the id, "Umo7R3pq", prefixed with U+2026, which is
// three UTF-8 bytes. That makes 11 bytes in all.
TEST(ShortId, ShortFormKeepsTheLastEightCharacters) {
  auto id = p2p::PeerId::Parse("12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq").value();
  EXPECT_EQ(shortId(id), "\u2026Umo7R3pq");
  EXPECT_EQ(shortId(id).size(), 3u + 8u);  // "…" is three bytes of UTF-8
  EXPECT_EQ(idVars(id), (EventVars{{"peer", id.ToString()}, {"id", shortId(id)}}));
}

}  // namespace
}  // namespace larkspan::node
