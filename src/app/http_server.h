#pragma once
// The loopback HTTP/1.1 server: one coroutine per connection on the network executor, a limit
// only on reading a request's header, and a graceful shutdown that waits for requests in
// progress while idle connections are closed at once.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <functional>
#include <memory>
#include <set>

#include "app/http_request.h"
#include "util/async.h"

namespace larkspan::app {

class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  // Fills the response; the server adds Content-Length and the connection handling.
  using Handler = std::function<Task<void>(Request&, Response&)>;

  struct Limits {
    Clock::duration headerTimeout = std::chrono::seconds(10);
    std::uint32_t headerLimit = 1 << 20;
  };

  static std::shared_ptr<HttpServer> Create(asio::ip::tcp::acceptor acceptor, Handler handler, Limits limits);

  // Starts accepting on the acceptor's executor.
  void Start();

  // Stops accepting, closes idle connections and waits for requests in progress until they end
  // or the deadline passes; then closes whatever is left. Blocks the caller, which must not be
  // the network thread.
  void Shutdown(Deadline deadline);

 private:
  struct Conn {
    explicit Conn(asio::ip::tcp::socket s) : stream(std::move(s)) {}
    boost::beast::tcp_stream stream;
    bool active = false;  // between a complete header and the end of its response
  };
  class ConnBody;

  HttpServer(asio::ip::tcp::acceptor acceptor, Handler handler, Limits limits);
  Task<void> acceptLoop();
  Task<void> session(std::shared_ptr<Conn> c);
  void closeConn(Conn& c);
  void connDone(const std::shared_ptr<Conn>& c);

  asio::ip::tcp::acceptor acceptor_;
  Handler handler_;
  Limits limits_;
  // Touched only on the network executor.
  std::set<std::shared_ptr<Conn>> conns_;
  bool shuttingDown_ = false;
  std::function<void()> onDrained_;
};

}  // namespace larkspan::app
