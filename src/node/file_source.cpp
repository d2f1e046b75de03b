/*
 * Opens a file for binary reading and takes its size from the filesystem, then hands out its bytes
 * in order through fread. Each DiskFileSource owns one open FILE, which its destructor closes.
 */
#include "node/file_source.h"

#include <cerrno>
#include <cstring>

namespace larkspan::node {

Result<std::shared_ptr<DiskFileSource>> DiskFileSource::Open(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.string().c_str(), "rb");
  if (f == nullptr) return Fail("open " + path.string() + ": " + std::strerror(errno));
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) {
    std::fclose(f);
    return Fail("stat " + path.string() + ": " + ec.message());
  }
  return std::shared_ptr<DiskFileSource>(new DiskFileSource(f, static_cast<int64_t>(size)));
}

DiskFileSource::~DiskFileSource() { std::fclose(f_); }

Task<Result<size_t>> DiskFileSource::Read(std::span<uint8_t> buf) {
  size_t n = std::fread(buf.data(), 1, buf.size(), f_);
  // A short read without an error is returned as is, and a zero count means end of data; only a
  // zero read with the error flag set fails.
  if (n == 0 && std::ferror(f_)) co_return Fail(std::string("read: ") + std::strerror(errno));
  co_return n;
}

}  // namespace larkspan::node
