#pragma once
// The texts the shell services build, kept apart from the OS calls so that every platform's
// tests can check them: the folder picker's PowerShell script, the scheme's command and icon
// values, Windows command-line quoting, the desktop entry of the link handler, locale names.
#include <string>
#include <string_view>
#include <vector>

namespace larkspan::winutil {

// Every apostrophe (and every typographic single quote) doubled, so the text stays inside a
// single-quoted PowerShell string.
std::string DoubleApostrophes(std::string_view s);

// The PowerShell script that shows the Windows Forms folder browser with `description` and
// `initialFolder` preselected and writes the chosen path (no line end) only on OK.
std::string PickerScript(std::string_view initialFolder, std::string_view description);

// The scheme's open command: the path and %1, each in double quotes.
std::string ProtocolCommand(const std::string& exePath);
// The scheme's icon value: the path in double quotes, then ",0".
std::string ProtocolIconText(const std::string& exePath);

// One argument quoted so that CommandLineToArgvW (and the C runtime) give it back unchanged.
std::string QuoteWindowsArg(std::string_view arg);
// Program and arguments joined into one Windows command line.
std::string WindowsCommandLine(const std::vector<std::string>& argv);

// Windows locale name ("sv-FI") -> "sv": the part before the first hyphen, lower-cased.
std::string LanguageFromLocaleName(std::string_view localeName);
// POSIX locale ("sv_FI.UTF-8", "fi@euro") -> "fi"; "C" and "POSIX" give "".
std::string LanguageFromPosixLocale(std::string_view locale);

// White space (space, tab, CR, LF, VT, FF) removed at both ends.
std::string TrimSpace(std::string_view s);

// The scheme that pairing links use and the desktop entry's file name on Linux.
inline constexpr std::string_view kScheme = "larkspan";
inline constexpr std::string_view kSchemeMime = "x-scheme-handler/larkspan";
inline constexpr std::string_view kDesktopFileName = "larkspan.desktop";

// The desktop entry that makes `exePath` the handler of larkspan: links (the link as its one
// argument).
std::string DesktopEntry(const std::string& exePath);
// The Exec value of a desktop entry for argv, quoted and escaped as the entry format requires.
std::string DesktopExec(const std::vector<std::string>& argv);
// The value of `key` in the [Desktop Entry] group, unescaped; "" when absent.
std::string DesktopEntryValue(std::string_view entryText, std::string_view key);
// An Exec value split back into its arguments (the inverse of DesktopExec); empty when malformed.
std::vector<std::string> SplitDesktopExec(std::string_view exec);

}  // namespace larkspan::winutil
