/*
 * Frames multistream-select messages and runs both sides of the negotiation over a ByteStream.
 * ReadMultistreamMessage reads each message's exact length, so no byte after it is consumed. The
 * dialer, selectOneOf, sends the header with its first proposal and checks the listener's header
 * before reading the first answer. The listener, negotiate, sends its header at once, checks the
 * dialer's, and answers proposals until one is supported. The public functions wrap both sides in
 * WithTimeout with kNegotiationTimeout.
 */
#include "p2p/multistream/multistream.h"

#include <algorithm>

#include "p2p/core/connection.h"
#include "p2p/core/errors.h"
#include "p2p/core/varint.h"

namespace larkspan::p2p {

namespace {

// Tagging with kErrProtocolViolation lets callers tell a misbehaving peer from an I/O failure.
Error violation(std::string what) { return Error::Wrap(kErrProtocolViolation, "multistream: " + what); }

Status checkHeader(std::string_view text) {
  if (text != kMultistreamProtocol) return Fail(violation("unexpected header \"" + std::string(text) + "\""));
  return {};
}

// The listener's side of the exchange, without the deadline.
Task<Result<std::string>> negotiate(std::function<bool(std::string_view)> supported, ByteStream& stream) {
  // The header goes out before anything is read, so neither side waits on the other to speak
  // first.
  CO_TRY(co_await stream.Write(EncodeMultistreamMessage(kMultistreamProtocol)));
  CO_TRY_ASSIGN(auto header, co_await ReadMultistreamMessage(stream));
  CO_TRY(checkHeader(header));
  // Each turn needs a round trip from the dialer, so the deadline bounds this loop.
  while (true) {
    CO_TRY_ASSIGN(auto proposal, co_await ReadMultistreamMessage(stream));
    // "ls" and empty proposals are answered "na" without asking supported. An accepted proposal is
    // echoed exactly as received.
    if (proposal != "ls" && !proposal.empty() && supported(proposal)) {
      CO_TRY(co_await stream.Write(EncodeMultistreamMessage(proposal)));
      co_return proposal;
    }
    CO_TRY(co_await stream.Write(EncodeMultistreamMessage(kMultistreamNa)));
  }
}

// The header and first proposal share one write to save a round trip. The listener's header is
// read once, before the first answer. Any answer other than the echo or "na" ends the exchange as
// a violation.
Task<Result<std::string>> selectOneOf(std::vector<std::string> protocols, ByteStream& stream) {
  if (protocols.empty()) co_return Fail("multistream: no protocols to propose");
  for (size_t i = 0; i < protocols.size(); ++i) {
    Bytes out;
    if (i == 0) out = EncodeMultistreamMessage(kMultistreamProtocol);
    const auto proposal = EncodeMultistreamMessage(protocols[i]);
    out.insert(out.end(), proposal.begin(), proposal.end());
    CO_TRY(co_await stream.Write(out));
    if (i == 0) {
      CO_TRY_ASSIGN(auto header, co_await ReadMultistreamMessage(stream));
      CO_TRY(checkHeader(header));
    }
    CO_TRY_ASSIGN(auto answer, co_await ReadMultistreamMessage(stream));
    if (answer == protocols[i]) co_return answer;
    if (answer != kMultistreamNa) co_return Fail(violation("unexpected answer \"" + answer + "\""));
  }
  co_return Fail(Error::Wrap(kErrProtocolNotSupported, "multistream: remote supports none of the proposed protocols"));
}

}  // namespace

Bytes EncodeMultistreamMessage(std::string_view text) {
  Bytes out;
  out.reserve(text.size() + 3);
  // The length counts the newline, so "na" encodes as 0x03 'n' 'a' '\n'.
  AppendUvarint(out, text.size() + 1);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back('\n');
  return out;
}

Result<std::optional<MultistreamMessage>> DecodeMultistreamMessage(BytesView in) {
  auto len = DecodeUvarint(in);
  if (!len) {
    // A varint cut short is just incomplete; anything else is malformed.
    if (in.size() < kMaxUvarintBytes && std::all_of(in.begin(), in.end(), [](uint8_t b) { return b & 0x80; }))
      return std::optional<MultistreamMessage>{};
    return Fail(violation("bad length prefix"));
  }
  // The length is checked before any payload has arrived, so an oversized message fails as soon as
  // its prefix does.
  if (len->value > kMaxMultistreamMessage) return Fail(violation("message too large"));
  if (len->value == 0) return Fail(violation("empty message"));
  const size_t total = len->size + static_cast<size_t>(len->value);
  // Returns nullopt until all total bytes are present; size then tells the caller how many bytes
  // to drop.
  if (in.size() < total) return std::optional<MultistreamMessage>{};
  if (in[total - 1] != '\n') return Fail(violation("message does not end with a newline"));
  return std::optional<MultistreamMessage>{
      MultistreamMessage{std::string(AsText(in.subspan(len->size, static_cast<size_t>(len->value) - 1))), total}};
}

Task<Result<std::string>> ReadMultistreamMessage(ByteStream& stream) {
  CO_TRY_ASSIGN(uint64_t len, co_await ReadUvarint(stream));
  // The bound is checked before allocating, so a peer cannot make this allocate more than
  // kMaxMultistreamMessage bytes.
  if (len > kMaxMultistreamMessage) co_return Fail(violation("message too large"));
  if (len == 0) co_return Fail(violation("empty message"));
  Bytes msg(static_cast<size_t>(len));
  CO_TRY(co_await ReadFull(stream, msg));
  // len is at least 1 here, so msg.back() exists.
  if (msg.back() != '\n') co_return Fail(violation("message does not end with a newline"));
  co_return std::string(AsText(BytesView(msg).first(msg.size() - 1)));
}

Task<Status> SelectProtoOrFail(std::string protocol, ByteStream& stream) {
  std::vector<std::string> one{std::move(protocol)};  // g++ 12 mishandles braced temporaries in co_await
  CO_TRY(co_await WithTimeout(selectOneOf(std::move(one), stream), kNegotiationTimeout));
  co_return Status{};
}

Task<Result<std::string>> SelectOneOf(std::vector<std::string> protocols, ByteStream& stream) {
  co_return co_await WithTimeout(selectOneOf(std::move(protocols), stream), kNegotiationTimeout);
}

Task<Result<std::string>> Negotiate(std::function<bool(std::string_view)> supported, ByteStream& stream) {
  co_return co_await WithTimeout(negotiate(std::move(supported), stream), kNegotiationTimeout);
}

Task<Result<std::string>> Negotiate(std::vector<std::string> supported, ByteStream& stream) {
  // Turns the list into a predicate by linear search, so an empty list refuses every proposal.
  auto match = [set = std::move(supported)](std::string_view p) {
    return std::find(set.begin(), set.end(), p) != set.end();
  };
  co_return co_await Negotiate(std::move(match), stream);
}

}  // namespace larkspan::p2p
