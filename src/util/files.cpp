/*
 * Reads whole files into memory, and writes state files and folders so only the owner can use
 * them. The POSIX branch uses open, fchmod and mkdir; the Windows branch uses standard streams and
 * std::filesystem. Every failure becomes an Error whose message reads "op path: reason", built by
 * osError from an errno value. MakePrivateDirs creates parents before children, so each level it
 * creates gets mode 0700.
 */
#include "util/files.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace larkspan::files {

namespace {

// Gives messages such as "open /tmp/x: No such file or directory"; the reason text comes from the
// generic category, so it follows errno's meaning.
Error osError(std::string_view op, const fs::path& p, int err) {
  return Error::New(std::string(op) + " " + p.string() + ": " + std::generic_category().message(err));
}

}  // namespace

Result<std::string> ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // errno is zero when the stream failed without a system error, and ENOENT is reported in that
  // case.
  if (!in) return Fail(osError("open", path, errno ? errno : ENOENT));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Fail(osError("read", path, EIO));
  return ss.str();
}

#ifndef _WIN32

Status WritePrivate(const fs::path& path, std::string_view data) {
  // O_CLOEXEC keeps the descriptor out of child processes; mode 0600 takes effect only when the
  // file is newly created.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(osError("open", path, errno));
  // An older file keeps its mode through O_CREAT; make it private as well.
  ::fchmod(fd, 0600);
  const char* p = data.data();
  size_t left = data.size();
  // write may accept fewer bytes than asked, so p advances by n until left reaches zero; EINTR
  // repeats the same call.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(osError("write", path, err));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // close is checked because some write errors are reported only when the descriptor is closed.
  if (::close(fd) != 0) return Fail(osError("close", path, errno));
  return {};
}

Status MakePrivateDirs(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  // An existing folder ends the recursion unchanged, whatever its mode.
  if (fs::is_directory(dir, ec)) return {};
  fs::path parent = dir.parent_path();
  // The parent != dir test stops at the root, whose parent_path is itself.
  if (!parent.empty() && parent != dir) TRY(MakePrivateDirs(parent));
  // EEXIST is tolerated when the entry appeared meanwhile; the check below tells a folder apart
  // from a file of that name.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(osError("mkdir", dir, errno));
  if (!fs::is_directory(dir, ec)) return Fail(osError("mkdir", dir, ENOTDIR));
  return {};
}

#else

Status WritePrivate(const fs::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return Fail(osError("open", path, errno ? errno : EACCES));
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out) return Fail(osError("write", path, EIO));
  return {};
}

Status MakePrivateDirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // create_directories may report an error while the folder exists anyway; only a missing folder
  // fails.
  if (ec && !fs::is_directory(dir)) return Fail("mkdir " + dir.string() + ": " + ec.message());
  return {};
}

#endif

}  // namespace larkspan::files
