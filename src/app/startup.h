#pragma once
// The program's entry: command line, data folder, hand-off, App, loopback interface, the wait
// and the shutdown sequence. Returns the exit code: 0 normal end, 1 fatal start-up failure,
// 2 bad command line.
#include <span>
#include <string>

#include "util/result.h"
#include <boost/asio/ip/tcp.hpp>

namespace larkspan::app {

// args are the arguments after the program path.
int Main(std::span<const std::string> args);

// A listener on 127.0.0.1:port (0 picks a free port).
Result<boost::asio::ip::tcp::acceptor> OpenLoopbackListener(boost::asio::io_context& io, std::int64_t port);

}  // namespace larkspan::app
