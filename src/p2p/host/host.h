#pragma once
// The host: one identity, its transports, its connections and its stream handlers.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "p2p/core/connection.h"

namespace larkspan::p2p {

struct PeerInfo {
  PeerId id;
  std::vector<Multiaddr> addrs;
};

struct HostConfig {
  PrivateKey identity;
  std::vector<Multiaddr> listenAddrs{};  // empty: the host dials only
  // Security channels in order of preference ("/tls/1.0.0", "/noise"); empty means the stack's default.
  std::vector<std::string> security{};
  std::string agentVersion = "larkspan/0.3.0";
  // Connection manager: above highWater connections, trim down to lowWater.
  size_t connHighWater = 192;
  size_t connLowWater = 160;
  // Connections younger than this are never trimmed.
  std::chrono::milliseconds connGracePeriod{60000};
  // Whole inbound upgrade and stream-negotiation limits.
  std::chrono::milliseconds upgradeTimeout{15000};
  std::chrono::milliseconds negotiateTimeout{10000};
  bool enableQuic = true;
};

// Runs for each inbound stream that negotiated the handler's protocol, in a coroutine of its own.
// The handler owns the stream and must close or reset it.
using StreamHandler = std::function<Task<>(std::shared_ptr<Stream>)>;

class Host : public std::enable_shared_from_this<Host> {
 public:
  // Creates the host and binds its listen addresses. Succeeds when at least one binds (the
  // others are skipped); fails with a clear error when none does.
  static Result<std::shared_ptr<Host>> Create(asio::any_io_executor ex, HostConfig config);
  virtual ~Host() = default;

  virtual PeerId Id() const = 0;
  // The bound listen addresses, wildcard addresses expanded to the machine's interface addresses.
  virtual std::vector<Multiaddr> Addrs() const = 0;
  // The bound listen addresses as bound (wildcards kept, real ports).
  virtual std::vector<Multiaddr> ListenAddrs() const = 0;

  // Connects to the peer (reusing an existing connection) trying its addresses; the caller bounds
  // the time with a deadline or cancellation. The addresses are kept in the address book.
  virtual Task<Status> Connect(PeerInfo peer) = 0;
  // Opens a stream to a connected (or known) peer and negotiates `protocol` on it.
  virtual Task<Result<std::shared_ptr<Stream>>> NewStream(PeerId peer, std::string protocol) = 0;
  // Registers a handler for inbound streams of `protocol`; replaces an earlier one.
  virtual void SetStreamHandler(std::string protocol, StreamHandler handler) = 0;
  virtual void RemoveStreamHandler(const std::string& protocol) = 0;
  // Open connections to the peer, oldest first.
  virtual std::vector<std::shared_ptr<Connection>> ConnsToPeer(const PeerId& peer) const = 0;
  // Ends every connection and listener; later operations fail with kErrClosed. Idempotent.
  virtual void Close() = 0;
};

}  // namespace larkspan::p2p
