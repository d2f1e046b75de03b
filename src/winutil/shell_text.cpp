/*
 * Builds and parses text for desktop shells: a PowerShell folder-picker script, Windows command
 * strings and command lines quoted for CommandLineToArgvW, language codes taken from locale names,
 * and Linux desktop entries. An Exec value passes through two layers. DesktopExec quotes each
 * argument and doubles '%', then escapeDesktopString applies the file's string escapes. Reading it
 * back runs DesktopEntryValue, which undoes the string escapes, and then SplitDesktopExec. Every
 * function here only transforms strings.
 */
#include "winutil/shell_text.h"

#include <cctype>

namespace larkspan::winutil {

namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// String-level escapes of desktop entry values (\s \n \t \r \\).
std::string escapeDesktopString(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string unescapeDesktopString(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A lone backslash at the end is kept; unknown escapes such as \x keep their backslash.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    switch (s[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: out += '\\'; out += s[i];
    }
  }
  return out;
}

}  // namespace

// PowerShell also ends a single-quoted string at the typographic quotes U+2018 to U+201B, so
// those are doubled as well (PowerShell's own escaping does the same); each pair reads as one.
std::string DoubleApostrophes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\'') {
      out += "''";
    } else if (s.substr(i, 2) == "\xE2\x80" && i + 2 < s.size() && static_cast<unsigned char>(s[i + 2]) >= 0x98 &&
               static_cast<unsigned char>(s[i + 2]) <= 0x9B) {
      std::string_view q = s.substr(i, 3);
      out += q;
      out += q;
      // Skips the two continuation bytes already written twice.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string PickerScript(std::string_view initialFolder, std::string_view description) {
  std::string s =
      "[Console]::OutputEncoding=[Text.Encoding]::UTF8;Add-Type -AssemblyName System.Windows.Forms;"
      "$f=New-Object System.Windows.Forms.FolderBrowserDialog;$f.Description='";
  // Both values sit inside single quotes, where PowerShell expands neither $ nor backquotes, so
  // only the quote characters need doubling.
  s += DoubleApostrophes(description);
  s += "';$f.ShowNewFolderButton=$true;";
  s += "$f.SelectedPath='";
  s += DoubleApostrophes(initialFolder);
  s += "';";
  // A topmost owner form keeps the dialog above other windows; the chosen path goes to stdout in
  // UTF-8, and nothing is written on cancel.
  s += "$w=New-Object System.Windows.Forms.Form -Property @{TopMost=$true};";
  s += "if($f.ShowDialog($w) -eq 'OK'){[Console]::Out.Write($f.SelectedPath)}";
  return s;
}

// The quoted executable path followed by "%1", which the shell replaces with the opened link.
std::string ProtocolCommand(const std::string& exePath) { return "\"" + exePath + "\" \"%1\""; }

// ",0" selects the first icon resource in the executable.
std::string ProtocolIconText(const std::string& exePath) { return "\"" + exePath + "\",0"; }

// The rules of CommandLineToArgvW: backslashes are literal unless they precede a double quote,
// where each pair becomes one backslash and an odd one escapes the quote.
std::string QuoteWindowsArg(std::string_view arg) {
  // Arguments without blanks or quotes pass unquoted; an empty argument is quoted as "" so it
  // still counts as an argument.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are doubled, plus one to escape the quote: a\"b becomes
      // "a\\\"b".
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string WindowsCommandLine(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    out += QuoteWindowsArg(a);
  }
  return out;
}

std::string LanguageFromLocaleName(std::string_view localeName) {
  // E.g. "en-US" gives "en"; a name without '-' is taken whole.
  std::string s(localeName.substr(0, localeName.find('-')));
  for (auto& c : s) c = lower(c);
  return s;
}

std::string LanguageFromPosixLocale(std::string_view locale) {
  // E.g. "de_DE.UTF-8" gives "de"; the C and POSIX locales give an empty string.
  std::string s(locale.substr(0, locale.find_first_of("_.@-")));
  for (auto& c : s) c = lower(c);
  if (s == "c" || s == "posix") return "";
  return s;
}

std::string TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::string DesktopExec(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    // Two-character arguments starting with '%' pass unquoted so the launcher can substitute them.
    if (a.size() == 2 && a[0] == '%') {  // a field code such as %u
      out += a;
      continue;
    }
    out += '"';
    for (char c : a) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
      if (c == '%') out += '%';
      out += c;
    }
    out += '"';
  }
  return out;
}

std::vector<std::string> SplitDesktopExec(std::string_view exec) {
  std::vector<std::string> argv;
  size_t i = 0;
  while (i < exec.size()) {
    while (i < exec.size() && exec[i] == ' ') ++i;
    if (i == exec.size()) break;
    std::string arg;
    if (exec[i] == '"') {
      ++i;
      bool closed = false;
      while (i < exec.size()) {
        char c = exec[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash makes the next character literal, and %% becomes one %, undoing DesktopExec.
        if (c == '\\' && i < exec.size()) c = exec[i++];
        else if (c == '%' && i < exec.size() && exec[i] == '%') ++i;
        arg += c;
      }
      // An unterminated quote, or a closing quote followed by anything but a space, rejects the
      // whole line with an empty list.
      if (!closed || (i < exec.size() && exec[i] != ' ')) return {};
    } else {
      while (i < exec.size() && exec[i] != ' ') {
        char c = exec[i++];
        // Unquoted arguments also turn %% into a single %.
        if (c == '%' && i < exec.size() && exec[i] == '%') ++i;
        arg += c;
      }
    }
    argv.push_back(std::move(arg));
  }
  return argv;
}

std::string DesktopEntry(const std::string& exePath) {
  std::string s = "[Desktop Entry]\n";
  s += "Type=Application\n";
  s += "Name=Larkspan\n";
  s += "Comment=Opens larkspan: pairing links\n";
  // Exec quoting comes first and file escapes second, so a backslash in the path becomes four in
  // the file: a\b gives "a\\b", then "a\\\\b".
  s += "Exec=" + escapeDesktopString(DesktopExec({exePath, "%u"})) + "\n";
  s += "Terminal=false\n";
  s += "NoDisplay=true\n";
  s += "MimeType=" + std::string(kSchemeMime) + ";\n";
  return s;
}

std::string DesktopEntryValue(std::string_view entryText, std::string_view key) {
  bool inGroup = false;
  size_t pos = 0;
  while (pos < entryText.size()) {
    size_t end = entryText.find('\n', pos);
    if (end == std::string_view::npos) end = entryText.size();
    std::string_view line = entryText.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with('[')) {
      // Only keys in the [Desktop Entry] group count; any other group header turns matching off
      // until that header appears again.
      inGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inGroup) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view k = line.substr(0, eq);
    while (!k.empty() && k.back() == ' ') k.remove_suffix(1);
    if (k != key) continue;
    std::string_view v = line.substr(eq + 1);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    return unescapeDesktopString(v);
  }
  // A missing key gives an empty string, the same as an empty value.
  return "";
}

}  // namespace larkspan::winutil
