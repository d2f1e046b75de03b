/*
 * Builds the node from defaulted options and a loaded identity key, and manages its two hosts.
 * StartHost creates the serving host, which listens and dispatches the message and file protocols;
 * dialHost lazily creates a client host for sends made while not sharing. open connects through
 * the configured dialer and opens a stream, both under one deadline. mu_ guards srv_ and cli_, and
 * at most one of them is set at a time, because StartHost drops the client host and dialHost
 * prefers the serving one.
 */
#include "node/node.h"

#include "node/errors.h"
#include "node/key_file.h"
#include "node/pair.h"

namespace larkspan::node {

namespace {

template <class D>
void defaultTo(D& v, D def) {
  if (v == D::zero()) v = def;
}

}  // namespace

std::string shortId(const p2p::PeerId& id) {
  std::string text = id.ToString();
  // A 10-character text stays whole; an 11-character one becomes "…" and its last 8 characters.
  if (text.size() <= 10) return text;
  return "\u2026" + text.substr(text.size() - 8);
}

EventVars idVars(const p2p::PeerId& id) { return EventVars{{"peer", id.ToString()}, {"id", shortId(id)}}; }

Result<std::shared_ptr<Node>> Node::New(asio::any_io_executor ex, Options opt) {
  if (opt.Port == 0) opt.Port = kDefaultPort;
  // Filling in the absent dialer and callback lets later code call them without checks.
  if (!opt.Dialer) opt.Dialer = std::make_shared<DirectDialer>();
  if (!opt.OnEvent) opt.OnEvent = [](const Event&) {};
  defaultTo(opt.ConnectTimeout, kConnectTimeout);
  defaultTo(opt.MessageTimeout, kMessageTimeout);
  defaultTo(opt.FileReplyTimeout, kFileReplyTimeout);
  defaultTo(opt.StreamIdleTimeout, kStreamIdleTimeout);
  // Loaded before the node exists, so an unreadable or undecodable key file stops construction and
  // no host is made.
  auto key = loadOrCreateKey(opt.KeyFile);
  if (!key) return Fail(Error::Wrap(key.error(), "identity key"));
  return std::shared_ptr<Node>(new Node(std::move(ex), std::move(opt), std::move(*key)));
}

Node::Node(asio::any_io_executor ex, Options opt, p2p::PrivateKey priv)
    : ex_(std::move(ex)), opt_(std::move(opt)), priv_(std::move(priv)), id_(p2p::PeerId::FromPublicKey(priv_.Public())) {}

Node::~Node() {
  // Handlers hold only weak references; closing here ends what is left.
  if (srv_) srv_->Close();
  if (cli_) cli_->Close();
}

p2p::HostConfig Node::hostConfig(std::vector<p2p::Multiaddr> listen) const {
  p2p::HostConfig cfg;
  cfg.identity = priv_;
  cfg.listenAddrs = std::move(listen);
  cfg.security = {"/tls/1.0.0", "/noise"};
  cfg.connHighWater = 192;
  cfg.connLowWater = 160;
  // Applied last, so extra options can override any setting above.
  for (const auto& o : opt_.ExtraOptions) o(cfg);
  return cfg;
}

// Handlers hold the node weakly: the host they belong to may outlive it briefly.
Task<> Node::runHandler(std::weak_ptr<Node> weak, std::shared_ptr<p2p::Stream> s,
                        Task<> (Node::*handler)(std::shared_ptr<p2p::Stream>)) {
  auto self = weak.lock();
  // The node is gone, so the stream is reset rather than left open with no reader.
  if (!self) {
    s->Reset();
    co_return;
  }
  // self keeps the node alive until the handler's coroutine finishes.
  co_await ((*self).*handler)(std::move(s));
}

Status Node::StartHost() {
  std::lock_guard lock(mu_);
  // A second call while sharing succeeds without making another host.
  if (srv_) return {};
  // No transfer of ours runs while sharing is off, so any temporary file is a leftover.
  removeLeftoverParts();
  // The client host is closed before the serving host exists; sends made afterwards go through the
  // serving host.
  if (cli_) {
    cli_->Close();
    cli_.reset();
  }
  const int p = opt_.Port;
  std::vector<p2p::Multiaddr> listen;
  // With port 4001 this gives TCP and QUIC listeners on all IPv4 and all IPv6 interfaces.
  for (const char* f : {"/ip4/0.0.0.0/tcp/%d", "/ip4/0.0.0.0/udp/%d/quic-v1", "/ip6/::/tcp/%d", "/ip6/::/udp/%d/quic-v1"}) {
    // A port outside 0..65535 leaves an address that cannot be parsed; creating the host then fails.
    if (auto a = p2p::Multiaddr::Parse(Format(f, p))) listen.push_back(std::move(*a));
  }
  // If no address parsed, no host is created and the error names the port.
  Result<std::shared_ptr<p2p::Host>> host = listen.empty()
                                                ? Result<std::shared_ptr<p2p::Host>>(Fail(Format("invalid port %d", p)))
                                                : p2p::Host::Create(ex_, hostConfig(std::move(listen)));
  // Wrapping keeps the host error matchable with Is while the message adds the port.
  if (!host) return Fail(Error::Wrapping(host.error(), Format("start host on port %d: %w", p, host.error())));

  // Handlers capture a weak pointer, so the host's registrations do not keep the node alive.
  std::weak_ptr<Node> weak = weak_from_this();
  (*host)->SetStreamHandler(std::string(kMsgProtocol), [weak](std::shared_ptr<p2p::Stream> s) {
    return runHandler(weak, std::move(s), &Node::handleMsg);
  });
  (*host)->SetStreamHandler(std::string(kFileProtocol), [weak](std::shared_ptr<p2p::Stream> s) {
    return runHandler(weak, std::move(s), &Node::handleFile);
  });
  srv_ = *host;
  emit("info", "ev.hoststart", std::nullopt, "Sharing started, Peer ID %s, port %d", srv_->Id().ToString(), p);
  return {};
}

void Node::StopHost() {
  std::shared_ptr<p2p::Host> host;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock and closed after it is released, so mu_ is not held while the host
    // shuts down.
    host = std::move(srv_);
    srv_.reset();
  }
  if (!host) return;
  host->Close();
  emit("info", "ev.hoststop", std::nullopt, "Sharing stopped");
}

