#include "p2p/transport/quic/socket_buffers.h"

namespace larkspan::p2p::quic {

// Windows takes SO_RCVBUF as asked; nothing more to do.
void RaiseSocketBuffers(int, int) {}

}  // namespace larkspan::p2p::quic
