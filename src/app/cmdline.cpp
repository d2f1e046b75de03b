/*
 * Parses the program's arguments against one fixed option table, with Go-flag-like rules: one or
 * two dashes, "name=value" or a separate value, and booleans whose value is optional. Parsing
 * stops at the first non-option or at "--", and what is left goes to rest. A bad flag, or
 * -h/-help, returns early with output text built by Usage from the same table, and exit code 2 or
 * 0. PendingLink scans any argument list for a "larkspan:" link, and DefaultDataDir places the
 * data folder under APPDATA.
 */
#include "app/cmdline.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <limits>

namespace larkspan::app {

namespace {

enum class Kind { Text, Int, Bool };

struct OptionDef {
  const char* name;
  Kind kind;
  const char* help;
};

// Sorted by name, as the usage text lists them.
constexpr OptionDef kOptions[] = {
    {"data", Kind::Text, "data folder (key, settings, received_files)"},
    {"no-browser", Kind::Bool, "do not open the browser on start"},
    {"no-tray", Kind::Bool, "no system tray icon"},
    {"port", Kind::Int, "P2P host port (TCP + QUIC)"},
    {"register", Kind::Bool, "register the larkspan:// link handler for the current user"},
    {"ui-port", Kind::Int, "local web UI port on 127.0.0.1 (0 = free port)"},
};

// Exact, case-sensitive linear search. It gives nullptr for "h" and "help" too, which the caller
// handles only after this lookup fails.
const OptionDef* findOption(std::string_view name) {
  for (const auto& o : kOptions)
    if (name == o.name) return &o;
  return nullptr;
}

// Only these twelve spellings are accepted; "yes" or "tRUE" give nullopt, which the caller reports
// as a parse error.
std::optional<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return std::nullopt;
}

// Integer syntax with an optional sign and base prefix (0x, 0o, 0b, or a leading 0 for octal)
// and underscores between digits.
enum class IntErr { None, Syntax, Range };
IntErr parseInt(std::string_view s, std::int64_t& out) {
  if (s.empty()) return IntErr::Syntax;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return IntErr::Syntax;
  unsigned base = 10;
  bool prefixed = false;
  // A leading 0 followed by anything other than a prefix letter means octal. "010" gives 8, and
  // "09" is a Syntax error because 9 >= 8. A lone "0" is too short and stays base 10.
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x') base = 16, prefixed = true;
    else if (p == 'o') base = 8, prefixed = true;
    else if (p == 'b') base = 2, prefixed = true;
    else base = 8;
  }
  if (prefixed) s.remove_prefix(2);
  if (s.empty()) return IntErr::Syntax;
  // Underscores only between digits (or right after a prefix).
  bool lastDigit = prefixed;
  bool anyDigit = false;
  // Accumulating in 128 bits lets a value one past INT64_MAX be held exactly, so
  // "-9223372036854775808" parses.
  unsigned __int128 v = 0;
  bool overflow = false;
  for (char c : s) {
    if (c == '_') {
      if (!lastDigit) return IntErr::Syntax;
      lastDigit = false;
      continue;
    }
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return IntErr::Syntax;
    if (d >= base) return IntErr::Syntax;
    v = v * base + d;
    // Overflow is only recorded here. The loop keeps checking characters, so a later bad character
    // still reports Syntax rather than Range.
    if (v > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) + 1) overflow = true;
    lastDigit = true;
    anyDigit = true;
  }
  // Rejects a trailing underscore such as "1_", and a prefix followed only by underscores such as
  // "0x_".
  if (!anyDigit || !lastDigit) return IntErr::Syntax;
  if (overflow) return IntErr::Range;
  auto max = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max());
  if (!neg && v > max) return IntErr::Range;
  if (neg && v > max + 1) return IntErr::Range;
  // The negation is done in 128 bits so that v = 2^63 becomes INT64_MIN without signed overflow.
  out = neg ? static_cast<std::int64_t>(-static_cast<__int128>(v)) : static_cast<std::int64_t>(v);
  return IntErr::None;
}

