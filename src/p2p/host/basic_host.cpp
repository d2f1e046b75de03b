/*
 * Runs the host. Start builds the security channels, upgrader and transports, binds the listeners,
 * starts one accept loop per listener and registers ping and identify. Every accepted or dialled
 * connection goes through addConn, which records it in conns_, starts its inbound stream loop and
 * an identify exchange, then trims the excess. Concurrent Connect calls for one peer share a
 * DialAttempt in dials_, whose runDial takes dialable addresses from the address book and races
 * them through dialAddrs. Coroutines hold the host by shared_ptr, or weak_ptr where stored. Close,
 * guarded by closed_, closes listeners and connections and cancels dials and tracked tasks.
 */
#include "p2p/host/basic_host.h"

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <set>

#include "p2p/host/conn_manager.h"
#include "p2p/host/interface_addrs.h"
#include "p2p/multistream/multistream.h"
#include "p2p/muxer/yamux/yamux_muxer.h"
#include "p2p/security/noise/noise_security.h"
#include "p2p/security/tls/tls_security.h"
#include "p2p/protocol/identify/identify.h"
#include "p2p/protocol/ping/ping.h"
#include "p2p/transport/tcp/tcp_addr.h"
#include "p2p/transport/quic/quic_transport.h"
#include "p2p/transport/tcp/tcp_transport.h"
#include "p2p/upgrader/upgrader.h"

