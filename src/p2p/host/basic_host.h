#pragma once
// The host implementation behind Host::Create: transports and their listeners, the connections
// (one accept loop each), the address book, shared dial attempts, the connection manager, and the
// inbound stream dispatch (identify and ping always served).
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

#include "p2p/host/address_book.h"
#include "p2p/host/host.h"
#include "p2p/transport/black_hole_detector.h"
#include "util/notifier.h"
#include "util/recent_value.h"

namespace larkspan::p2p {

// Time between the start of one address's dial and the next when the first has not finished.
inline constexpr auto kDialStagger = std::chrono::milliseconds(250);

class BasicHost final : public Host {
 public:
  BasicHost(asio::any_io_executor ex, HostConfig config);
  ~BasicHost() override;

  // Sets up the transports and binds the listen addresses.
  Status Start();

  PeerId Id() const override { return id_; }
  std::vector<Multiaddr> Addrs() const override;
  std::vector<Multiaddr> ListenAddrs() const override;
  Task<Status> Connect(PeerInfo peer) override;
  Task<Result<std::shared_ptr<Stream>>> NewStream(PeerId peer, std::string protocol) override;
  void SetStreamHandler(std::string protocol, StreamHandler handler) override;
  void RemoveStreamHandler(const std::string& protocol) override;
  std::vector<std::shared_ptr<Connection>> ConnsToPeer(const PeerId& peer) const override;
  void Close() override;

  // The addresses the address book holds for the peer.
  std::vector<Multiaddr> PeerAddrs(const PeerId& peer) const { return book_.Addrs(peer); }
  // Every open connection.
  size_t ConnCount() const;

 private:
  struct ConnEntry {
    uint64_t id;
    std::shared_ptr<Connection> conn;
    Clock::time_point opened;
    Clock::time_point lastUsed;
  };
  struct DialAttempt {
    Notifier done;
    bool finished = false;
    Status result;
    int waiters = 0;
    asio::cancellation_signal cancel;
  };

  std::shared_ptr<BasicHost> self() { return std::static_pointer_cast<BasicHost>(shared_from_this()); }
  // Spawns a task that Close cancels.
  void spawnTracked(Task<> task);

  std::vector<Multiaddr> dialableAddrs(const PeerId& peer) const;
  std::shared_ptr<Connection> bestConn(const PeerId& peer);
  void addConn(std::shared_ptr<Connection> conn);
  void removeConn(const std::shared_ptr<Connection>& conn);
  void touch(const std::shared_ptr<Connection>& conn);
  void trimConns();
  std::vector<std::string> protocols() const;

  static Task<> acceptLoop(std::shared_ptr<BasicHost> self, std::shared_ptr<Listener> listener);
  static Task<> streamLoop(std::shared_ptr<BasicHost> self, std::shared_ptr<Connection> conn);
  static Task<> handleStream(std::shared_ptr<BasicHost> self, std::shared_ptr<Stream> stream);
  static Task<> identifyConn(std::shared_ptr<BasicHost> self, std::shared_ptr<Connection> conn);
  static Task<> serveIdentify(std::shared_ptr<BasicHost> self, std::shared_ptr<Stream> stream);
  static Task<> runDial(std::shared_ptr<BasicHost> self, PeerId peer, std::shared_ptr<DialAttempt> attempt);
  Task<Result<std::shared_ptr<Connection>>> dialAddrs(PeerId peer, std::vector<Multiaddr> addrs);
  // The black-hole detectors an address's dial counts towards (UDP, IPv6).
  std::vector<BlackHoleDetector*> detectorsFor(const Multiaddr& addr);

  asio::any_io_executor ex_;
  HostConfig config_;
  PeerId id_;
  std::vector<std::shared_ptr<Transport>> transports_;
  std::vector<std::shared_ptr<Listener>> listeners_;
  // The machine's interface addresses, asked of the system at most once a second: Addrs() is polled.
  mutable RecentValue<std::vector<asio::ip::address>> interfaceAddrs_{std::chrono::seconds(1)};
  std::unordered_map<PeerId, std::vector<ConnEntry>> conns_;
  std::unordered_map<PeerId, std::shared_ptr<DialAttempt>> dials_;
  std::map<std::string, StreamHandler> handlers_;
  AddressBook book_;
  BlackHoleDetector udpBlackHole_{"udp"};
  BlackHoleDetector ip6BlackHole_{"ipv6"};
  std::map<uint64_t, std::shared_ptr<asio::cancellation_signal>> tasks_;
  uint64_t nextId_ = 1;
  bool closed_ = false;
};

}  // namespace larkspan::p2p
