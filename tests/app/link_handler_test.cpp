// Start-up's registration step on Linux, with HOME and the XDG folders in a temporary folder.
#include "app/link_handler.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "winutil/winutil.h"

namespace larkspan::app {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary root with HOME and every XDG variable pointed inside it, so the
// desktop entry is written only there and at a predictable path.
class LinkHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips rather than fails where xdg-mime is missing, since registration needs it, as
    // FailureComesBackAsAnError shows by hiding it.
    if (std::system("command -v xdg-mime >/dev/null 2>&1") != 0) GTEST_SKIP() << "xdg-mime not installed";
    std::string tmpl = (fs::temp_directory_path() / "larkspan-link-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    setenv("HOME", (root_ / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("XDG_DATA_DIRS", (root_ / "sysdata").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (root_ / "sysconfig").c_str(), 1);
    unsetenv("XDG_CURRENT_DESKTOP");
    // PATH is saved here because FailureComesBackAsAnError overwrites it, and TearDown puts it
    // back so later tests can find xdg-mime again.
    path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
  }
  void TearDown() override {
    setenv("PATH", path_.c_str(), 1);
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  // The entry is written under XDG_DATA_HOME, that is root_/data/applications.
  fs::path entry() const { return root_ / "data" / "applications" / "larkspan.desktop"; }
  fs::path root_;
  std::string path_;
};

TEST_F(LinkHandler, RegistersOnceThenLeavesTheEntryAlone) {
  // An empty optional means nothing was attempted: registration turned off, or no program path,
  // leaves no entry behind.
  EXPECT_FALSE(EnsureLinkHandler(false, "/opt/larkspan/larkspan").has_value());
  EXPECT_FALSE(EnsureLinkHandler(true, "").has_value());
  EXPECT_FALSE(fs::exists(entry()));

  auto first = EnsureLinkHandler(true, "/opt/larkspan/larkspan");
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(*first);
  auto written = fs::last_write_time(entry());
  EXPECT_FALSE(EnsureLinkHandler(true, "/opt/larkspan/larkspan").has_value());
  // An unchanged write time shows that the repeated identical call left the file untouched.
  EXPECT_EQ(fs::last_write_time(entry()), written);

  // A moved program registers again.
  auto moved = EnsureLinkHandler(true, "/usr/local/bin/larkspan");
  ASSERT_TRUE(moved.has_value());
  EXPECT_TRUE(*moved);
  EXPECT_EQ(winutil::RegisteredCommand(), winutil::ProtocolCommand("/usr/local/bin/larkspan"));
}

TEST_F(LinkHandler, FailureComesBackAsAnError) {
  // With xdg-mime unreachable the result is present but false, which tells a failed registration
  // apart from a skipped one.
  setenv("PATH", "/nonexistent", 1);  // no xdg-mime
  auto r = EnsureLinkHandler(true, "/opt/larkspan/larkspan");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
}

}  // namespace
}  // namespace larkspan::app
