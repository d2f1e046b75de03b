/*
 * Muxer factory that wraps each secured connection in a yamux session sharing the executor and
 * config passed to MakeYamuxMuxer, and starts it before returning.
 */
#include "p2p/muxer/yamux/yamux_muxer.h"

#include "p2p/muxer/yamux/yamux_session.h"

namespace larkspan::p2p {

namespace {

class YamuxMuxer : public Muxer {
 public:
  YamuxMuxer(asio::any_io_executor ex, YamuxConfig config) : ex_(std::move(ex)), config_(config) {}

  std::string ProtocolId() const override { return kYamuxProtocolId; }

  std::shared_ptr<Connection> NewConnection(std::shared_ptr<SecureConn> conn, bool inbound) override {
    auto session = std::make_shared<yamux::YamuxSession>(ex_, std::move(conn), inbound, config_);
    // Start uses shared_from_this, so it runs only after make_shared; the returned session is
    // already reading and writing.
    session->Start();
    return session;
  }

 private:
  asio::any_io_executor ex_;
  YamuxConfig config_;
};

}  // namespace

std::shared_ptr<Muxer> MakeYamuxMuxer(asio::any_io_executor ex, YamuxConfig config) {
  return std::make_shared<YamuxMuxer>(std::move(ex), config);
}

}  // namespace larkspan::p2p
