#pragma once
// The interfaces between the stack's layers, in the manner of go-libp2p's core: a transport gives a
// raw connection; an upgrader runs a security channel and then a muxer over it; QUIC yields an already
// secured, multiplexed Connection and skips the upgrader.
//
// Threading: every object here belongs to the io_context that created it and is used only from the
// thread running that io_context. Every wait is a coroutine that honours Asio per-operation
// cancellation (a caller may race it with a timer through `||`).
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "p2p/core/bytes.h"
#include "p2p/core/errors.h"
#include "p2p/crypto/key.h"
#include "p2p/crypto/peer_id.h"
#include "p2p/multiaddr/multiaddr.h"
#include "util/async.h"

namespace larkspan::p2p {

// A reliable, ordered, bidirectional byte stream.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at least one byte into buf (buf must not be empty). Fails with kErrEOF once the remote
  // has closed its write side and everything before was read; with kErrStreamReset / kErrClosed
  // after a reset or a local Close; with kErrTimeout after the read deadline.
  virtual Task<Result<size_t>> ReadSome(std::span<uint8_t> buf) = 0;
  // Writes all of data or fails (kErrStreamReset, kErrClosed, kErrTimeout after the write deadline).
  // Waits while flow control does not allow more.
  virtual Task<Status> Write(BytesView data) = 0;
  // Half-close: no more writes from us; the remote reads EOF after the data already written.
  virtual Task<Status> CloseWrite() = 0;
  // Closes both directions gracefully (a pending write is flushed where the layer can); pending and
  // later reads and writes fail with kErrClosed. Idempotent; never blocks.
  virtual void Close() = 0;
};

// Reads exactly buf.size() bytes (kErrEOF if the stream ends first).
Task<Status> ReadFull(ByteStream& s, std::span<uint8_t> buf);

// A transport-level connection (TCP socket), before security.
class RawConn : public ByteStream {
 public:
  virtual Multiaddr LocalAddr() const = 0;
  virtual Multiaddr RemoteAddr() const = 0;
};

// A connection after the security handshake: the remote identity is authenticated.
class SecureConn : public RawConn {
 public:
  virtual PeerId LocalPeer() const = 0;
  virtual PeerId RemotePeer() const = 0;
  virtual PublicKey RemotePublicKey() const = 0;
  // The muxer both sides agreed on during the handshake (TLS ALPN, Noise extensions), or "".
  virtual std::string EarlyMuxer() const = 0;
  // "/noise" or "/tls/1.0.0".
  virtual std::string SecurityProtocol() const = 0;
};

// A security channel: Noise or TLS.
class SecurityTransport {
 public:
  virtual ~SecurityTransport() = default;
  virtual std::string ProtocolId() const = 0;
  // muxers: the muxer protocol IDs we support, in preference order, offered for early negotiation.
  virtual Task<Result<std::shared_ptr<SecureConn>>> SecureInbound(std::shared_ptr<RawConn> raw,
                                                                  std::vector<std::string> muxers) = 0;
  // Fails with kErrPeerIdMismatch (wrapped) when the remote is not `expected`.
  virtual Task<Result<std::shared_ptr<SecureConn>>> SecureOutbound(std::shared_ptr<RawConn> raw, PeerId expected,
                                                                   std::vector<std::string> muxers) = 0;
};

class Connection;

// One multiplexed stream of a connection.
class Stream : public ByteStream {
 public:
  // Abruptly ends both directions; the remote sees kErrStreamReset. Idempotent.
  virtual void Reset() = 0;
  // Deadlines for reads and writes in progress and later ones; Deadline::max() clears.
  virtual void SetReadDeadline(Deadline d) = 0;
  virtual void SetWriteDeadline(Deadline d) = 0;
  void SetDeadline(Deadline d) {
    SetReadDeadline(d);
    SetWriteDeadline(d);
  }
  // The negotiated application protocol ("" before negotiation).
  virtual std::string Protocol() const = 0;
  virtual void SetProtocol(std::string protocol) = 0;
  virtual PeerId RemotePeer() const = 0;
  virtual Multiaddr RemoteAddr() const = 0;
};

// A secured, multiplexed connection to one peer (what go calls a CapableConn).
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  virtual ~Connection() = default;
  virtual Task<Result<std::shared_ptr<Stream>>> OpenStream() = 0;
  // Waits for the next stream the remote opens; fails with kErrClosed once the connection ends.
  virtual Task<Result<std::shared_ptr<Stream>>> AcceptStream() = 0;
  // Ends the connection and every stream on it. Idempotent.
  virtual void Close() = 0;
  virtual bool IsClosed() const = 0;
  virtual PeerId LocalPeer() const = 0;
  virtual PeerId RemotePeer() const = 0;
  virtual PublicKey RemotePublicKey() const = 0;
  virtual Multiaddr LocalAddr() const = 0;
  virtual Multiaddr RemoteAddr() const = 0;
  // E.g. "/noise", "/tls/1.0.0", or "/quic-v1" for QUIC's built-in TLS.
  virtual std::string SecurityProtocol() const = 0;
  // E.g. "/yamux/1.0.0", or "" for QUIC.
  virtual std::string MuxerProtocol() const = 0;
  // True for connections the remote dialled.
  virtual bool Inbound() const = 0;
};

// A stream multiplexer over a secured connection.
class Muxer {
 public:
  virtual ~Muxer() = default;
  virtual std::string ProtocolId() const = 0;
  // Starts the session; `inbound` connections take the server role.
  virtual std::shared_ptr<Connection> NewConnection(std::shared_ptr<SecureConn> conn, bool inbound) = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // The next fully upgraded inbound connection; fails with kErrClosed after Close.
  virtual Task<Result<std::shared_ptr<Connection>>> Accept() = 0;
  // The bound address (with the real port).
  virtual Multiaddr Addr() const = 0;
  virtual void Close() = 0;
};

// A transport: TCP (with the upgrader) or QUIC.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual bool CanDial(const Multiaddr& addr) const = 0;
  virtual bool CanListen(const Multiaddr& addr) const = 0;
  // Dials and fully upgrades; the remote must be `peer`. Honours cancellation.
  virtual Task<Result<std::shared_ptr<Connection>>> Dial(Multiaddr addr, PeerId peer) = 0;
  virtual Result<std::shared_ptr<Listener>> Listen(const Multiaddr& addr) = 0;
  virtual std::string Name() const = 0;  // "tcp", "quic-v1"
};

}  // namespace larkspan::p2p
