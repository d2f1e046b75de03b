#pragma once
// The IP addresses of the machine's network interfaces (the OS call lives in the platform file).
#include <boost/asio/ip/address.hpp>
#include <vector>

namespace larkspan::p2p {

// Every address of every interface that is up, loopback included.
std::vector<boost::asio::ip::address> InterfaceAddrs();

}  // namespace larkspan::p2p
