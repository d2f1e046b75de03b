#pragma once
// The in-memory address book: the addresses we know for each peer, newest first. Bounded in peers
// and in addresses per peer, so a peer that announces many addresses cannot grow it without limit.
#include <list>
#include <unordered_map>
#include <vector>

#include "p2p/multiaddr/multiaddr.h"

namespace larkspan::p2p {

class AddressBook {
 public:
  static constexpr size_t kMaxAddrsPerPeer = 32;
  static constexpr size_t kMaxPeers = 4096;

  // Adds addrs (a trailing /p2p/<id> is removed; addresses of another peer are dropped). Known
  // addresses move to the front; beyond the limits the oldest entries go.
  void Add(const PeerId& peer, const std::vector<Multiaddr>& addrs);
  std::vector<Multiaddr> Addrs(const PeerId& peer) const;
  void Remove(const PeerId& peer);
  size_t PeerCount() const { return book_.size(); }

 private:
  struct Entry {
    std::vector<Multiaddr> addrs;
    std::list<PeerId>::iterator age;
  };
  std::unordered_map<PeerId, Entry> book_;
  std::list<PeerId> ages_;  // most recently updated first
};

}  // namespace larkspan::p2p
