#pragma once
// The yamux stream multiplexer ("/yamux/1.0.0"), with go-libp2p's settings by default.
#include <chrono>
#include <cstdint>
#include <memory>

#include "p2p/core/connection.h"

namespace larkspan::p2p {

inline constexpr char kYamuxProtocolId[] = "/yamux/1.0.0";

struct YamuxConfig {
  // The window every stream starts with, each way, as the protocol fixes it.
  static constexpr uint32_t kDefaultWindow = 256 * 1024;

  // What we grant each stream at first; more than kDefaultWindow is announced by a WindowUpdate.
  uint32_t initialWindow = kDefaultWindow;
  // The receive window grows (doubling while the reader keeps up) up to this.
  uint32_t maxStreamWindow = 16 * 1024 * 1024;
  // Largest Data frame we send.
  uint32_t maxMessageSize = 64 * 1024;
  // Inbound streams not yet accepted; beyond this, new ones are reset.
  size_t acceptBacklog = 256;
  // Outbound streams the remote has not acknowledged yet; OpenStream waits beyond this.
  size_t maxUnackedOutbound = 256;
  // Writers wait while this many bytes are queued for the connection.
  size_t maxWriteQueue = 1024 * 1024;
  bool keepAlive = true;
  // A ping goes out after this long without receiving anything...
  std::chrono::milliseconds keepAliveInterval{30'000};
  // ...and the session ends when neither its answer nor anything else arrives within this.
  std::chrono::milliseconds pingTimeout{10'000};
  // A stream closed locally is reset if the remote has not finished writing within this.
  std::chrono::milliseconds streamCloseTimeout{60'000};
  // After Close, how long queued frames may take to leave before the connection is cut.
  std::chrono::milliseconds closeFlushTimeout{2'000};
};

std::shared_ptr<Muxer> MakeYamuxMuxer(asio::any_io_executor ex, YamuxConfig config = {});

}  // namespace larkspan::p2p
