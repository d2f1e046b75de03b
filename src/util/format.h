#pragma once
// Printf-style formatting with the verbs the program's texts use: %s (text), %d (integer),
// %v (plain value; an error's message), %q (quoted text with backslash escapes), %w (an error's
// message) and %% (a percent sign). Arguments are converted once, so formatting never fails:
// a verb without an argument writes "%!v(MISSING)", surplus arguments are appended as
// "%!(EXTRA ...)".
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.h"

namespace larkspan {

class FormatArg {
 public:
  FormatArg(std::string_view s) : v_(std::string(s)) {}
  FormatArg(const std::string& s) : v_(s) {}
  FormatArg(const char* s) : v_(std::string(s ? s : "")) {}
  FormatArg(const Error& e) : v_(e.Message()) {}
  FormatArg(bool b) : v_(std::string(b ? "true" : "false")) {}
  template <std::signed_integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  FormatArg(I i) : v_(static_cast<std::int64_t>(i)) {}
  template <std::unsigned_integral U>
    requires(!std::same_as<U, bool>)
  FormatArg(U u) : v_(static_cast<std::uint64_t>(u)) {}

  // The plain text form (%s, %v, %w).
  std::string Plain() const;
  // The decimal form (%d); a text argument gives Go's "%!d(string=...)" marker.
  std::string Decimal() const;
  // The quoted form (%q).
  std::string Quoted() const;

 private:
  std::variant<std::string, std::int64_t, std::uint64_t> v_;
};

std::string FormatArgs(std::string_view format, const std::vector<FormatArg>& args);

template <class... Args>
std::string Format(std::string_view format, const Args&... args) {
  return FormatArgs(format, std::vector<FormatArg>{FormatArg(args)...});
}

}  // namespace larkspan
