#pragma once
// Pairing: the addresses a sharing node offers, the pairing link that carries them with the
// peer ID, and the parsing of what a user pastes on the other side.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/host/host.h"
#include "util/result.h"

namespace larkspan::node {

inline constexpr std::string_view kPairPrefix = "larkspan://pair?id=";

// The pairing link: "larkspan://pair?id=" ID then "&a=" ADDR per address (each cut at its first
// "/p2p/"), every part escaped as a form query component. Never fails.
std::string BuildPairURI(std::string_view peerId, const std::vector<std::string>& addrs);

struct PairInput {
  p2p::PeerId id;
  std::vector<std::string> addrs;  // address texts without "/p2p/..."
};

// Parses a pasted pairing link ("larkspan:" in any letter case) or a list of "/p2p/"
// multiaddresses separated by blanks, tabs, line breaks or commas.
Result<PairInput> ParsePairInput(std::string_view input);

// The stored peer ID text and address texts back to dialable form; address texts that do not
// parse are skipped. Fails only on the peer ID.
Result<p2p::PeerInfo> AddrInfo(std::string_view peerId, const std::vector<std::string>& addrs);

// 2 for IPv6, plus 1 for QUIC: IPv4/TCP first, IPv6/QUIC last.
int addrRank(std::string_view addr);

// The addresses worth offering for pairing out of what the host reports, ranked (stable).
// Loopback, link-local, multicast and unspecified addresses never appear; addresses of virtual
// adapters (virtualIps) only when nothing else is left.
std::vector<std::string> filterShareAddrs(const std::vector<p2p::Multiaddr>& hostAddrs,
                                          const std::set<std::string>& virtualIps);

// Text forms of the IP addresses of virtual network adapters (Hyper-V, WSL, Docker, VirtualBox,
// VMware, loopback pseudo-interfaces). Listed afresh at every call; empty when listing fails.
std::set<std::string> virtualIPs();

}  // namespace larkspan::node
