#pragma once
// An in-memory connected pair of connections for tests: each direction is a bounded buffer, so a
// writer waits while the reader is behind, as over a socket. The pair poses as secured
// connections (peer IDs and keys are whatever the test sets), and works as raw ones too.
#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "p2p/core/connection.h"
#include "util/notifier.h"

namespace larkspan::p2p::testing {

struct MemConnInfo {
  PeerId localPeer;
  PeerId remotePeer;
  PublicKey remoteKey;
  std::string earlyMuxer;
  std::string securityProtocol = "/mem";
  Multiaddr localAddr;
  Multiaddr remoteAddr;
};

namespace detail {

struct MemPipe {
  explicit MemPipe(size_t capacity) : capacity(capacity) {}
  size_t capacity;
  Bytes buf;
  size_t off = 0;
  bool eof = false;         // the writer closed its side
  bool readerGone = false;  // the reader closed: writes fail
  Notifier readable;
  Notifier writable;

  size_t Size() const { return buf.size() - off; }
};

struct MemPair {
  explicit MemPair(size_t capacity) : pipes{MemPipe(capacity), MemPipe(capacity)} {}
  MemPipe pipes[2];
};

}  // namespace detail

class MemConn : public SecureConn {
 public:
  MemConn(std::shared_ptr<detail::MemPair> pair, int side, MemConnInfo info)
      : pair_(std::move(pair)), side_(side), info_(std::move(info)) {}
  ~MemConn() override { Close(); }

  Task<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    auto pair = pair_;  // keeps the pipes alive across the wait
    detail::MemPipe& in = pair->pipes[1 - side_];
    for (;;) {
      if (closed_) co_return Fail(kErrClosed);
      if (in.Size() > 0) {
        size_t n = std::min(buf.size(), in.Size());
        std::memcpy(buf.data(), in.buf.data() + in.off, n);
        in.off += n;
        if (in.off == in.buf.size()) {
          in.buf.clear();
          in.off = 0;
        } else if (in.off >= in.capacity) {
          in.buf.erase(in.buf.begin(), in.buf.begin() + static_cast<ptrdiff_t>(in.off));
          in.off = 0;
        }
        in.writable.NotifyAll();
        co_return n;
      }
      if (in.eof) co_return Fail(kErrEOF);
      CO_TRY(co_await in.readable.Wait());
    }
  }

  Task<Status> Write(BytesView data) override {
    auto pair = pair_;
    detail::MemPipe& out = pair->pipes[side_];
    while (!data.empty()) {
      if (closed_ || writeClosed_) co_return Fail(kErrClosed);
      if (out.readerGone) co_return Fail(Error::Wrap(kErrClosed, "broken pipe"));
      size_t space = out.capacity > out.Size() ? out.capacity - out.Size() : 0;
      if (space == 0) {
        CO_TRY(co_await out.writable.Wait());
        continue;
      }
      size_t n = std::min(space, data.size());
      out.buf.insert(out.buf.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
      data = data.subspan(n);
      out.readable.NotifyAll();
    }
    co_return Status{};
  }

  Task<Status> CloseWrite() override {
    if (closed_) co_return Fail(kErrClosed);
    shutdownWrite();
    co_return Status{};
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    shutdownWrite();
    detail::MemPipe& in = pair_->pipes[1 - side_];
    in.readerGone = true;
    in.buf.clear();
    in.off = 0;
    in.writable.NotifyAll();
    in.readable.NotifyAll();
    pair_->pipes[side_].writable.NotifyAll();
  }

  Multiaddr LocalAddr() const override { return info_.localAddr; }
  Multiaddr RemoteAddr() const override { return info_.remoteAddr; }
  PeerId LocalPeer() const override { return info_.localPeer; }
  PeerId RemotePeer() const override { return info_.remotePeer; }
  PublicKey RemotePublicKey() const override { return info_.remoteKey; }
  std::string EarlyMuxer() const override { return info_.earlyMuxer; }
  std::string SecurityProtocol() const override { return info_.securityProtocol; }

  // Bytes written by the remote and not read yet.
  size_t Buffered() const { return pair_->pipes[1 - side_].Size(); }

 private:
  void shutdownWrite() {
    if (writeClosed_) return;
    writeClosed_ = true;
    detail::MemPipe& out = pair_->pipes[side_];
    out.eof = true;
    out.readable.NotifyAll();
  }

  std::shared_ptr<detail::MemPair> pair_;
  int side_;
  MemConnInfo info_;
  bool closed_ = false;
  bool writeClosed_ = false;
};

// Two connected ends; `capacity` bounds the bytes in flight each way.
inline std::pair<std::shared_ptr<MemConn>, std::shared_ptr<MemConn>> MakeMemConnPair(size_t capacity = 64 * 1024,
                                                                                     MemConnInfo a = {},
                                                                                     MemConnInfo b = {}) {
  auto pair = std::make_shared<detail::MemPair>(capacity);
  return {std::make_shared<MemConn>(pair, 0, std::move(a)), std::make_shared<MemConn>(pair, 1, std::move(b))};
}

}  // namespace larkspan::p2p::testing
