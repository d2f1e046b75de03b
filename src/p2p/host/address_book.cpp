/*
 * Keeps each peer's addresses newest first, with ages_ as a recency list of peers whose list
 * iterator each Entry stores, so refreshing or evicting a peer needs no search.
 */
#include "p2p/host/address_book.h"

#include <algorithm>

namespace larkspan::p2p {

void AddressBook::Add(const PeerId& peer, const std::vector<Multiaddr>& addrs) {
  if (peer.Empty() || addrs.empty()) return;
  auto it = book_.find(peer);
  if (it == book_.end()) {
    // A new peer arriving at the kMaxPeers limit evicts the peer least recently updated, which
    // sits at the back of ages_.
    if (book_.size() >= kMaxPeers) {
      book_.erase(ages_.back());
      ages_.pop_back();
    }
    ages_.push_front(peer);
    it = book_.emplace(peer, Entry{{}, ages_.begin()}).first;
  } else {
    // splice moves the node to the front without invalidating the iterator the entry holds.
    ages_.splice(ages_.begin(), ages_, it->second.age);
  }
  auto& known = it->second.addrs;
  // Walking the input backwards and inserting each at the front keeps the input's order: known [C]
  // plus [A, B] becomes [A, B, C].
  for (auto a = addrs.rbegin(); a != addrs.rend(); ++a) {
    auto [bare, id] = a->SplitPeerId();
    if (bare.Empty() || (id && *id != peer)) continue;
    known.erase(std::remove(known.begin(), known.end(), bare), known.end());
    known.insert(known.begin(), bare);
  }
  if (known.size() > kMaxAddrsPerPeer) known.resize(kMaxAddrsPerPeer);
}

std::vector<Multiaddr> AddressBook::Addrs(const PeerId& peer) const {
  auto it = book_.find(peer);
  return it == book_.end() ? std::vector<Multiaddr>{} : it->second.addrs;
}

void AddressBook::Remove(const PeerId& peer) {
  auto it = book_.find(peer);
  if (it == book_.end()) return;
  ages_.erase(it->second.age);
  book_.erase(it);
}

}  // namespace larkspan::p2p