namespace larkspan::p2p {

namespace {

const std::string kNoiseId = "/noise";
const std::string kTlsId = "/tls/1.0.0";

// Compares the IP text with the wildcard forms; an address that has an ip4 component is judged by
// it alone.
bool isUnspecified(const Multiaddr& addr) {
  auto ip4 = addr.ValueFor("ip4");
  if (ip4) return *ip4 == "0.0.0.0";
  auto ip6 = addr.ValueFor("ip6");
  return ip6 && *ip6 == "::";
}

// addr with its IP component replaced by ip.
std::optional<Multiaddr> withIp(const Multiaddr& addr, const asio::ip::address& ip) {
  std::string text = ip.is_v4() ? "/ip4/" + ip.to_string() : "/ip6/" + ip.to_v6().to_string();
  // Asio appends a %zone to scoped IPv6 text, which is cut off here.
  if (auto pct = text.find('%'); pct != std::string::npos) text.resize(pct);
  const auto& cs = addr.Components();
  for (size_t i = 1; i < cs.size(); ++i) {
    text += "/" + cs[i].name;
    if (!cs[i].value.empty()) text += "/" + cs[i].ValueText();
  }
  // If the rebuilt text does not parse, nullopt is returned and the caller skips that address.
  auto r = Multiaddr::Parse(text);
  if (!r) return std::nullopt;
  return *r;
}

}  // namespace

Result<std::shared_ptr<Host>> Host::Create(asio::any_io_executor ex, HostConfig config) {
  // Start runs only after make_shared because it calls self(), and shared_from_this needs an
  // owning shared_ptr; on failure the host is released and its destructor closes whatever Start
  // opened.
  auto host = std::make_shared<BasicHost>(std::move(ex), std::move(config));
  TRY(host->Start());
  return host;
}

BasicHost::BasicHost(asio::any_io_executor ex, HostConfig config)
    : ex_(std::move(ex)), config_(std::move(config)), id_(PeerId::FromPublicKey(config_.identity.Public())) {}

BasicHost::~BasicHost() { Close(); }

Status BasicHost::Start() {
  // Names other than the two ids are ignored, so a list of only unknown names fails below; the
  // list order is the order handed to the upgrader.
  if (config_.security.empty()) config_.security = {kTlsId, kNoiseId};
  std::vector<std::shared_ptr<SecurityTransport>> security;
  for (const auto& name : config_.security) {
    if (name == kTlsId) security.push_back(MakeTlsSecurity(ex_, config_.identity));
    if (name == kNoiseId) security.push_back(MakeNoiseSecurity(ex_, config_.identity));
  }
  if (security.empty()) return Fail("host: none of the configured security channels is available");
  std::vector<std::shared_ptr<Muxer>> muxers{MakeYamuxMuxer(ex_)};
  auto upgrader = std::make_shared<Upgrader>(std::move(security), std::move(muxers), config_.upgradeTimeout);
  // QUIC is added ahead of TCP, and listening and dialling both take the first transport that
  // accepts an address, so QUIC wins where both could.
  if (config_.enableQuic) transports_.push_back(MakeQuicTransport(ex_, config_.identity));
  transports_.push_back(MakeTcpTransport(ex_, upgrader));

  std::vector<std::string> failures;
  for (const auto& addr : config_.listenAddrs) {
    auto t = std::find_if(transports_.begin(), transports_.end(), [&](const auto& t) { return t->CanListen(addr); });
    if (t == transports_.end()) {
      failures.push_back(addr.ToString() + ": no transport");
      continue;
    }
    auto l = (*t)->Listen(addr);
    if (!l) {
      failures.push_back(l.error().Message());
      continue;
    }
    listeners_.push_back(*l);
  }
  // A dial-only host with no listen addresses succeeds; otherwise one bound address is enough, and
  // the other failures appear only in this error.
  if (!config_.listenAddrs.empty() && listeners_.empty()) {
    std::string msg = "no listen address could be bound";
    for (const auto& f : failures) msg += "; " + f;
    return Fail(msg);
  }
  // Each accept loop holds a strong reference, so the host lives while a listener is accepting.
  for (const auto& l : listeners_) asio::co_spawn(ex_, acceptLoop(self(), l), asio::detached);
  SetStreamHandler(std::string(kPingProtocol), [](std::shared_ptr<Stream> s) -> Task<> { co_await HandlePing(s); });
  // The stored handler captures only a weak pointer; a strong one would make the host own a
  // handler that owns the host.
  std::weak_ptr<BasicHost> weak = self();
  SetStreamHandler(std::string(kIdentifyProtocol), [weak](std::shared_ptr<Stream> s) -> Task<> {
    if (auto self = weak.lock()) co_await serveIdentify(self, s);
    else s->Reset();
  });
  return Status{};
}

std::vector<Multiaddr> BasicHost::ListenAddrs() const {
  std::vector<Multiaddr> out;
  for (const auto& l : listeners_) out.push_back(l->Addr());
  return out;
}

std::vector<Multiaddr> BasicHost::Addrs() const {
  std::vector<Multiaddr> out;
  std::vector<asio::ip::address> ifaces;
  bool haveIfaces = false;
  for (const auto& addr : ListenAddrs()) {
    if (!isUnspecified(addr)) {
      out.push_back(addr);
      continue;
    }
    if (!haveIfaces) {
      ifaces = interfaceAddrs_.Get([] { return InterfaceAddrs(); });
      haveIfaces = true;
    }
    bool v4 = addr.Has("ip4");
    for (const auto& ip : ifaces) {
      if (ip.is_v4() != v4) continue;
      // Link-local IPv6 addresses need a zone to be dialled: not worth announcing.
      if (ip.is_v6() && (ip.to_v6().is_link_local() || ip.to_v6().is_v4_mapped())) continue;
      if (auto a = withIp(addr, ip)) out.push_back(*a);
    }
  }
  std::vector<Multiaddr> unique;
  for (auto& a : out)
    if (std::find(unique.begin(), unique.end(), a) == unique.end()) unique.push_back(std::move(a));
  return unique;
}

void BasicHost::SetStreamHandler(std::string protocol, StreamHandler handler) {
  handlers_[std::move(protocol)] = std::move(handler);
}

void BasicHost::RemoveStreamHandler(const std::string& protocol) {
  if (protocol == kIdentifyProtocol || protocol == kPingProtocol) return;  // always served
  handlers_.erase(protocol);
}

std::vector<std::string> BasicHost::protocols() const {
  // handlers_ is a std::map, so the list is sorted; it is both what inbound negotiation offers and
  // what identify announces.
  std::vector<std::string> out;
  for (const auto& [p, h] : handlers_) out.push_back(p);
  return out;
}

std::vector<std::shared_ptr<Connection>> BasicHost::ConnsToPeer(const PeerId& peer) const {
  std::vector<std::shared_ptr<Connection>> out;
  auto it = conns_.find(peer);
  if (it == conns_.end()) return out;
  // Entries are appended in addConn, so this keeps oldest-first order while skipping closed
  // connections that have not been removed yet.
  for (const auto& e : it->second)
    if (!e.conn->IsClosed()) out.push_back(e.conn);
  return out;
}

size_t BasicHost::ConnCount() const {
  size_t n = 0;
  for (const auto& [p, list] : conns_) n += list.size();
  return n;
}

void BasicHost::Close() {
  if (closed_) return;
  closed_ = true;
  for (auto& l : listeners_) l->Close();
  // conns_ is moved out and cleared first, so anything that runs during the closes sees an empty
  // map; clear puts the moved-from map in a known state.
  auto conns = std::move(conns_);
  conns_.clear();
  for (auto& [peer, list] : conns)
    for (auto& e : list) e.conn->Close();
  auto dials = std::move(dials_);
  dials_.clear();
  // Terminal cancellation reaches each runDial through the slot bound when it was spawned.
  for (auto& [peer, d] : dials) d->cancel.emit(asio::cancellation_type::terminal);
  auto tasks = std::move(tasks_);
  tasks_.clear();
  for (auto& [id, sig] : tasks) sig->emit(asio::cancellation_type::terminal);
  // Called from outside the io_context's thread, an emit only queues the cancellation, which then
  // refers into the signal: the signals stay alive until it has run.
  asio::post(ex_, [dials = std::move(dials), tasks = std::move(tasks)] {});
}

// ---- tasks

void BasicHost::spawnTracked(Task<> task) {
  auto id = nextId_++;
  auto sig = std::make_shared<asio::cancellation_signal>();
  tasks_.emplace(id, sig);
  std::weak_ptr<BasicHost> weak = self();
  // The completion handler owns the signal: the coroutine's cancellation state lives in the
  // signal's memory, so it must not go before the coroutine does. A handler that throws ends its
  // own stream only.
  auto done = [weak, id, sig](std::exception_ptr) {
    // After Close the id is already gone from tasks_, so the erase does nothing; the weak pointer
    // keeps a running task from holding the host.
    if (auto self = weak.lock()) self->tasks_.erase(id);
  };
  // Binding the slot is what lets Close cancel the task through sig.
  asio::co_spawn(ex_, std::move(task), asio::bind_cancellation_slot(sig->slot(), std::move(done)));
}

// ---- connections

void BasicHost::addConn(std::shared_ptr<Connection> conn) {
  // A connection accepted or dialled after Close is closed at once instead of being recorded.
  if (closed_) {
    conn->Close();
    return;
  }
  auto now = Clock::now();
  // opened and lastUsed both start at now; the entry goes to the back, which bestConn treats as
  // newest.
  conns_[conn->RemotePeer()].push_back(ConnEntry{nextId_++, conn, now, now});
  // The stream loop is detached, not tracked: it ends when AcceptStream fails or closed_ is set,
  // and then removes the connection itself.
  asio::co_spawn(ex_, streamLoop(self(), conn), asio::detached);
  spawnTracked(identifyConn(self(), conn));
  // Trimming after the insert counts the new connection, though the grace period keeps it from
  // being chosen.
  trimConns();
}

void BasicHost::removeConn(const std::shared_ptr<Connection>& conn) {
  auto it = conns_.find(conn->RemotePeer());
  if (it == conns_.end()) return;
  // Matches by pointer; an emptied per-peer list is erased, so a found key always has entries.
  std::erase_if(it->second, [&](const ConnEntry& e) { return e.conn == conn; });
  if (it->second.empty()) conns_.erase(it);
}

void BasicHost::touch(const std::shared_ptr<Connection>& conn) {
  auto it = conns_.find(conn->RemotePeer());
  if (it == conns_.end()) return;
  for (auto& e : it->second)
    if (e.conn == conn) e.lastUsed = Clock::now();
}

// ConnsToTrim works on ids, so byId maps them back, and the snapshot is needed because removeConn
// edits conns_ inside the loop.
void BasicHost::trimConns() {
  if (ConnCount() <= config_.connHighWater) return;
  std::vector<ConnUsage> usage;
  std::map<uint64_t, std::shared_ptr<Connection>> byId;
  for (const auto& [peer, list] : conns_)
    for (const auto& e : list) {
      usage.push_back(ConnUsage{e.id, e.opened, e.lastUsed});
      byId[e.id] = e.conn;
    }
  for (auto id : ConnsToTrim(std::move(usage), config_.connHighWater, config_.connLowWater, Clock::now(),
                             config_.connGracePeriod)) {
    auto conn = byId[id];
    removeConn(conn);
    conn->Close();
  }
}

std::shared_ptr<Connection> BasicHost::bestConn(const PeerId& peer) {
  auto it = conns_.find(peer);
  if (it == conns_.end()) return nullptr;
  // The newest live connection: older ones are the first the manager trims.
  for (auto e = it->second.rbegin(); e != it->second.rend(); ++e)
    if (!e->conn->IsClosed()) return e->conn;
  return nullptr;
}

Task<> BasicHost::acceptLoop(std::shared_ptr<BasicHost> self, std::shared_ptr<Listener> listener) {
  while (!self->closed_) {
    auto conn = co_await listener->Accept();
    if (!conn) {
      // Other errors are skipped and the listener keeps accepting; only a closed listener or a
      // closed host ends the loop.
      if (conn.error().Is(kErrClosed) || self->closed_) break;
      continue;
    }
    self->addConn(*conn);
  }
}

Task<> BasicHost::streamLoop(std::shared_ptr<BasicHost> self, std::shared_ptr<Connection> conn) {
  while (!self->closed_) {
    auto s = co_await conn->AcceptStream();
    if (!s) break;
    self->touch(conn);
    // Each stream gets its own tracked coroutine, so a slow handler does not hold up accepting and
    // Close can cancel it.
    self->spawnTracked(handleStream(self, *s));
  }
  conn->Close();
  self->removeConn(conn);
}

Task<> BasicHost::handleStream(std::shared_ptr<BasicHost> self, std::shared_ptr<Stream> stream) {
  // Negotiation is bounded by negotiateTimeout; the deadline is lifted afterwards so the handler's
  // own work is not cut short.
  stream->SetDeadline(Clock::now() + self->config_.negotiateTimeout);
  // protocols() is a snapshot of handlers_ taken now, hence the second lookup below.
  auto chosen = co_await Negotiate(self->protocols(), *stream);
  if (!chosen) {
    stream->Reset();
    co_return;
  }
  stream->SetDeadline(Deadline::max());
  auto it = self->handlers_.find(*chosen);
  if (it == self->handlers_.end()) {  // removed while negotiating
    stream->Reset();
    co_return;
  }
  stream->SetProtocol(*chosen);
  // The handler is copied before it is awaited, so replacing or removing the map entry meanwhile
  // does not destroy the function being run.
  auto handler = it->second;
  co_await handler(std::move(stream));
}

// ---- identify

Task<> BasicHost::identifyConn(std::shared_ptr<BasicHost> self, std::shared_ptr<Connection> conn) {
  // Opens its own outbound stream; any failure just ends identify and leaves the connection up.
  auto s = co_await conn->OpenStream();
  if (!s) co_return;
  auto stream = *s;
  stream->SetDeadline(Clock::now() + kIdentifyTimeout);
  auto neg = co_await SelectProtoOrFail(std::string(kIdentifyProtocol), *stream);
  if (!neg) {
    stream->Reset();
    co_return;
  }
  auto info = co_await ReadIdentify(stream);
  // Only the peer's listen addresses are kept, and nothing is written after Close.
  if (!info || self->closed_) co_return;
  self->book_.Add(conn->RemotePeer(), info->listenAddrs);
}

Task<> BasicHost::serveIdentify(std::shared_ptr<BasicHost> self, std::shared_ptr<Stream> stream) {
  // Built on each request, so the announced addresses and protocols are current; observedAddr is
  // the peer's address as seen from this side.
  IdentifyInfo info;
  info.publicKey = self->config_.identity.Public();
  info.listenAddrs = self->Addrs();
  info.protocols = self->protocols();
  info.observedAddr = stream->RemoteAddr();
  info.protocolVersion = std::string(kIdentifyProtocolVersion);
  info.agentVersion = self->config_.agentVersion;
  stream->SetDeadline(Clock::now() + kIdentifyTimeout);
  if (!co_await WriteIdentify(stream, std::move(info))) stream->Reset();
}

// ---- dialing

std::vector<Multiaddr> BasicHost::dialableAddrs(const PeerId& peer) const {
  // Starts from the address book's newest-first order and keeps the addresses some transport can
  // dial.
  std::vector<Multiaddr> out;
  for (const auto& a : book_.Addrs(peer)) {
    bool ok = std::any_of(transports_.begin(), transports_.end(), [&](const auto& t) { return t->CanDial(a); });
    if (ok) out.push_back(a);
  }
  // Loopback first (nothing is faster), then QUIC before TCP (one round trip instead of three; TCP
  // follows kDialStagger later if QUIC has not finished).
  auto rank = [](const Multiaddr& m) {
    // Ranks are loopback QUIC 0, other loopback 1, non-loopback QUIC 2 and the rest 3; stable_sort
    // keeps book order within a rank.
    auto ip4 = m.ValueFor("ip4");
    auto ip6 = m.ValueFor("ip6");
    bool loop = (ip4 && ip4->starts_with("127.")) || (ip6 && *ip6 == "::1");
    return (loop ? 0 : 2) + (m.Has("quic-v1") ? 0 : 1);
  };
  std::stable_sort(out.begin(), out.end(), [&](const Multiaddr& a, const Multiaddr& b) { return rank(a) < rank(b); });
  return out;
}

Task<Status> BasicHost::Connect(PeerInfo peer) {
  if (closed_) co_return Fail(kErrClosed);
  if (peer.id == id_) co_return Fail("cannot dial ourselves");
  // The addresses are stored before the existing-connection check, so they are kept even when no
  // dial happens.
  book_.Add(peer.id, peer.addrs);
  if (bestConn(peer.id)) co_return Status{};

  // operator[] creates an empty slot for the first caller; later callers for the same peer find
  // the running attempt and join it.
  auto& slot = dials_[peer.id];
  if (!slot) {
    slot = std::make_shared<DialAttempt>();
    // The dial is detached, with its cancellation bound to attempt->cancel, which fires when the
    // last waiter gives up or when Close runs.
    asio::co_spawn(ex_, runDial(self(), peer.id, slot),
                   asio::bind_cancellation_slot(slot->cancel.slot(), asio::detached));
  }
  auto attempt = slot;
  ++attempt->waiters;
  // Loops until runDial marks the attempt finished; a wait that fails after that still falls
  // through to the shared result.
  while (!attempt->finished) {
    auto w = co_await attempt->done.Wait();
    if (!w && !attempt->finished) {
      // Our caller gave up; the attempt goes on only while someone else waits for it.
      if (--attempt->waiters == 0) attempt->cancel.emit(asio::cancellation_type::terminal);
      co_return Fail(w.error());
    }
  }
  --attempt->waiters;
  co_return attempt->result;
}

Task<> BasicHost::runDial(std::shared_ptr<BasicHost> self, PeerId peer, std::shared_ptr<DialAttempt> attempt) {
  auto addrs = self->dialableAddrs(peer);
  Status result;
  if (addrs.empty()) {
    result = Fail("no dialable address for " + peer.ToString());
  } else {
    // dialAddrs yields at most one connection; if the host closed meanwhile, that connection is
    // closed instead of added.
    auto conn = co_await self->dialAddrs(peer, addrs);
    if (!conn) {
      result = Fail(conn.error());
    } else if (self->closed_) {
      (*conn)->Close();
      result = Fail(kErrClosed);
    } else {
      self->addConn(*conn);
    }
  }
  // finished and result are set before NotifyAll, so every woken waiter sees them.
  attempt->finished = true;
  attempt->result = std::move(result);
  auto it = self->dials_.find(peer);
  // The entry is removed only if it still holds this attempt, since Close may already have emptied
  // the map.
  if (it != self->dials_.end() && it->second == attempt) self->dials_.erase(it);
  attempt->done.NotifyAll();
}

namespace {

// Shared by dialAddrs and its dialOne coroutines: winner is the first connection, inflight counts
// running dials, over marks that dialAddrs has stopped waiting, and signals lets it cancel the
// stragglers.
struct DialRace {
  Notifier event;
  std::shared_ptr<Connection> winner;
  std::vector<Error> errors;
  int inflight = 0;
  bool over = false;
  std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
};

Task<> dialOne(std::shared_ptr<DialRace> race, std::shared_ptr<Transport> t, Multiaddr addr, PeerId peer,
               std::vector<BlackHoleDetector*> detectors, std::shared_ptr<const void> detectorsOwner) {
  // detectorsOwner holds the host, which owns the detectors the raw pointers refer to, until the
  // dial finishes.
  auto r = co_await t->Dial(addr, peer);
  --race->inflight;
  // A dial we gave up on says nothing about the path.
  if (r || !race->over)
    for (auto* d : detectors) d->Record(r.has_value());
  // Only the first success is kept; later ones, and any that arrive after the race ended, are
  // closed.
  if (r && (race->over || race->winner)) (*r)->Close();
  else if (r) race->winner = *r;
  else race->errors.push_back(r.error());
  race->event.NotifyAll();
}

}  // namespace

Task<Result<std::shared_ptr<Connection>>> BasicHost::dialAddrs(PeerId peer, std::vector<Multiaddr> addrs) {
  // Starts the first address at once and each next one when nothing is in flight or kDialStagger
  // has passed since the last start: with A, B, C, if A fails after 100 ms B starts then, but if A
  // is still running at 250 ms B starts alongside it.
  auto race = std::make_shared<DialRace>();
  size_t next = 0;
  auto nextStart = Clock::now();
  bool canceled = false;
  while (!race->winner) {
    bool more = next < addrs.size();
    if (more && (race->inflight == 0 || Clock::now() >= nextStart)) {
      const auto& addr = addrs[next++];
      auto t = std::find_if(transports_.begin(), transports_.end(), [&](const auto& t) { return t->CanDial(addr); });
      // Addresses no transport can dial are skipped without recording an error.
      if (t == transports_.end()) continue;
      auto detectors = detectorsFor(addr);
      bool blocked = false;
      // An address counted by any detector that advises against dialling is skipped, with an error
      // naming it.
      for (auto* d : detectors) blocked = blocked || !d->ShouldDial();
      if (blocked) {
        race->errors.push_back(Error::New(addr.ToString() + ": path looks blocked, dial skipped"));
        continue;
      }
      auto sig = std::make_shared<asio::cancellation_signal>();
      race->signals.push_back(sig);
      ++race->inflight;
      asio::co_spawn(ex_, dialOne(race, *t, addr, peer, detectors, self()),
                     asio::bind_cancellation_slot(sig->slot(), asio::detached));
      nextStart = Clock::now() + kDialStagger;
      continue;
    }
    // All addresses have been started and none is running, so every dial failed or was skipped.
    if (!more && race->inflight == 0) break;
    // Wakes on a dial's outcome, or at nextStart while addresses remain; a timeout only re-enters
    // the loop.
    auto w = co_await race->event.Wait(more ? nextStart : Deadline::max());
    // Only cancellation of this coroutine ends the race early.
    if (!w && w.error().Is(kErrCanceled)) {
      canceled = true;
      break;
    }
  }
  // over is set before cancelling, so dials that end afterwards close any connection they get and,
  // on failure, leave the detectors untouched.
  race->over = true;
  for (auto& sig : race->signals) sig->emit(asio::cancellation_type::terminal);
  if (race->winner) co_return race->winner;
  if (canceled) co_return Fail(kErrCanceled);
  // Keep the first cause recognisable (a wrong peer, a refusal) and name all of them.
  std::string msg = "dial " + peer.ToString() + ":";
  for (const auto& e : race->errors) msg += " [" + e.Message() + "]";
  // No errors means every address lacked a transport, so the plain message is returned.
  if (race->errors.empty()) co_return Fail(msg);
  co_return Fail(Error::Wrapping(race->errors.front(), msg));
}

std::vector<BlackHoleDetector*> BasicHost::detectorsFor(const Multiaddr& addr) {
  std::vector<BlackHoleDetector*> out;
  // A QUIC address over IPv6 counts towards both detectors.
  if (addr.Has("udp")) out.push_back(&udpBlackHole_);
  if (addr.Has("ip6")) out.push_back(&ip6BlackHole_);
  return out;
}

// ---- streams

Task<Result<std::shared_ptr<Stream>>> BasicHost::NewStream(PeerId peer, std::string protocol) {
  if (closed_) co_return Fail(kErrClosed);
  // Without a connection, Connect with no addresses dials whatever the address book holds.
  auto conn = bestConn(peer);
  if (!conn) {
    // A named argument: g++ 12 destroys braced temporaries inside a co_await expression twice.
    PeerInfo known{peer, {}};
    CO_TRY(co_await Connect(std::move(known)));
    // Looked up again because the connection Connect made may already be closed.
    conn = bestConn(peer);
    if (!conn) co_return Fail(Error::Wrap(kErrClosed, "connection to " + peer.ToString()));
  }
  CO_TRY_ASSIGN(auto stream, co_await conn->OpenStream());
  touch(conn);
  // Negotiation is bounded by negotiateTimeout, and the deadline is lifted before the stream goes
  // to the caller.
  stream->SetDeadline(Clock::now() + config_.negotiateTimeout);
  auto r = co_await SelectProtoOrFail(protocol, *stream);
  if (!r) {
    stream->Reset();
    co_return Fail(r.error());
  }
  stream->SetDeadline(Deadline::max());
  stream->SetProtocol(protocol);
  co_return stream;
}

}  // namespace larkspan::p2p
