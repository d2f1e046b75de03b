/*
 * Turns each argument into text according to its verb and splices the results into the format,
 * writing Go-style markers for mistakes instead of failing. FormatArgs walks the format once and
 * takes arguments left to right through next. The alternative an argument holds (text, signed or
 * unsigned integer) decides how Plain, Decimal and Quoted render it.
 */
#include "util/format.h"

#include <cstdio>

namespace larkspan {

std::string FormatArg::Plain() const {
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  if (auto* i = std::get_if<std::int64_t>(&v_)) return std::to_string(*i);
  return std::to_string(std::get<std::uint64_t>(v_));
}

std::string FormatArg::Decimal() const {
  // A text argument under %d gives e.g. "%!d(string=abc)"; integers print as with %v.
  if (auto* s = std::get_if<std::string>(&v_)) return "%!d(string=" + *s + ")";
  return Plain();
}

std::string FormatArg::Quoted() const {
  // Integers under %q give e.g. "%!q(42)" rather than a quoted number.
  if (!std::holds_alternative<std::string>(v_)) return "%!q(" + Plain() + ")";
  const auto& s = std::get<std::string>(v_);
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Other control bytes and DEL become hex escapes, e.g. byte 1 as \x01; bytes 0x80 and up
        // pass through, so UTF-8 stays readable.
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string FormatArgs(std::string_view format, const std::vector<FormatArg>& args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // A lone '%' at the very end writes a marker and stops without consuming an argument.
    if (i + 1 >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // A verb with no argument left is still skipped, e.g. Format("%s %d", "a") gives "a
    // %!d(MISSING)".
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& a = args[next++];
    switch (verb) {
      case 's':
      case 'v':
      case 'w': out += a.Plain(); break;
      case 'd': out += a.Decimal(); break;
      case 'q': out += a.Quoted(); break;
      // An unknown verb still consumes its argument: "%x" with 5 gives "%!x(5)".
      default:
        out += "%!";
        out += verb;
        out += "(" + a.Plain() + ")";
    }
  }
  // Arguments the format never used are listed: Format("a", 1, "b") gives "a%!(EXTRA 1, b)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += args[k].Plain();
    }
    out += ")";
  }
  return out;
}

}  // namespace larkspan
