// The message protocol: one text line to the host, one confirmation line back.
#include <algorithm>

#include "node/errors.h"
#include "node/line_reader.h"
#include "node/node.h"
#include "node/text.h"
#include "node/uncancellable.h"

namespace larkspan::node {

namespace {

// A confirmation echoes the message, so it may be that long plus its frame.
constexpr size_t kMaxReplyBytes = kMaxMessageBytes + 1024;

}  // namespace

Task<Result<std::string>> Node::SendMessage(p2p::PeerId peer, std::vector<p2p::Multiaddr> addrs, std::string text) {
  std::string msg(TrimSpace(text));
  std::replace(msg.begin(), msg.end(), '\n', ' ');
  if (msg.empty()) co_return Fail(kErrEmptyMessage);
  if (msg.size() > kMaxMessageBytes) {
    Error err = Error::Wrapping(
        kErrMessageTooLong, Format("%w: %d bytes, at most %d", kErrMessageTooLong, msg.size(), kMaxMessageBytes));
    emit("error", "ev.sendmsgfail", idVars(peer), "[SEND] message: %v", err);
    co_return Fail(err);
  }

  // Arguments of co_await are kept in named locals: g++ 12 mishandles some temporaries there.
  std::string protocol(kMsgProtocol);
  auto stream = co_await open(peer, std::move(addrs), std::move(protocol));
  if (!stream) {
    emit("error", "ev.sendmsgfail", idVars(peer), "[SEND] message: %v", stream.error());
    co_return Fail(stream.error());
  }
  auto exchange = messageExchange(std::move(*stream), std::move(peer), std::move(msg));
  co_return co_await runUncancellable(ex_, std::move(exchange));
}

Task<Result<std::string>> Node::messageExchange(std::shared_ptr<p2p::Stream> s, p2p::PeerId peer, std::string text) {
  s->SetDeadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(opt_.MessageTimeout));
  text += '\n';
  // A failed write shows up as a failed read of the reply.
  (void)co_await s->Write(p2p::AsBytes(text));

  LineReader reader(s);
  auto line = co_await reader.ReadLine(kMaxReplyBytes);
  s->Close();
  std::string reply(TrimSpace(line.data));
  if (line.err && (reply.empty() || line.err->Is(kErrLineTooLong))) {
    emit("error", "ev.sendmsgfail", idVars(peer), "[SEND] message: read reply: %v", *line.err);
    co_return Fail(Error::Wrap(*line.err, "read reply"));
  }
  emit("send", "ev.sendmsg", idVars(peer), "[SEND] message -> %s: %s", peer.ToString(), reply);
  co_return reply;
}

Task<> Node::handleMsg(std::shared_ptr<p2p::Stream> s) {
  const auto idle = std::chrono::duration_cast<Clock::duration>(opt_.StreamIdleTimeout);
  LineReader reader(s, idle);
  // One byte of slack for a carriage return before the line feed.
  auto line = co_await reader.ReadLine(kMaxMessageBytes + 1);
  if (line.err && (line.data.empty() || line.err->Is(kErrLineTooLong))) {
    // Nothing arrived, or more than we accept: no event, no confirmation.
    if (line.err->Is(kErrLineTooLong)) s->Reset(); else s->Close();
    co_return;
  }
  std::string msg(TrimSpace(line.data));
  emit("msg", "ev.msg", EventVars{{"text", msg}}, "[MSG] From %s: %s", s->RemotePeer().ToString(), msg);
  s->SetWriteDeadline(Clock::now() + idle);
  const std::string confirmation = Format("LARKSPAN_OK: received '%s'\n", msg);
  (void)co_await s->Write(p2p::AsBytes(confirmation));
  s->Close();
}

}  // namespace larkspan::node
