#pragma once
// multistream-select 1.0: agreeing on a protocol over a fresh stream or connection.
// Every message is uvarint(len(text)+1) ‖ text ‖ '\n'. Both sides send the header at once; the
// dialer proposes, the listener echoes the protocol or answers "na".
//
// The listener reads exactly the bytes of each message and never more: whatever the dialer sent
// after its proposal (go pipelines application data) stays in the stream for the handler.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/core/bytes.h"
#include "util/async.h"
#include "util/result.h"

namespace larkspan::p2p {

class ByteStream;

inline constexpr std::string_view kMultistreamProtocol = "/multistream/1.0.0";
inline constexpr std::string_view kMultistreamNa = "na";
// Largest message (text plus newline) go accepts; larger ones are protocol violations.
inline constexpr size_t kMaxMultistreamMessage = 1024;
// go's stream negotiation limit; each function below gives up after it.
inline constexpr std::chrono::seconds kNegotiationTimeout{10};

// uvarint(len(text)+1) ‖ text ‖ '\n'.
Bytes EncodeMultistreamMessage(std::string_view text);

struct MultistreamMessage {
  std::string text;  // without the newline
  size_t size = 0;   // bytes consumed
};
// Decodes the message at the front of `in`: nullopt while incomplete; kErrProtocolViolation for
// oversized messages or a missing newline.
Result<std::optional<MultistreamMessage>> DecodeMultistreamMessage(BytesView in);

// Reads exactly one message from the stream.
Task<Result<std::string>> ReadMultistreamMessage(ByteStream& stream);

// Dialer: sends the header and `protocol` in one write and waits for the echo. Fails with
// kErrProtocolNotSupported (wrapped) on "na".
Task<Status> SelectProtoOrFail(std::string protocol, ByteStream& stream);

// Dialer: proposes each protocol in turn until one is accepted and returns it; fails with
// kErrProtocolNotSupported when the listener refuses all.
Task<Result<std::string>> SelectOneOf(std::vector<std::string> protocols, ByteStream& stream);

// Listener: answers proposals until one is supported ("na" otherwise, "ls" included) and returns
// it after echoing it. Ends with the dialer's EOF (kErrEOF) or a violation.
Task<Result<std::string>> Negotiate(std::function<bool(std::string_view)> supported, ByteStream& stream);
Task<Result<std::string>> Negotiate(std::vector<std::string> supported, ByteStream& stream);

}  // namespace larkspan::p2p
