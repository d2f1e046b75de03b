#pragma once
// Names and sizes of transferred files.
#include <cstdint>
#include <string>
#include <string_view>

namespace larkspan::node {

// Turns a file name from outside (a peer's name line, an uploaded file's name) into a plain,
// non-empty name that cannot leave its folder. Windows path rules apply on every platform:
// slash and backslash separate, drive, UNC and device prefixes are dropped, the characters
// Windows forbids and control characters become '_', invalid UTF-8 bytes become U+FFFD.
std::string SafeFileName(std::string_view name);

// A byte count for people: "1023 B", "2 kB", "1.0 MB", "1.5 GB" (powers of 1024).
std::string humanSize(int64_t n);

}  // namespace larkspan::node
