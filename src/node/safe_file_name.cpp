#include "node/safe_file_name.h"

#include <cstdio>

#include "node/text.h"

namespace larkspan::node {

namespace {

bool isSlash(char c) { return c == '/' || c == '\\'; }

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Whether path begins with prefix (letters compared without case, either separator matching a
// separator) followed by its end or a separator.
bool hasPrefixFold(std::string_view path, std::string_view prefix) {
  if (path.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (isSlash(prefix[i])) {
      if (!isSlash(path[i])) return false;
    } else if (upper(prefix[i]) != upper(path[i])) {
      return false;
    }
  }
  return path.size() == prefix.size() || isSlash(path[prefix.size()]);
}

// The length of a UNC volume: up to (not including) the separator after the share name.
size_t uncLen(std::string_view path, size_t prefixLen) {
  int count = 0;
  for (size_t i = prefixLen; i < path.size(); ++i) {
    if (isSlash(path[i]) && ++count == 2) return i;
  }
  return path.size();
}

// The length of the leading volume name by Windows rules (drive, UNC or device prefix).
size_t volumeNameLen(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':') return 2;
  if (path.empty() || !isSlash(path[0])) return 0;
  if (hasPrefixFold(path, R"(\\.\UNC)")) return uncLen(path, 8);
  if (hasPrefixFold(path, R"(\\.)") || hasPrefixFold(path, R"(\\?)") || hasPrefixFold(path, R"(\??)")) {
    if (path.size() == 3) return 3;
    std::string_view rest = path.substr(4);
    for (size_t i = 0; i < rest.size(); ++i)
      if (isSlash(rest[i])) return 4 + i;
    return path.size();
  }
  if (path.size() >= 2 && isSlash(path[1])) return uncLen(path, 2);
  return 0;
}

// The last element of a Windows path.
std::string_view baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && isSlash(path.back())) path.remove_suffix(1);
  path.remove_prefix(volumeNameLen(path));
  size_t i = path.size();
  while (i > 0 && !isSlash(path[i - 1])) --i;
  path.remove_prefix(i);
  if (path.empty()) return "\\";
  return path;
}

bool forbidden(char32_t c) {
  switch (c) {
    case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
      return true;
    default:
      return c < 32;
  }
}

}  // namespace

std::string SafeFileName(std::string_view name) {
  std::string s(TrimSpace(name));
  for (char& c : s)
    if (c == '\\') c = '/';
  std::string_view base = baseName(s);

  std::string out;
  out.reserve(base.size());
  while (!base.empty()) {
    auto [cp, len] = DecodeUtf8(base);
    AppendUtf8(out, forbidden(cp) ? U'_' : cp);
    base.remove_prefix(len);
  }

  size_t b = out.find_first_not_of(" .");
  if (b == std::string::npos) return "file";
  size_t e = out.find_last_not_of(" .");
  return out.substr(b, e - b + 1);
}

std::string humanSize(int64_t n) {
  char buf[64];
  const double d = static_cast<double>(n);
  if (n < 1024) {
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(n));
  } else if (n < (int64_t{1} << 20)) {
    std::snprintf(buf, sizeof buf, "%.0f kB", d / 1024);
  } else if (n < (int64_t{1} << 30)) {
    std::snprintf(buf, sizeof buf, "%.1f MB", d / 1048576);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f GB", d / 1073741824);
  }
  return buf;
}

}  // namespace larkspan::node
