/*
 * Tests multistream-select: the message codec first, then negotiation between a dialer and a
 * listener over in-memory stream pairs. A message is a varint length, the text and a newline;
 * DecodeMultistreamMessage returns an error for malformed input, an empty value while bytes are
 * still missing, or the message with its encoded size. SelectOneOf or SelectProtoOrFail act as
 * dialer and Negotiate as listener, run either against each other or against bytes queued in
 * advance on the remote end. The tests also check how many writes the dialer makes and which bytes
 * are left for the caller.
 */
#include <gtest/gtest.h>

#include "p2p/core/errors.h"
#include "p2p/multistream/multistream.h"
#include "testing/hex.h"
#include "testing/mem_stream.h"

namespace larkspan::p2p {
namespace {

using testing::FromHex;
using testing::MakeMemStreamPair;
using testing::RunCoroutine;
using testing::ToHex;

// Joins byte strings in order, to build wires from several encoded messages.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(MultistreamCodec, EncodesMessages) {
  struct Case {
    std::string text;
    std::string prefixHex;
  } cases[] = {{"na", "03"},          {"/multistream/1.0.0", "13"}, {"/noise", "07"},
               {"/tls/1.0.0", "0b"},  {"/yamux/1.0.0", "0d"},       {"/ipfs/id/1.0.0", "0f"},
               {"/ipfs/ping/1.0.0", "11"}, {std::string(200, 'a'), "c901"}};
  for (const auto& c : cases) {
    const Bytes enc = EncodeMultistreamMessage(c.text);
    EXPECT_EQ(ToHex(enc), c.prefixHex + ToHex(AsBytes(c.text)) + "0a");
    // The trailing 0x42 must be left alone: the reported size equals the encoding's length, not
    // the input's.
    auto dec = DecodeMultistreamMessage(concat({enc, Bytes{0x42}}));
    ASSERT_TRUE(dec && *dec) << c.text;
    EXPECT_EQ((*dec)->text, c.text);
    EXPECT_EQ((*dec)->size, enc.size());
    // Every strict prefix is incomplete, not an error.
    for (size_t n = 0; n < enc.size(); ++n) {
      auto part = DecodeMultistreamMessage(BytesView(enc).first(n));
      ASSERT_TRUE(part) << c.text << " cut at " << n;
      EXPECT_FALSE(*part);
    }
  }
}

TEST(MultistreamCodec, RejectsBadMessages) {
  struct Case {
    const char* name;
    Bytes in;
  } cases[] = {{"no newline", FromHex("036e6161")},
               {"empty", FromHex("00")},
               {"over 1024 bytes", concat({FromHex("8108"), Bytes(1024, 'a'), Bytes{'\n'}})},
               {"non-minimal length", FromHex("83006e610a")}};
  for (const auto& c : cases) {
    auto dec = DecodeMultistreamMessage(c.in);
    ASSERT_FALSE(dec) << c.name;
    EXPECT_TRUE(dec.error().Is(kErrProtocolViolation)) << c.name;
  }
  // 1023 bytes of text plus the newline, 1024 in all, still decodes, while one byte more is
  // rejected above.
  EXPECT_TRUE(DecodeMultistreamMessage(concat({FromHex("8008"), Bytes(1023, 'a'), Bytes{'\n'}})));
}

// Each side closes its stream when it fails, as a caller would, which ends the other side's wait.
Task<Result<std::string>> dialSide(std::vector<std::string> protocols, std::shared_ptr<testing::MemStream> s) {
  auto r = co_await SelectOneOf(std::move(protocols), *s);
  if (!r) s->Close();
  co_return r;
}

Task<Result<std::string>> listenSide(std::vector<std::string> supported, std::shared_ptr<testing::MemStream> s) {
  auto r = co_await Negotiate(std::move(supported), *s);
  if (!r) s->Close();
  co_return r;
}

// The listener takes the first proposal it supports, whatever its own list's order; with no match
// the dialer gets kErrProtocolNotSupported and, once it closes, the listener fails too. ls never
// becomes the agreed protocol, even when both lists name it.
TEST(Multistream, DialerAndListenerAgree) {
  struct Case {
    const char* name;
    std::vector<std::string> proposals;
    std::vector<std::string> supported;
    std::string want;  // "" = no agreement
  } cases[] = {
      {"first", {"/yamux/1.0.0"}, {"/yamux/1.0.0"}, "/yamux/1.0.0"},
      {"after na", {"/tls/1.0.0", "/noise"}, {"/noise"}, "/noise"},
      {"listener order does not matter", {"/a", "/b"}, {"/b", "/a"}, "/a"},
      {"none", {"/tls/1.0.0", "/noise"}, {"/yamux/1.0.0"}, ""},
      {"ls is not a protocol", {"ls", "/x"}, {"ls", "/x"}, "/x"},
  };
  for (const auto& c : cases) {
    RunCoroutine([&]() -> Task<> {
      auto pair = MakeMemStreamPair();
      auto dialer = pair.first;
      using namespace asio::experimental::awaitable_operators;
      // The && operator runs both sides concurrently and resumes once both have finished.
      auto [chosen, accepted] =
          co_await (dialSide(c.proposals, pair.first) && listenSide(c.supported, pair.second));
      if (c.want.empty()) {
        EXPECT_TRUE(!chosen && chosen.error().Is(kErrProtocolNotSupported)) << c.name;
        EXPECT_FALSE(accepted) << c.name;
      } else {
        // value_or with the error text puts the dialer's failure message into the expectation
        // output.
        EXPECT_EQ(chosen.value_or("fail: " + (chosen ? "" : chosen.error().Message())), c.want) << c.name;
        EXPECT_EQ(accepted.value_or("fail"), c.want) << c.name;
      }
      // Nothing the listener sent is left unread on the dialer's stream, whatever the outcome.
      EXPECT_EQ(dialer->Unread(), 0u) << c.name;
    });
  }
}

TEST(Multistream, DialerSendsHeaderAndProposalInOneWrite) {
  RunCoroutine([]() -> Task<> {
    auto [dialer, listener] = MakeMemStreamPair();
    // The listener's answers are already waiting: go sends its header without waiting.
    const Bytes answers = concat({EncodeMultistreamMessage("/multistream/1.0.0"), EncodeMultistreamMessage("na")});
    // The whole answer, header plus na, is queued before the dialer starts, so the dialer's single
    // write is not forced by waiting.
    co_await listener->Write(answers);
    auto r = co_await SelectProtoOrFail("/tls/1.0.0", *dialer);
    EXPECT_TRUE(!r && r.error().Is(kErrProtocolNotSupported));
    EXPECT_EQ(dialer->writes, 1u);
    // Unread() counts what is queued for the listener; reading exactly that much yields every byte
    // the dialer sent, which the expected hex pins exactly.
    Bytes sent(listener->Unread());
    co_await ReadFull(*listener, sent);
    EXPECT_EQ(ToHex(sent), "132f6d756c746973747265616d2f312e302e300a0b2f746c732f312e302e300a");
  });
}

// Negotiate must stop reading at the end of the accepted proposal, leaving the payload that
// followed and the dialer's EOF for the handler.
TEST(Multistream, ListenerLeavesPipelinedDataAndEofForTheHandler) {
  RunCoroutine([]() -> Task<> {
    auto [dialer, listener] = MakeMemStreamPair();
    // A lazy dialer: header, proposal and payload at once, then it closes its side.
    const Bytes lazy = concat({EncodeMultistreamMessage("/multistream/1.0.0"),
                               EncodeMultistreamMessage("/ipfs/ping/1.0.0"), Bytes{'p', 'a', 'y'}});
    co_await dialer->Write(lazy);
    co_await dialer->CloseWrite();
    std::vector<std::string> supported{"/ipfs/ping/1.0.0"};
    auto chosen = co_await Negotiate(supported, *listener);
    EXPECT_EQ(chosen.value_or(""), "/ipfs/ping/1.0.0");
    Bytes payload(3);
    EXPECT_TRUE(co_await ReadFull(*listener, payload));
    EXPECT_EQ(payload, (Bytes{'p', 'a', 'y'}));
    Bytes more(1);
    // After the payload, the next read sees the dialer's half-close as kErrEOF rather than data.
    auto eof = co_await listener->ReadSome(more);
    EXPECT_TRUE(!eof && eof.error().Is(kErrEOF));
    // The dialer reads the listener's header and echo, then whatever the handler writes.
    const Bytes x{'x'};
    co_await listener->Write(x);
    co_await listener->CloseWrite();
    // The dialer reads only the two protocol messages; the handler's x stays queued behind them.
    auto header = co_await ReadMultistreamMessage(*dialer);
    auto echo = co_await ReadMultistreamMessage(*dialer);
    EXPECT_EQ(header.value_or(""), "/multistream/1.0.0");
    EXPECT_EQ(echo.value_or(""), "/ipfs/ping/1.0.0");
  });
}

// Each case queues the remote's bytes and closes, then runs one side. Wrong headers, answers that
// are neither na nor the proposal, oversized answers and missing newlines are protocol violations;
// running out of bytes before an answer or an accepted proposal is kErrEOF.
TEST(Multistream, FailuresFromTheRemote) {
  struct Case {
    const char* name;
    bool asDialer;
    Bytes remoteSends;
    const Error* want;
  } cases[] = {
      {"dialer: wrong header", true, EncodeMultistreamMessage("/multistream/2.0.0"), &kErrProtocolViolation},
      {"dialer: unexpected answer", true,
       concat({EncodeMultistreamMessage("/multistream/1.0.0"), EncodeMultistreamMessage("/other")}),
       &kErrProtocolViolation},
      {"dialer: EOF before the answer", true, EncodeMultistreamMessage("/multistream/1.0.0"), &kErrEOF},
      {"dialer: oversized answer", true,
       concat({EncodeMultistreamMessage("/multistream/1.0.0"), FromHex("ffff03")}), &kErrProtocolViolation},
      {"listener: wrong header", false, EncodeMultistreamMessage("/noise"), &kErrProtocolViolation},
      {"listener: EOF after refusals", false,
       concat({EncodeMultistreamMessage("/multistream/1.0.0"), EncodeMultistreamMessage("/nope")}), &kErrEOF},
      {"listener: missing newline", false,
       concat({EncodeMultistreamMessage("/multistream/1.0.0"), FromHex("032f6162")}), &kErrProtocolViolation},
  };
  for (const auto& c : cases) {
    RunCoroutine([&]() -> Task<> {
      auto [local, remote] = MakeMemStreamPair();
      co_await remote->Write(c.remoteSends);
      co_await remote->CloseWrite();
      // r is given an error only on the listener's failure path; the expectation below requires
      // one.
      Status r;
      if (c.asDialer) {
        r = co_await SelectProtoOrFail("/noise", *local);
      } else {
        std::vector<std::string> supported{"/noise"};
        auto chosen = co_await Negotiate(supported, *local);
        if (!chosen) r = Fail(chosen.error());
      }
      EXPECT_FALSE(r) << c.name;
      if (!r) {
        EXPECT_TRUE(r.error().Is(*c.want)) << c.name << ": " << r.error().Message();
      }
    });
  }
}

}  // namespace
}  // namespace larkspan::p2p
