#pragma once
// Files compiled into the program (locale files, page files), found by their path relative to
// the folder they were embedded from.
#include <optional>
#include <span>
#include <string_view>

namespace larkspan::embedded {

struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
};

std::span<const EmbeddedFile> locales();
std::span<const EmbeddedFile> web();

inline std::optional<std::string_view> Find(std::span<const EmbeddedFile> files, std::string_view path) {
  for (const auto& f : files)
    if (f.path == path) return f.data;
  return std::nullopt;
}

}  // namespace larkspan::embedded
