// The Linux shell services against fake helper programs and the real xdg-mime, with HOME and
// the XDG folders inside a temporary folder so the user's own files are never touched.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "winutil/winutil.h"

namespace larkspan::winutil {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes. It is used both for argument logs and for desktop entry
// contents.
std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Each test gets a fresh root from mkdtemp, with HOME and the XDG folders pointing inside it. The
// desktop-session variables are cleared so no particular desktop is detected. PATH searches the
// fake bin first, then /usr/bin and /bin, so the real xdg-mime is still reachable.
class LinuxShell : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "larkspan-winutil-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place in tmpl's buffer, so afterwards tmpl holds the created
    // folder's path.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    bin_ = root_ / "bin";
    fs::create_directories(bin_);
    fs::create_directories(root_ / "home");
    setenv("HOME", (root_ / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("XDG_DATA_DIRS", (root_ / "sysdata").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (root_ / "sysconfig").c_str(), 1);
    unsetenv("XDG_CURRENT_DESKTOP");
    unsetenv("DESKTOP_SESSION");
    unsetenv("KDE_FULL_SESSION");
    unsetenv("GNOME_DESKTOP_SESSION_ID");
    // Saved so that TearDown can put PATH back.
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (bin_.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
    std::error_code ec;
    // Uses the error_code overload so that a failed removal cannot throw out of TearDown.
    fs::remove_all(root_, ec);
  }

  // A fake helper program: a shell script that writes each argument on a line of its own into
  // <name>.args, then runs `body`.
  void fakeTool(const std::string& name, const std::string& body) {
    fs::path p = bin_ / name;
    std::ofstream f(p);
    // The arguments go to a .part file that is then moved into place. A test polling for
    // <name>.args therefore never reads a half-written list, even when the tool runs detached.
    f << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << (root_ / (name + ".args")).string()
      << ".part'\n/bin/mv '" << (root_ / (name + ".args")).string() << ".part' '" << (root_ / (name + ".args")).string()
      << "'\n"
      << body << "\n";
    f.close();
    // owner_all includes execute permission, which the script needs to run.
    fs::permissions(p, fs::perms::owner_all);
  }
  std::string toolArgs(const std::string& name) { return readFile(root_ / (name + ".args")); }

  fs::path root_, bin_;
  std::string oldPath_;
};

TEST_F(LinuxShell, UILanguageFollowsTheLocaleVariablesInOrder) {
  struct Case {
    const char *lcAll, *lcMessages, *lang, *want;
  } cases[] = {
      {nullptr, nullptr, "sv_FI.UTF-8", "sv"}, {nullptr, "fi_FI", "sv_FI.UTF-8", "fi"},
      {"et_EE.UTF-8", "fi_FI", "sv_FI", "et"}, {"", "", "C", ""},
      {nullptr, nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    // A nullptr value unsets the variable, while an empty string sets it to empty. The cases show
    // LC_ALL winning over LC_MESSAGES, which wins over LANG. Empty values are skipped, so LANG=C
    // is reached and yields "".
    for (auto [var, val] : {std::pair{"LC_ALL", c.lcAll}, {"LC_MESSAGES", c.lcMessages}, {"LANG", c.lang}}) {
      if (val) setenv(var, val, 1);
      else unsetenv(var);
    }
    EXPECT_EQ(UILanguage(), c.want) << (c.lang ? c.lang : "(none)");
  }
}

TEST_F(LinuxShell, ShellOpenPassesTheTargetAsOneArgument) {
  fakeTool("xdg-open", "exit 0");
  // The target contains &, $(...) and both kinds of quote. If it passed through a shell, touch
  // pwned would run.
  const std::string target = "http://127.0.0.1:1234/?a=1&b=$(touch pwned);'x' \"y\"";
  ASSERT_TRUE(shellOpen(target));
  // Polls up to 200 times at 10 ms, about 2 s, because the opener may still be running after
  // shellOpen returns.
  for (int i = 0; i < 200 && !fs::exists(root_ / "xdg-open.args"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(toolArgs("xdg-open"), target + "\n");
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST_F(LinuxShell, ShellOpenFailsWithoutOpenerOrWithAZeroCharacter) {
  // PATH now names only the fake bin, which is still empty, so no xdg-open can be found.
  setenv("PATH", bin_.c_str(), 1);
  EXPECT_FALSE(shellOpen("http://127.0.0.1:1/"));
  fakeTool("xdg-open", "exit 0");
  // The 10 bytes include an embedded zero, which no C argument can carry, so the call fails even
  // though an opener exists.
  EXPECT_FALSE(shellOpen(std::string("http://a\0b", 10)));
}

TEST_F(LinuxShell, PickFolderReadsTheChoiceAndTreatsEverythingElseAsCancel) {
  struct Case {
    std::string name, script;
    bool chosen;
    std::string folder;
  } cases[] = {
      {"chosen, trimmed", "printf '  /home/o'\\''neil/in box \\n'; exit 0", true, "/home/o'neil/in box"},
      {"cancelled", "exit 1", false, ""},
      {"only white space", "printf ' \\n\\t'; exit 0", false, ""},
      {"killed", "kill -9 $$", false, ""},
  };
  // A zero exit with output is read as the folder, with surrounding white space trimmed. A nonzero
  // exit, blank output and SIGKILL all count as cancel.
  for (const auto& c : cases) {
    fakeTool("zenity", c.script);
    auto r = PickFolder("/home/it's", "Choose 'the' folder");
    EXPECT_EQ(r.chosen, c.chosen) << c.name;
    EXPECT_EQ(r.folder, c.folder) << c.name;
  }
  // Each run overwrites the log, so this is the last run's argument list. The title is one
  // --title= argument, the start folder gets a trailing slash, and apostrophes pass unchanged.
  EXPECT_EQ(toolArgs("zenity"),
            "--file-selection\n--directory\n--title=Choose 'the' folder\n--filename=/home/it's/\n");
}

TEST_F(LinuxShell, PickFolderFallsBackToKdialogAndThenToCancel) {
  // With only the fake bin on PATH there is no zenity, so kdialog is tried next.
  setenv("PATH", bin_.c_str(), 1);
  fakeTool("kdialog", "echo /srv/in; exit 0");
  auto r = PickFolder("/srv", "Pick");
  EXPECT_TRUE(r.chosen);
  EXPECT_EQ(r.folder, "/srv/in");
  EXPECT_EQ(toolArgs("kdialog"), "--getexistingdirectory\n/srv\n--title\nPick\n");
  // With kdialog gone no picker remains, so the result is cancel with an empty folder.
  fs::remove(bin_ / "kdialog");
  r = PickFolder("/srv", "Pick");
  EXPECT_FALSE(r.chosen);
  EXPECT_EQ(r.folder, "");
}

TEST_F(LinuxShell, RegisterProtocolMakesTheProgramTheDefaultHandler) {
  // This test drives the real xdg-mime, so it skips on machines without it.
  if (system("command -v xdg-mime >/dev/null 2>&1") != 0) GTEST_SKIP() << "xdg-mime not installed";
  // The space, $ and double quotes in this path exercise quoting through the entry.
  const std::string exe = (root_ / "my apps" / "lark$pan \"x\"").string();
  // Fresh XDG folders hold no handler, so nothing reads back.
  EXPECT_EQ(RegisteredCommand(), "");
  ASSERT_TRUE(RegisterProtocol(exe));
  fs::path entry = root_ / "data" / "applications" / "larkspan.desktop";
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_EQ(RegisteredCommand(), ProtocolCommand(exe));

  // What a clicked link runs: the query names our entry, and its Exec line gives the program.
  FILE* q = popen("xdg-mime query default x-scheme-handler/larkspan", "r");
  ASSERT_NE(q, nullptr);
  char buf[256] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, q);
  pclose(q);
  EXPECT_EQ(std::string(buf, n), "larkspan.desktop\n");

  // A second registration with the same path leaves the same entry.
  std::string before = readFile(entry);
  ASSERT_TRUE(RegisterProtocol(exe));
  // Registering the same path again rewrites a byte-identical entry.
  EXPECT_EQ(readFile(entry), before);
  EXPECT_EQ(RegisteredCommand(), ProtocolCommand(exe));

  // Another program's registration reads back as another command.
  ASSERT_TRUE(RegisterProtocol("/usr/bin/other"));
  EXPECT_EQ(RegisteredCommand(), ProtocolCommand("/usr/bin/other"));
  // While XDG_DATA_HOME is set, nothing is written under HOME/.local.
  EXPECT_FALSE(fs::exists(root_ / "home" / ".local"));
}

TEST_F(LinuxShell, RegisterProtocolUsesHomeWithoutXdgDataHome) {
  if (system("command -v xdg-mime >/dev/null 2>&1") != 0) GTEST_SKIP() << "xdg-mime not installed";
  // Without XDG_DATA_HOME, the entry falls back to HOME/.local/share/applications.
  unsetenv("XDG_DATA_HOME");
  ASSERT_TRUE(RegisterProtocol("/usr/bin/larkspan"));
  EXPECT_TRUE(fs::exists(root_ / "home" / ".local" / "share" / "applications" / "larkspan.desktop"));
  EXPECT_EQ(RegisteredCommand(), ProtocolCommand("/usr/bin/larkspan"));
}

TEST_F(LinuxShell, RegisterProtocolFailsWhenXdgMimeIsMissing) {
  // No xdg-mime can be found, so registration fails and nothing reads back.
  setenv("PATH", bin_.c_str(), 1);
  EXPECT_FALSE(RegisterProtocol("/usr/bin/larkspan"));
  EXPECT_EQ(RegisteredCommand(), "");
}

}  // namespace
}  // namespace larkspan::winutil
