// SafeFileName must always give a non-empty name that stays inside its folder.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "node/safe_file_name.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string name = larkspan::node::SafeFileName(std::string(reinterpret_cast<const char*>(data), size));
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\:") != std::string::npos) std::abort();
  for (unsigned char c : name)
    if (c < 32) std::abort();
  return 0;
}
