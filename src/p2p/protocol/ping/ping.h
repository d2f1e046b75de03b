#pragma once
// ping (/ipfs/ping/1.0.0): the dialer writes 32 random bytes and the listener echoes them; a
// stream may carry many pings.
#include <memory>

#include "p2p/core/connection.h"

namespace larkspan::p2p {

inline constexpr std::string_view kPingProtocol = "/ipfs/ping/1.0.0";
inline constexpr size_t kPingSize = 32;
// Each echo must come within this.
inline constexpr std::chrono::seconds kPingTimeout{10};
// The listener ends a ping stream after this long, however busy.
inline constexpr std::chrono::seconds kPingStreamLifetime{30};

// Listener: echoes pings until the remote closes (then closes) or a limit is hit (then resets).
Task<> HandlePing(std::shared_ptr<Stream> stream);

// One round trip on a ping stream; returns the round-trip time. A wrong echo is
// kErrProtocolViolation. The stream stays open for further pings.
Task<Result<Clock::duration>> Ping(std::shared_ptr<Stream> stream);

}  // namespace larkspan::p2p
