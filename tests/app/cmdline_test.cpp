/*
 * Tests the command-line parser, its usage text, the pending-link pick and the default data
 * folder. Each table case either parses into a CommandLine built from the defaults with data
 * "/def", or ends with an exit code and output holding the usage, with the expected error as its
 * first line. Help gives exit 0 and errors give exit 2.
 */
#include "app/cmdline.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace larkspan::app {
namespace {

struct Case {
  const char* name;
  std::vector<std::string> args;
  // 0 for help and 2 for a rejected command line.
  int exit;  // -1: parsing succeeds
  CommandLine want;
  std::string errorLine;  // first line of the output for a bad command line
};

// Builds the expected result from CommandLine's own defaults with data "/def", then lets `f`
// change only the fields a case sets.
CommandLine with(auto f) {
  CommandLine c;
  c.data = "/def";
  f(c);
  return c;
}

TEST(CommandLine, Table) {
  // Covered forms include one or two dashes, "=value" or the next argument as the value, bare
  // booleans, and the last repeat of an option winning. Parsing stops at the first non-option or
  // after "--". The error cases each name the offending option in the first output line.
  const Case cases[] = {
      {"defaults", {}, -1, with([](auto&) {}), ""},
      {"one dash value", {"-data", "/x", "-port", "5000"}, -1, with([](auto& c) { c.data = "/x"; c.port = 5000; }), ""},
      {"two dashes and equals", {"--data=/y", "--ui-port=8080"}, -1, with([](auto& c) { c.data = "/y"; c.uiPort = 8080; }), ""},
      {"empty value after equals", {"-data="}, -1, with([](auto& c) { c.data = ""; }), ""},
      {"bools on bare", {"-no-browser", "--no-tray"}, -1, with([](auto& c) { c.noBrowser = c.noTray = true; }), ""},
      {"bool off with equals", {"-register=false", "-no-tray=true", "-no-tray=0"}, -1,
       with([](auto& c) { c.registerLinks = false; }), ""},
      {"bool does not take next argument", {"-no-tray", "false"}, -1,
       with([](auto& c) {
         // A bare boolean is set to true and never takes the next argument; "false" becomes the
         // first leftover argument, which ends option parsing.
         c.noTray = true;
         c.rest = {"false"};
       }),
       ""},
      {"stops at first non-option", {"larkspan://pair?id=x", "-port", "1"}, -1,
       with([](auto& c) { c.rest = {"larkspan://pair?id=x", "-port", "1"}; }), ""},
      {"double dash ends options", {"-port", "7", "--", "-no-tray"}, -1,
       with([](auto& c) {
         // "--" itself is dropped, and everything after it goes to `rest` unparsed.
         c.port = 7;
         c.rest = {"-no-tray"};
       }),
       ""},
      {"single dash is an argument", {"-", "-no-tray"}, -1, with([](auto& c) { c.rest = {"-", "-no-tray"}; }), ""},
      {"last repeat wins", {"-port=1", "-port=2"}, -1, with([](auto& c) { c.port = 2; }), ""},
      {"integer forms", {"-port=0x10", "-ui-port=-0"}, -1, with([](auto& c) { c.port = 16; }), ""},
      {"octal and underscores", {"-port=010", "-ui-port=1_000"}, -1, with([](auto& c) {
         // A leading 0 reads as octal, so 010 is 8; underscores between digits are accepted, so
         // 1_000 is 1000.
         c.port = 8;
         c.uiPort = 1000;
       }),
       ""},
      {"unknown option", {"-nope"}, 2, {}, "flag provided but not defined: -nope"},
      {"unknown after valid", {"-port", "1", "--bogus=3"}, 2, {}, "flag provided but not defined: -bogus"},
      {"bad integer", {"-ui-port", "abc"}, 2, {}, "invalid value \"abc\" for flag -ui-port: parse error"},
      {"integer out of range", {"-port=99999999999999999999"}, 2, {},
       "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {"bad boolean", {"-no-tray=maybe"}, 2, {}, "invalid boolean value \"maybe\" for -no-tray: parse error"},
      {"missing value", {"-data"}, 2, {}, "flag needs an argument: -data"},
      {"three dashes", {"---data"}, 2, {}, "bad flag syntax: ---data"},
      {"empty name", {"-=x"}, 2, {}, "bad flag syntax: -=x"},
      {"help short", {"-h"}, 0, {}, ""},
      {"help long with two dashes", {"--help"}, 0, {}, ""},
      {"help after options", {"-port", "1", "-help"}, 0, {}, ""},
  };
  // SCOPED_TRACE labels any failure with the case's name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The default data folder is passed in, so the expectations do not depend on the machine's
    // environment.
    ParsedCommandLine p = ParseCommandLine(c.args, "/def");
    if (c.exit < 0) {
      ASSERT_FALSE(p.exitCode.has_value()) << p.output;
      EXPECT_EQ(p.cl.data, c.want.data);
      EXPECT_EQ(p.cl.uiPort, c.want.uiPort);
      EXPECT_EQ(p.cl.port, c.want.port);
      EXPECT_EQ(p.cl.noBrowser, c.want.noBrowser);
      EXPECT_EQ(p.cl.noTray, c.want.noTray);
      EXPECT_EQ(p.cl.registerLinks, c.want.registerLinks);
      EXPECT_EQ(p.cl.rest, c.want.rest);
      continue;
    }
    // For help and error cases, the exit code must match and the output must contain the usage.
    ASSERT_EQ(p.exitCode, c.exit);
    EXPECT_NE(p.output.find("Usage of larkspan:"), std::string::npos);
    if (!c.errorLine.empty()) {
      // Only the cases that give an error line have their first line compared; help cases leave it
      // empty.
      EXPECT_EQ(p.output.substr(0, p.output.find('\n')), c.errorLine);
    }
  }
}

