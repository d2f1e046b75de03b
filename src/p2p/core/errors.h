#pragma once
// Errors every layer of the stack reports; callers recognise them with Error::Is through wrapping.
#include "util/async.h"
#include "util/error.h"

namespace larkspan::p2p {

// The remote closed its write side: a clean end of a stream or connection.
inline const Error kErrEOF = Error::New("EOF");
// The stream was reset by either side.
inline const Error kErrStreamReset = Error::New("stream reset");
// The stream, connection or host was closed locally.
inline const Error kErrClosed = Error::New("closed");
// multistream-select: the remote does not speak the protocol.
inline const Error kErrProtocolNotSupported = Error::New("protocol not supported");
// The remote's identity is not the peer we dialled.
inline const Error kErrPeerIdMismatch = Error::New("peer id mismatch");
// Malformed input from the network (bad frame, bad varint, oversized message, ...).
inline const Error kErrProtocolViolation = Error::New("protocol violation");
// The connection manager or a resource limit refused the work.
inline const Error kErrResourceLimit = Error::New("resource limit exceeded");

}  // namespace larkspan::p2p
