#pragma once
// Where the bytes of a file being sent come from.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>

#include "util/async.h"

namespace larkspan::node {

class FileSource {
 public:
  virtual ~FileSource() = default;
  // Reads up to buf.size() bytes; 0 only at the end of the data.
  virtual Task<Result<size_t>> Read(std::span<uint8_t> buf) = 0;
};

// A file on disk, read in order.
class DiskFileSource final : public FileSource {
 public:
  static Result<std::shared_ptr<DiskFileSource>> Open(const std::filesystem::path& path);
  ~DiskFileSource() override;
  Task<Result<size_t>> Read(std::span<uint8_t> buf) override;
  int64_t Size() const { return size_; }

 private:
  DiskFileSource(std::FILE* f, int64_t size) : f_(f), size_(size) {}
  std::FILE* f_;
  int64_t size_;
};

}  // namespace larkspan::node