TEST(CommandLine, UsageListsEveryOptionWithHelpAndDefault) {
  std::string u = Usage("C:\\Users\\me\\AppData\\Roaming\\Larkspan");
  // The default is printed quoted, with each backslash doubled; in this C++ literal "\\\\" stands
  // for two backslashes.
  for (const char* s : {"-data string", "data folder (key, settings, received_files) (default \"C:\\\\Users\\\\me",
                        "-ui-port int", "local web UI port on 127.0.0.1 (0 = free port)", "-port int",
                        "P2P host port (TCP + QUIC) (default 4001)", "-no-browser", "do not open the browser on start",
                        "-no-tray", "no system tray icon", "-register",
                        "register the larkspan:// link handler for the current user (default true)"})
    EXPECT_NE(u.find(s), std::string::npos) << s;
}

// The last argument that starts with "larkspan:" in any letter case wins, returned exactly as
// given. Even an option's value counts, as with -data. A bare "larkspan" without the colon, or any
// prefix before the scheme, does not.
TEST(PendingLink, LastLinkLikeArgumentWinsAsGiven) {
  struct LinkCase {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"-no-tray"}, ""},
      {{"LarkSpan://pair?id=A"}, "LarkSpan://pair?id=A"},
      {{"larkspan://pair?id=A", "LARKSPAN:other"}, "LARKSPAN:other"},
      {{"-data", "larkspan:folder", "-no-tray"}, "larkspan:folder"},
      {{"larkspan:"}, "larkspan:"},
      {{"larkspan"}, ""},
      {{"xlarkspan:a"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PendingLink(c.args), c.want);
}

TEST(CommandLine, DefaultDataFolderFollowsAppdata) {
  // APPDATA is saved so the test can restore it; setenv and unsetenv are the POSIX calls.
  const char* old = std::getenv("APPDATA");
  std::string saved = old ? old : "";
  ::unsetenv("APPDATA");
  // Without APPDATA, the default is the relative folder name alone.
  EXPECT_EQ(DefaultDataDir(), "Larkspan");
  ::setenv("APPDATA", "/home/u/appdata", 1);
  EXPECT_EQ(DefaultDataDir(), "/home/u/appdata/Larkspan");
  // Restores the variable to its earlier state, or unsets it when it was unset before.
  if (old) ::setenv("APPDATA", saved.c_str(), 1);
  else ::unsetenv("APPDATA");
}

}  // namespace
}  // namespace larkspan::app
