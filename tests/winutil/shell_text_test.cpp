/*
 * Tests the text builders behind shell integration by comparing exact output strings. It covers
 * the PowerShell folder-picker script and its quote doubling, the quoted protocol command and icon
 * text, Windows argument quoting, reducing locale names to a language, trimming, and quoting and
 * splitting desktop-entry Exec lines. Any change to a builder's output format fails here first.
 */
#include "winutil/shell_text.h"

#include <gtest/gtest.h>

namespace larkspan::winutil {
namespace {

TEST(PickerScript, IsTheEightPiecesWithApostrophesDoubled) {
  // Both inputs carry an apostrophe, and each one comes out doubled inside its single-quoted
  // PowerShell literal. For example, O'Neil becomes O''Neil.
  EXPECT_EQ(PickerScript("C:\\Users\\O'Neil\\Downloads", "Choose 'received' files"),
            "[Console]::OutputEncoding=[Text.Encoding]::UTF8;Add-Type -AssemblyName System.Windows.Forms;"
            "$f=New-Object System.Windows.Forms.FolderBrowserDialog;"
            "$f.Description='Choose ''received'' files';$f.ShowNewFolderButton=$true;"
            "$f.SelectedPath='C:\\Users\\O''Neil\\Downloads';"
            "$w=New-Object System.Windows.Forms.Form -Property @{TopMost=$true};"
            "if($f.ShowDialog($w) -eq 'OK'){[Console]::Out.Write($f.SelectedPath)}");
}

TEST(PickerScript, ApostrophesCannotCloseTheQuotedString) {
  // Quotes are doubled so that input such as a';Remove-Item x;' stays inside the literal. The
  // curly and low-9 single quotes are doubled as well. The last case shows that a left double
  // quote and a dash pass through unchanged.
  struct Case {
    std::string in, want;
  } cases[] = {{"", ""}, {"'", "''"}, {"''", "''''"}, {"a';Remove-Item x;'", "a'';Remove-Item x;''"},
                 // PowerShell closes single-quoted strings at these quotes too.
                 {"a\u2019;calc;\u2018b", "a\u2019\u2019;calc;\u2018\u2018b"},
                 {"\u201a\u201b", "\u201a\u201a\u201b\u201b"},
                 {"\u201c\u2014", "\u201c\u2014"}};
  for (const auto& c : cases) EXPECT_EQ(DoubleApostrophes(c.in), c.want) << c.in;
}

TEST(ProtocolText, CommandAndIconQuoteThePath) {
  EXPECT_EQ(ProtocolCommand("C:\\Program Files\\Larkspan\\larkspan.exe"),
            "\"C:\\Program Files\\Larkspan\\larkspan.exe\" \"%1\"");
  EXPECT_EQ(ProtocolIconText("C:\\Larkspan\\larkspan.exe"), "\"C:\\Larkspan\\larkspan.exe\",0");
}

// A bare argument with no space or quote stays bare. An empty one becomes "" so it still counts as
// an argument. Backslashes are doubled only before a quote or at the end of a quoted argument. For
// example, "C:\my dir\" gets its final backslash doubled so that the closing quote is not escaped.
TEST(WindowsCommandLine, QuotesAsCommandLineToArgvWReads) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"-NoProfile", "-NoProfile"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir\\", "C:\\dir\\"},                  // no quoting needed: backslashes stay literal
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},      // trailing backslashes doubled before the quote
      {"a\\\"b c", "\"a\\\\\\\"b c\""},            // backslash then quote
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteWindowsArg(c.in), c.want) << c.in;
  // Only the third argument holds a space, so only it is quoted. Its apostrophes are left alone,
  // because this quoting serves the Windows argument splitter, not PowerShell.
  EXPECT_EQ(WindowsCommandLine({"powershell.exe", "-Command", "$f='a b'"}), "powershell.exe -Command \"$f='a b'\"");
}

// The Windows form cuts only at '-' and lowercases, so sv_FI.UTF-8 keeps everything before the '-'
// in UTF-8 and becomes "sv_fi.utf". The POSIX form also cuts at '_', '.' and '@', and gives an
// empty string for C and POSIX.
TEST(Language, LocaleNamesCutAndLowerCased) {
  struct Case {
    std::string in, windows, posix;
  } cases[] = {
      {"sv-FI", "sv", "sv"},        {"en-US", "en", "en"},       {"FI", "fi", "fi"},
      {"sv_FI.UTF-8", "sv_fi.utf", "sv"}, {"et_EE@euro", "et_ee@euro", "et"}, {"C", "c", ""},
      {"POSIX", "posix", ""},       {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LanguageFromLocaleName(c.in), c.windows) << c.in;
    EXPECT_EQ(LanguageFromPosixLocale(c.in), c.posix) << c.in;
  }
}

TEST(TrimSpace, RemovesWhiteSpaceAtBothEnds) {
  // Spaces, tabs, CR and LF are stripped from both ends, and the inner space survives.
  EXPECT_EQ(TrimSpace("  C:\\x y \r\n"), "C:\\x y");
  EXPECT_EQ(TrimSpace(" \t\r\n "), "");
  EXPECT_EQ(TrimSpace("a"), "a");
}

TEST(DesktopExec, ArgumentsSurviveQuotingAndSplitting) {
  const std::vector<std::string> paths = {
      "/usr/bin/larkspan", "/home/a b/larkspan", "/opt/\"q\"/$HOME/`x`/l", "/opt/100%/l", "/opt/back\\slash/l",
  };
  // The paths hold a space, double quotes, $, backticks, % and a backslash, all characters that
  // Exec quoting has to escape. The second check also passes through the entry's string escapes
  // and back.
  for (const auto& p : paths) {
    std::vector<std::string> argv = {p, "%u"};
    EXPECT_EQ(SplitDesktopExec(DesktopExec(argv)), argv) << p;
    // Through the whole entry, with its string escapes, and back.
    EXPECT_EQ(SplitDesktopExec(DesktopEntryValue(DesktopEntry(p), "Exec")), argv) << p;
  }
  EXPECT_EQ(DesktopExec({"/a b/l", "%u"}), "\"/a b/l\" %u");
  // An unterminated quote gives an empty vector, not a partial split.
  EXPECT_TRUE(SplitDesktopExec("\"/unterminated %u").empty());
}

TEST(DesktopEntry, DeclaresTheSchemeHandler) {
  std::string e = DesktopEntry("/usr/bin/larkspan");
  EXPECT_TRUE(e.starts_with("[Desktop Entry]\n"));
  EXPECT_EQ(DesktopEntryValue(e, "MimeType"), "x-scheme-handler/larkspan;");
  EXPECT_EQ(DesktopEntryValue(e, "Type"), "Application");
  EXPECT_EQ(DesktopEntryValue(e, "Exec"), "\"/usr/bin/larkspan\" %u");
  // Lookup is confined to the [Desktop Entry] group, so the same key in another group reads as
  // empty.
  EXPECT_EQ(DesktopEntryValue("[Other]\nExec=x\n", "Exec"), "");
}

}  // namespace
}  // namespace larkspan::winutil
