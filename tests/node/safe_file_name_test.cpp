/*
 * Table tests for SafeFileName, humanSize and TrimSpace, each comparing exact output strings. The
 * SafeFileName cases cover path stripping, drive and UNC prefixes, dot-only names, reserved and
 * control characters and UTF-8 handling; a second pass checks that hostile inputs never yield a
 * separator, an empty name, "." or "..".
 */
#include "node/safe_file_name.h"

#include <gtest/gtest.h>

#include "node/text.h"

namespace larkspan::node {
namespace {

struct NameCase {
  const char* input;
  const char* want;
};

TEST(SafeFileName, KeepsOnlyAPlainNameInsideItsFolder) {
  const NameCase cases[] = {
      {"report.pdf", "report.pdf"},
      {"  report.pdf \n", "report.pdf"},
      {"report.pdf\r\n", "report.pdf"},
      {"docs/2024/report.pdf", "report.pdf"},
      {R"(docs\2024\report.pdf)", "report.pdf"},
      {"../../etc/passwd", "passwd"},
      {R"(..\..\Windows\win.ini)", "win.ini"},
      {"/abs/path/", "path"},
      {"C:", "_"},
      {"C:report.pdf", "report.pdf"},
      {R"(C:\Users\me\report.pdf)", "report.pdf"},
      {"///", "_"},
      {R"(\\server\share)", "_"},
      {R"(\\server\share\dir\f.txt)", "f.txt"},
      {R"(\\?\C:\x\y.txt)", "y.txt"},
      {R"(\\.\UNC\srv\share\z.bin)", "z.bin"},
      {"", "file"},
      {"   ", "file"},
      {"...", "file"},
      {". . .", "file"},
      {"..", "file"},
      {" .hidden. ", "hidden"},
      {"a<b>c:d\"e|f?g*h", "a_b_c_d_e_f_g_h"},
      {"tab\there", "tab_here"},
      {"bell\x07.txt", "bell_.txt"},
      {"del\x7f.txt", "del\x7f.txt"},
      {"caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},
      {"bad\xff.txt", "bad\xef\xbf\xbd.txt"},
      {"\xc2\xa0nbsp\xc2\xa0", "nbsp"},
      {"x\xe2\x80\xa8", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeFileName(c.input), c.want) << "input: " << c.input;
}

TEST(SafeFileName, ControlCharactersAndEmbeddedNulBecomeUnderscores) {
  // The explicit length 5 keeps the embedded NUL, where a plain literal would end the string.
  EXPECT_EQ(SafeFileName(std::string("a\0b\x1f" "c", 5)), "a_b_c");
}

TEST(SafeFileName, NeverYieldsASeparatorOrDotDot) {
  const char* hostile[] = {"..", "../", R"(..\)", "/..", "a/../..", R"(C:..)", R"(\\..\..)", ". .", "..\x01"};
  for (const char* h : hostile) {
    std::string s = SafeFileName(h);
    EXPECT_FALSE(s.empty());
    EXPECT_EQ(s.find('/'), std::string::npos) << h;
    EXPECT_EQ(s.find('\\'), std::string::npos) << h;
    EXPECT_NE(s, "..") << h;
    EXPECT_NE(s, ".") << h;
  }
}

TEST(HumanSize, PowersOf1024WithTiesToEven) {
  // Below 1024 the value stays in bytes; kB rounds to a whole number with ties to even, so 1536
  // (1.5 kB) and 2560 (2.5 kB) both give 2; 1048575 rounds to 1024 kB without moving to MB, and MB
  // and GB keep one decimal.
  const std::pair<int64_t, const char*> cases[] = {
      {-5, "-5 B"},         {0, "0 B"},           {1023, "1023 B"},          {1024, "1 kB"},
      {1536, "2 kB"},       {2560, "2 kB"},       {1048575, "1024 kB"},      {1048576, "1.0 MB"},
      {1073741823, "1024.0 MB"}, {1073741824, "1.0 GB"}, {1610612736, "1.5 GB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(humanSize(n), want) << n;
}

TEST(TrimSpace, UnicodeWhiteSpaceAtBothEndsOnly) {
  EXPECT_EQ(TrimSpace(" \t\n\v\f\r x y \r\n"), "x y");
  EXPECT_EQ(TrimSpace("\xc2\x85\xc2\xa0" "a" "\xe2\x80\x80\xe3\x80\x80"), "a");
  // An invalid byte is kept, not taken as white space.
  EXPECT_EQ(TrimSpace("\xff "), "\xff");
  EXPECT_EQ(TrimSpace(""), "");
  EXPECT_EQ(TrimSpace("\xe2\x80\xa9"), "");
}

}  // namespace
}  // namespace larkspan::node
