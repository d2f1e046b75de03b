// A file name from a peer or an upload can never name a place outside the received-files folder,
// whether read by Linux or by Windows path rules.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

using namespace std::string_literals;

#include "node/safe_file_name.h"

namespace fs = std::filesystem;
using larkspan::node::SafeFileName;

namespace {

const std::string kHostile[] = {
    "../../etc/passwd", "..", ".", "", "/", "//", "\\", "..\\..\\Windows\\win.ini", "a/../../b",
    "/etc/shadow", "C:\\Windows\\System32\\x.dll", "C:x.txt", "c:", "\\\\server\\share\\x",
    "\\\\?\\C:\\x", "\\\\.\\PhysicalDrive0", "//?/C:/x", "..././", "...", " .. ", "dir/",
    "a\\..\\..\\b", "x\0/../y"s, "name:stream", "\x01\x1f\x7f", "\xc0\xaf..\xc0\xaf", "%2e%2e%2f",
    "\xe2\x80\xae" "txt.exe", "../", "./.", "COM1", "nul.txt",
};

}  // namespace

TEST(SafeName, HostileNamesStayInTheirFolder) {
  fs::path dir = fs::temp_directory_path() / ("larkspan-rel-safe-" + std::to_string(::getpid())) / "recv";
  fs::remove_all(dir.parent_path());
  fs::create_directories(dir);
  const fs::path canonDir = fs::canonical(dir);
  for (const std::string& raw : kHostile) {
    SCOPED_TRACE("input: " + raw);
    std::string name = SafeFileName(raw);
    ASSERT_FALSE(name.empty());
    EXPECT_NE(name, ".");
    EXPECT_NE(name, "..");
    // Separators of either platform, drive colons and control bytes never survive.
    EXPECT_EQ(name.find_first_of(std::string("/\\:\0", 4)), std::string::npos) << name;
    for (unsigned char c : name) EXPECT_GE(c, 32u) << name;
    // Lexically and on the real disk the file lands directly in the folder.
    fs::path target = dir / name;
    EXPECT_EQ(target.lexically_normal().parent_path(), dir.lexically_normal()) << name;
    { std::ofstream(target) << "x"; }
    ASSERT_TRUE(fs::exists(target)) << name;
    EXPECT_EQ(fs::canonical(target).parent_path(), canonDir) << name;
    fs::remove(target);
  }
  // Nothing was created beside the folder.
  size_t outside = 0;
  for (auto& e : fs::directory_iterator(dir.parent_path())) outside += e.path() != dir;
  EXPECT_EQ(outside, 0u);
  fs::remove_all(dir.parent_path());
}

TEST(SafeName, PathPrefixesLeaveTheLastName) {
  struct Case { std::string in, want; };
  const Case cases[] = {
      {"../../etc/passwd", "passwd"}, {"..\\..\\Windows\\win.ini", "win.ini"},
      {"C:\\Users\\me\\report.pdf", "report.pdf"}, {"\\\\server\\share\\notes.txt", "notes.txt"},
      {"/tmp/photo.jpg", "photo.jpg"}, {"plain.txt", "plain.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeFileName(c.in), c.want) << c.in;
}
