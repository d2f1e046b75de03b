#pragma once
// The computer's network adapters with their IP addresses (platform files: adapters_<os>.cpp).
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "util/result.h"

namespace larkspan::node {

struct Adapter {
  std::string name;  // the adapter's name as the OS shows it (Windows: its friendly name)
  std::vector<boost::asio::ip::address> ips;
};

Result<std::vector<Adapter>> ListAdapters();

}  // namespace larkspan::node
