/*
 * Each MemStream pair shares two directions: a side writes into dirs[side] and reads from dirs[1 -
 * side], so each end sees the other's bytes. Buffers grow without bound, so Write never waits, and
 * only ReadSome blocks, on the direction's Notifier, until data, EOF, a reset or the read
 * deadline. CloseWrite and Close mark the writer's own direction EOF, while Reset marks both
 * directions. RunCoroutine drives a body on its own io_context under a time limit.
 */
#pragma once
// A connected pair of in-memory streams (unbounded buffers) for protocol tests, and a runner
// for coroutine test bodies.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstring>
#include <functional>

#include "p2p/core/connection.h"
#include "util/notifier.h"

namespace larkspan::p2p::testing {

namespace detail {
struct MemDirection {
  Bytes buf;
  bool eof = false;
  bool reset = false;
  Notifier readable;
};
struct MemStreamShared {
  MemDirection dirs[2];
};
}  // namespace detail

class MemStream : public Stream {
 public:
  MemStream(std::shared_ptr<detail::MemStreamShared> shared, int side) : shared_(std::move(shared)), side_(side) {}

  Task<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    auto shared = shared_;
    auto& in = shared->dirs[1 - side_];
    for (;;) {
      if (closed_) co_return Fail(kErrClosed);
      // Reset is checked before buffered bytes, so a reset discards anything still unread.
      if (in.reset) co_return Fail(kErrStreamReset);
      if (!in.buf.empty()) {
        const size_t n = std::min(buf.size(), in.buf.size());
        std::memcpy(buf.data(), in.buf.data(), n);
        in.buf.erase(in.buf.begin(), in.buf.begin() + static_cast<ptrdiff_t>(n));
        co_return n;
      }
      // EOF is reported only after the buffer drains, so bytes written before CloseWrite are still
      // delivered.
      if (in.eof) co_return Fail(kErrEOF);
      // Any error from the wait, such as the deadline passing, ends the read through CO_TRY.
      CO_TRY(co_await in.readable.Wait(readDeadline_));
    }
  }
  Task<Status> Write(BytesView data) override {
    auto& out = shared_->dirs[side_];
    // After CloseWrite or Close the own direction is EOF, so further writes fail with kErrClosed.
    if (closed_ || out.eof) co_return Fail(kErrClosed);
    if (out.reset) co_return Fail(kErrStreamReset);
    out.buf.insert(out.buf.end(), data.begin(), data.end());
    // written and writes let tests count bytes and calls.
    written += data.size();
    ++writes;
    out.readable.NotifyAll();
    co_return Status{};
  }
  Task<Status> CloseWrite() override {
    shutdown();
    co_return Status{};
  }
  void Close() override {
    shutdown();
    closed_ = true;
  }
  void Reset() override {
    // Both directions are marked, so reads and writes on either end fail with kErrStreamReset.
    for (auto& d : shared_->dirs) {
      d.reset = true;
      d.readable.NotifyAll();
    }
    closed_ = true;
  }
  void SetReadDeadline(Deadline d) override { readDeadline_ = d; }
  // Writes never wait, so a write deadline has nothing to bound.
  void SetWriteDeadline(Deadline) override {}
  std::string Protocol() const override { return protocol_; }
  void SetProtocol(std::string p) override { protocol_ = std::move(p); }
  PeerId RemotePeer() const override { return remotePeer; }
  Multiaddr RemoteAddr() const override { return remoteAddr; }

  // Bytes the other side wrote that nobody read yet.
  size_t Unread() const { return shared_->dirs[1 - side_].buf.size(); }

  PeerId remotePeer;
  Multiaddr remoteAddr;
  size_t written = 0;
  size_t writes = 0;

 private:
  void shutdown() {
    auto& out = shared_->dirs[side_];
    out.eof = true;
    out.readable.NotifyAll();
  }

  std::shared_ptr<detail::MemStreamShared> shared_;
  int side_;
  Deadline readDeadline_ = Deadline::max();
  std::string protocol_;
  bool closed_ = false;
};

inline std::pair<std::shared_ptr<MemStream>, std::shared_ptr<MemStream>> MakeMemStreamPair() {
  auto shared = std::make_shared<detail::MemStreamShared>();
  return {std::make_shared<MemStream>(shared, 0), std::make_shared<MemStream>(shared, 1)};
}

// Runs body on a fresh io_context; fails the test if it does not finish within `limit`.
inline void RunCoroutine(std::function<Task<>()> body, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  asio::io_context io;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> Task<> {
        co_await body();
        done = true;
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  // run_for returns after limit even if the body is still suspended, and done then stays false.
  io.run_for(limit);
  EXPECT_TRUE(done) << "test body did not finish in time";
}

}  // namespace larkspan::p2p::testing

// Records a failure and leaves the coroutine when a Result holds an error.
#define CO_ASSERT_OK(result, what)                                               \
  do {                                                                           \
    if (!(result)) {                                                             \
      ADD_FAILURE() << (what) << ": " << (result).error().Message();             \
      co_return;                                                                 \
    }                                                                            \
  } while (0)
