#pragma once
// Whole-file reads and writes and private folders. State files are written with permission
// bits 0600 and folders made with 0700 (where the platform has such bits).
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace larkspan::files {

namespace fs = std::filesystem;

Result<std::string> ReadAll(const fs::path& path);

// Creates or truncates path and writes data with owner-only access.
Status WritePrivate(const fs::path& path, std::string_view data);

// Creates dir and any missing parents; the folders made here get owner-only access.
Status MakePrivateDirs(const fs::path& dir);

}  // namespace larkspan::files
