#pragma once
// A buffered reader over a stream for the line-and-bytes formats of the two stream protocols:
// bytes that arrive together with a line stay in the buffer for the reads that follow.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "p2p/core/connection.h"

namespace larkspan::node {

// A line longer than the reader was asked to accept.
inline const Error kErrLineTooLong = Error::New("line too long");

class LineReader {
 public:
  static constexpr size_t kBufferSize = 4096;

  // idle > 0: every read from the stream must make progress within idle, else it fails with
  // kErrTimeout (the stream's read deadline is moved before each read).
  explicit LineReader(std::shared_ptr<p2p::Stream> stream, Clock::duration idle = Clock::duration::zero());

  struct Line {
    std::string data;          // the bytes read, the line feed included when one was found
    std::optional<Error> err;  // set when the stream ended or failed before a line feed
  };
  // Reads up to and including the first line feed, or up to the end of the stream. At most
  // maxLen bytes may come before the line feed; beyond that the read fails with kErrLineTooLong.
  Task<Line> ReadLine(size_t maxLen);

  // Buffered bytes first, then straight from the stream.
  Task<Result<size_t>> ReadSome(std::span<uint8_t> buf);
  Task<Status> ReadFull(std::span<uint8_t> buf);

 private:
  Task<Result<size_t>> fill();

  std::shared_ptr<p2p::Stream> stream_;
  Clock::duration idle_;
  std::vector<uint8_t> buf_;
  size_t begin_ = 0, end_ = 0;
};

}  // namespace larkspan::node
