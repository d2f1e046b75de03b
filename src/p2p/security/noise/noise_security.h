#pragma once
// The Noise security channel ("/noise") for TCP: the XX handshake with libp2p's identity payload
// and early muxer negotiation, then length-prefixed ChaCha20-Poly1305 transport frames.
#include <chrono>
#include <memory>

#include "p2p/core/connection.h"

namespace larkspan::p2p {

inline constexpr char kNoiseProtocolId[] = "/noise";
// A transport message is at most this long; its plaintext 16 bytes less.
inline constexpr size_t kMaxNoiseFrame = 65535;
inline constexpr size_t kMaxNoisePlaintext = kMaxNoiseFrame - 16;

struct NoiseConfig {
  // The whole handshake must finish within this.
  std::chrono::milliseconds handshakeTimeout{15'000};
};

std::shared_ptr<SecurityTransport> MakeNoiseSecurity(asio::any_io_executor ex, PrivateKey identity,
                                                     NoiseConfig config = {});

}  // namespace larkspan::p2p