// Escapes only the double quote and the backslash, for error and usage messages.
std::string quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string DefaultDataDir() {
  const char* appdata = std::getenv("APPDATA");
  // With APPDATA unset or empty, the data folder is the relative path "Larkspan".
  if (appdata == nullptr || *appdata == '\0') return "Larkspan";
  return (std::filesystem::path(appdata) / "Larkspan").string();
}

std::string Usage(const std::string& defaultData) {
  std::string out = "Usage of larkspan:\n";
  for (const auto& o : kOptions) {
    out += "  -";
    out += o.name;
    if (o.kind == Kind::Text) out += " string";
    if (o.kind == Kind::Int) out += " int";
    out += "\n    \t";
    out += o.help;
    std::string_view n = o.name;
    // The port and register defaults are fixed text. The data default is shown only when one is
    // given.
    if (n == "data" && !defaultData.empty()) out += " (default " + quote(defaultData) + ")";
    if (n == "port") out += " (default 4001)";
    if (n == "register") out += " (default true)";
    out += "\n";
  }
  out += "  larkspan:...\n    \ta pairing link to add at start\n";
  return out;
}

ParsedCommandLine ParseCommandLine(std::span<const std::string> args, const std::string& defaultData) {
  ParsedCommandLine r;
  r.cl.data = defaultData;
  // Returns a copy of r with exit code 2 and the message followed by the usage, so each error path
  // can return it directly.
  auto fail = [&](const std::string& msg) {
    r.exitCode = 2;
    r.output = msg + "\n" + Usage(defaultData);
    return r;
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    // A lone "-", or any argument not starting with '-', ends option parsing and stays in rest.
    if (a.size() < 2 || a[0] != '-') break;  // first non-option
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    std::string body = a.substr(dashes);
    // Rejects forms such as "---x", "-=v" and "--=v".
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail("bad flag syntax: " + a);
    ++i;
    std::string name = body;
    std::optional<std::string> value;
    // Splits at the first '='. "-data=a=b" sets data to "a=b", and "-port=" gives an empty value,
    // which parseInt rejects.
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    const OptionDef* def = findOption(name);
    if (def == nullptr) {
      if (name == "h" || name == "help") {
        r.exitCode = 0;
        r.output = Usage(defaultData);
        return r;
      }
      return fail("flag provided but not defined: -" + name);
    }
    // Boolean flags never take the next argument. In "-no-tray false", the flag is set on and
    // "false" ends the options.
    if (def->kind == Kind::Bool) {
      bool on = true;
      if (value) {
        auto b = parseBool(*value);
        if (!b) return fail("invalid boolean value " + quote(*value) + " for -" + name + ": parse error");
        on = *b;
      }
      // The final else covers "register", the only other Bool option.
      if (name == "no-browser") r.cl.noBrowser = on;
      else if (name == "no-tray") r.cl.noTray = on;
      else r.cl.registerLinks = on;
      continue;
    }
    // The next argument is taken whatever it looks like, so "-data -x" sets data to "-x".
    if (!value) {
      if (i >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[i++];
    }
    if (def->kind == Kind::Text) {
      r.cl.data = *value;
      continue;
    }
    std::int64_t v = 0;
    switch (parseInt(*value, v)) {
      case IntErr::Syntax: return fail("invalid value " + quote(*value) + " for flag -" + name + ": parse error");
      case IntErr::Range: return fail("invalid value " + quote(*value) + " for flag -" + name + ": value out of range");
      case IntErr::None: break;
    }
    (name == "port" ? r.cl.port : r.cl.uiPort) = v;
  }
  // The range starts after any "--", because i was advanced past it before the loop stopped.
  r.cl.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

// Only the first nine characters are lower-cased for the test, so "LARKSPAN:..." matches and is
// returned unchanged. The last match wins, and the result is empty when nothing matches.
std::string PendingLink(std::span<const std::string> args) {
  std::string link;
  for (const auto& a : args) {
    if (a.size() < 9) continue;
    std::string head = a.substr(0, 9);
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (head == "larkspan:") link = a;
  }
  return link;
}

}  // namespace larkspan::app
