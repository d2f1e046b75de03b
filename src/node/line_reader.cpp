/*
 * Wraps a stream with a fixed 4096-byte buffer. fill replaces the buffer contents with one
 * ReadSome from the stream, and ReadLine scans the buffered bytes for a line feed. ReadSome and
 * ReadFull hand out what ReadLine left buffered before reading the stream directly. begin_ and
 * end_ mark the unread part of buf_, so all reads of a stream must go through one reader.
 */
#include "node/line_reader.h"

#include <algorithm>
#include <cstring>

namespace larkspan::node {

LineReader::LineReader(std::shared_ptr<p2p::Stream> stream, Clock::duration idle)
    : stream_(std::move(stream)), idle_(idle), buf_(kBufferSize) {}

Task<Result<size_t>> LineReader::fill() {
  if (idle_ > Clock::duration::zero()) stream_->SetReadDeadline(Clock::now() + idle_);
  // Emptied before the read, so a failed read leaves no old bytes to deliver again.
  begin_ = end_ = 0;
  auto n = co_await stream_->ReadSome(std::span<uint8_t>(buf_));
  if (n) end_ = *n;
  co_return n;
}

Task<LineReader::Line> LineReader::ReadLine(size_t maxLen) {
  Line line;
  for (;;) {
    if (begin_ < end_) {
      const uint8_t* start = buf_.data() + begin_;
      const size_t avail = end_ - begin_;
      const auto* lf = static_cast<const uint8_t*>(std::memchr(start, '\n', avail));
      const size_t take = lf ? static_cast<size_t>(lf - start) + 1 : avail;
      // Counts only bytes before the line feed: with 3 bytes already kept and "ab\n" buffered,
      // take is 3 and before is 5, so maxLen 5 passes.
      const size_t before = line.data.size() + (lf ? take - 1 : take);
      if (before > maxLen) {
        line.err = kErrLineTooLong;
        co_return line;
      }
      line.data.append(reinterpret_cast<const char*>(start), take);
      begin_ += take;
      if (lf) co_return line;
    }
    auto n = co_await fill();
    if (!n) {
      line.err = n.error();
      co_return line;
    }
  }
}

Task<Result<size_t>> LineReader::ReadSome(std::span<uint8_t> buf) {
  if (begin_ < end_) {
    size_t n = std::min(buf.size(), end_ - begin_);
    std::memcpy(buf.data(), buf_.data() + begin_, n);
    begin_ += n;
    co_return n;
  }
  if (idle_ > Clock::duration::zero()) stream_->SetReadDeadline(Clock::now() + idle_);
  co_return co_await stream_->ReadSome(buf);
}

Task<Status> LineReader::ReadFull(std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await ReadSome(buf.subspan(got));
    if (!n) co_return Fail(n.error());
    got += *n;
  }
  co_return Status{};
}

}  // namespace larkspan::node
