#pragma once
// A field of /proc/self/status in kB (Linux only; the benches report memory from it).
#include <fstream>
#include <string>
#include <string_view>

namespace larkspan::bench {

// The value of `field` ("VmRSS", "VmHWM", ...) in kB, or -1 when the file or the field is missing.
inline long ProcStatusKb(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string prefix = std::string(field) + ":";
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(prefix)) return std::stol(line.substr(prefix.size()));
  return -1;
}

}  // namespace larkspan::bench