void Node::Close() {
  // StopHost locks mu_ itself, so it runs before the lock is taken here.
  StopHost();
  std::lock_guard lock(mu_);
  if (cli_) {
    cli_->Close();
    cli_.reset();
  }
}

bool Node::Running() const {
  std::lock_guard lock(mu_);
  return srv_ != nullptr;
}

p2p::PeerId Node::PeerID() const { return id_; }

int Node::Port() const { return opt_.Port; }

std::shared_ptr<p2p::Host> Node::ServingHost() const {
  std::lock_guard lock(mu_);
  return srv_;
}

std::optional<std::vector<std::string>> Node::ShareAddrs() const {
  auto host = ServingHost();
  if (!host) return std::nullopt;
  return filterShareAddrs(host->Addrs(), virtualIPs_.Get([] { return virtualIPs(); }));
}

Result<std::shared_ptr<p2p::Host>> Node::dialHost() {
  std::lock_guard lock(mu_);
  // While sharing, sends reuse the serving host rather than creating a client host.
  if (srv_) return srv_;
  if (cli_) return cli_;
  // No listen addresses: the client host only dials out.
  auto host = p2p::Host::Create(ex_, hostConfig({}));
  if (!host) return Fail(host.error());
  cli_ = *host;
  return cli_;
}

Task<Result<std::shared_ptr<p2p::Stream>>> Node::open(p2p::PeerId peer, std::vector<p2p::Multiaddr> addrs,
                                                      std::string protocol) {
  auto host = dialHost();
  if (!host) {
    co_return Fail(Error::Wrapping(kErrConnectFailed, Format("%w: start node: %v", kErrConnectFailed, host.error())));
  }
  // Refused before any dialing, by comparing with the chosen host's own ID.
  if (peer == (*host)->Id()) co_return Fail(kErrSelfSend);

  // One limit for connecting and opening together.
  const Deadline deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(opt_.ConnectTimeout);
  // Named locals rather than temporaries inside co_await: g++ 12 destroys some of those twice.
  p2p::PeerInfo info{peer, std::move(addrs)};
  Task<Status> connect = opt_.Dialer->Connect(*host, std::move(info));
  auto connected = co_await WithDeadline(std::move(connect), deadline);
  if (!connected) {
    co_return Fail(Error::Wrapping(kErrConnectFailed, Format("%w: %v", kErrConnectFailed, connected.error())));
  }
  // Used only for the event; when no connection is listed, the stream is still opened.
  if (auto conns = (*host)->ConnsToPeer(peer); !conns.empty()) {
    emit("info", "ev.connected", idVars(peer), "[DIAL] Connected to %s via %s", peer.ToString(),
         conns.front()->RemoteAddr().ToString());
  }
  Task<Result<std::shared_ptr<p2p::Stream>>> opening = (*host)->NewStream(peer, std::move(protocol));
  co_return co_await WithDeadline(std::move(opening), deadline);
}

}  // namespace larkspan::node
