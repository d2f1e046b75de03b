#include <sys/socket.h>

#include "p2p/transport/quic/socket_buffers.h"

namespace larkspan::p2p::quic {

void RaiseSocketBuffers(int nativeHandle, int bytes) {
  // Only privileged processes may exceed net.core.rmem_max; failures leave the default.
  (void)setsockopt(nativeHandle, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes));
  (void)setsockopt(nativeHandle, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof(bytes));
}

}  // namespace larkspan::p2p::quic
