/*
 * Runs the connection upgrade as two negotiations in sequence. First it picks a security protocol
 * by multistream-select (Negotiate on the listener's side, SelectOneOf on the dialer's) and runs
 * that handshake with our muxer IDs offered. Then it picks the muxer. The public entry points
 * bound the whole pipeline with upgradeTimeout_ and close the raw connection on any failure,
 * timeout included; upgrade itself closes the secured connection when muxing fails.
 */
#include "p2p/upgrader/upgrader.h"

#include <algorithm>

#include "p2p/multistream/multistream.h"

namespace larkspan::p2p {

Upgrader::Upgrader(std::vector<std::shared_ptr<SecurityTransport>> security, std::vector<std::shared_ptr<Muxer>> muxers,
                   std::chrono::milliseconds upgradeTimeout)
    : security_(std::move(security)), muxers_(std::move(muxers)), upgradeTimeout_(upgradeTimeout) {}

std::vector<std::string> Upgrader::SecurityIds() const {
  std::vector<std::string> ids;
  for (const auto& s : security_) ids.push_back(s->ProtocolId());
  return ids;
}

std::vector<std::string> Upgrader::MuxerIds() const {
  std::vector<std::string> ids;
  for (const auto& m : muxers_) ids.push_back(m->ProtocolId());
  return ids;
}

Task<Result<std::shared_ptr<Connection>>> Upgrader::UpgradeOutbound(std::shared_ptr<RawConn> raw, PeerId peer) {
  auto r = co_await WithTimeout(upgrade(raw, std::move(peer), false), upgradeTimeout_);
  if (!r) raw->Close();
  co_return r;
}

Task<Result<std::shared_ptr<Connection>>> Upgrader::UpgradeInbound(std::shared_ptr<RawConn> raw) {
  auto r = co_await WithTimeout(upgrade(raw, PeerId(), true), upgradeTimeout_);
  if (!r) raw->Close();
  co_return r;
}

Task<Result<std::shared_ptr<Connection>>> Upgrader::upgrade(std::shared_ptr<RawConn> raw, PeerId peer, bool inbound) {
  // Checked first so that an empty preference list never reaches negotiation.
  if (security_.empty() || muxers_.empty()) co_return Fail("upgrader: no security channel or muxer configured");
  auto ids = SecurityIds();
  std::string chosen;
  if (inbound) {
    auto r = co_await Negotiate(ids, *raw);
    if (!r) co_return Fail(Error::Wrap(r.error(), "negotiate security"));
    chosen = *r;
  } else {
    auto r = co_await SelectOneOf(ids, *raw);
    if (!r) co_return Fail(Error::Wrap(r.error(), "negotiate security"));
    chosen = *r;
  }
  auto it = std::find_if(security_.begin(), security_.end(), [&](const auto& s) { return s->ProtocolId() == chosen; });
  // Guards against a negotiated ID that matches none of the configured transports.
  if (it == security_.end()) co_return Fail(Error::Wrap(kErrProtocolNotSupported, "negotiate security"));

  // (g++ 12 mishandles co_await inside a conditional expression: keep them in statements.)
  Result<std::shared_ptr<SecureConn>> secured = Fail(kErrClosed);
  if (inbound) secured = co_await (*it)->SecureInbound(raw, MuxerIds());
  else secured = co_await (*it)->SecureOutbound(raw, peer, MuxerIds());
  if (!secured) co_return Fail(Error::Wrap(secured.error(), chosen + " handshake"));
  auto secure = *secured;
  auto conn = co_await runMuxer(secure, inbound);
  if (!conn) secure->Close();
  co_return conn;
}

Task<Result<std::shared_ptr<Connection>>> Upgrader::runMuxer(std::shared_ptr<SecureConn> secure, bool inbound) {
  auto ids = MuxerIds();
  // The security handshake may already have agreed on a muxer. That choice is used only when it is
  // one we offer; an empty or unknown choice falls back to multistream-select over the secured
  // connection.
  std::string chosen = secure->EarlyMuxer();
  if (chosen.empty() || std::find(ids.begin(), ids.end(), chosen) == ids.end()) {
    Result<std::string> r = Fail(kErrClosed);
    if (inbound) r = co_await Negotiate(ids, *secure);
    else r = co_await SelectOneOf(ids, *secure);
    if (!r) co_return Fail(Error::Wrap(r.error(), "negotiate muxer"));
    chosen = *r;
  }
  for (const auto& m : muxers_)
    if (m->ProtocolId() == chosen) co_return m->NewConnection(secure, inbound);
  // Reached only when negotiation produced an ID that no configured muxer has.
  co_return Fail(Error::Wrap(kErrProtocolNotSupported, "negotiate muxer"));
}

}  // namespace larkspan::p2p
