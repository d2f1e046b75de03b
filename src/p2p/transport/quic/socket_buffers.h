#pragma once
// Bigger UDP socket buffers than the system's default limit, where the process may have them
// (bursts of QUIC packets otherwise overflow the receive buffer and read as congestion).
namespace larkspan::p2p::quic {

void RaiseSocketBuffers(int nativeHandle, int bytes);

}  // namespace larkspan::p2p::quic
