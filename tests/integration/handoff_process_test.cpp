// The single-instance hand-off between real processes on one data folder: a second start hands
// its link and the page over to the running instance, and a record left by an instance that is
// dead, hung or belongs to someone else never stops a start nor is removed by the wrong one.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include "process_harness.h"

namespace {

using namespace larkspan_test;
using nlohmann::json;

// A peer ID from the peer-ID specification's examples: valid, and nobody answers for it.
const std::string kPeer = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";

std::string linkFor(int port) {
  return "LarkSpan://pair?id=" + kPeer + "&a=%2Fip4%2F127.0.0.1%2Ftcp%2F" + std::to_string(port);
}

class HandoffProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = tmp_.path() / "data";
    // A stand-in for xdg-open that records what a start asked to open.
    fs::create_directories(tmp_.path() / "bin");
    fs::path opener = tmp_.path() / "bin" / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (tmp_.path() / "opened.txt").string() << "'\n";
    fs::permissions(opener, fs::perms::owner_all);
    const char* path = getenv("PATH");
    setenv("PATH", ((tmp_.path() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  }

  // A start on the shared data folder; each process gets its own home for its captured output.
  std::unique_ptr<Proc> start(const std::string& name, std::vector<std::string> args, bool registerLinks = false) {
    fs::path home = tmp_.path() / name;
    fs::create_directories(home);
    std::vector<std::string> all = {"-no-tray", "-data", data_.string(), "-ui-port", "0", "-port",
                                    std::to_string(FreePort())};
    if (!registerLinks) all.push_back("-register=false");
    all.insert(all.end(), args.begin(), args.end());
    return std::make_unique<Proc>(all, home);
  }

  // A normal start that has written its record and serves. Records of other processes are not
  // connected to: a stopped instance would leave such connections hanging in its backlog.
  std::unique_ptr<Proc> startRunning(const std::string& name, Record& rec, bool registerLinks = false) {
    auto p = start(name, {"-no-browser"}, registerLinks);
    rec = {};
    auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      auto j = json::parse(Slurp(data_ / "ui.json"), nullptr, false);
      if (j.is_object() && j.value("pid", 0) == static_cast<int>(p->Pid()) && j.value("port", 0) != 0) {
        rec = WaitForRecord(data_, 10s);
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    return p;
  }

  json state(const Record& rec) {
    return json::parse(Request(rec.port, http::verb::get, "/api/state", {{"X-Larkspan-Token", rec.token}}).body);
  }

  std::string opened() { return Slurp(tmp_.path() / "opened.txt"); }

  // xdg-open is started detached; give it a moment to write.
  std::string openedAfter(const std::string& expected) {
    auto until = std::chrono::steady_clock::now() + 5s;
    while (opened() != expected && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    return opened();
  }

  std::string output(const std::string& name) {
    return Slurp(tmp_.path() / name / "stdout.txt") + Slurp(tmp_.path() / name / "stderr.txt");
  }

  TempDir tmp_;
  fs::path data_;
};

TEST_F(HandoffProcess, SecondStartHandsOverAndEndsSilently) {
  Record rec;
  auto first = startRunning("first", rec);
  ASSERT_NE(rec.port, 0) << first->Stderr();
  const std::string page = "http://127.0.0.1:" + std::to_string(rec.port) + "/\n";
  const std::string link = linkFor(FreePort());

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string opened;  // what the second start opened
    bool pairs;
  } cases[] = {
      {"no-browser, no link", {"-no-browser"}, "", false},
      {"browser, no link", {}, page, false},
      {"no-browser, link", {"-no-browser", link}, "", true},
      {"browser, link", {link}, page, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(tmp_.path() / "opened.txt");
    const int64_t lastSeq = state(rec)["log"].back()["seq"];
    const std::string name = "second" + std::to_string(++n);
    auto second = start(name, c.args);
    EXPECT_EQ(second->Wait(), 0);
    EXPECT_EQ(output(name), "");
    EXPECT_EQ(openedAfter(c.opened), c.opened);
    EXPECT_EQ(Slurp(data_ / "ui.json"), rec.raw) << "the running instance keeps its record";

    json s = state(rec);
    std::vector<json> added;
    for (const auto& line : s["log"])
      if (line["seq"].get<int64_t>() > lastSeq) added.push_back(line);
    if (c.pairs) {
      ASSERT_EQ(added.size(), 1u);
      EXPECT_EQ(added[0].value("key", ""), "ev.paired");
      EXPECT_EQ(added[0]["vars"]["peer"], kPeer);
      EXPECT_EQ(s["selected"], kPeer);
      EXPECT_EQ(s["hosts"].size(), 1u);
    } else {
      EXPECT_TRUE(added.empty()) << json(added).dump();
    }
  }
  first->Signal(SIGINT);
  EXPECT_EQ(first->Wait(), 0);
  EXPECT_FALSE(fs::exists(data_ / "ui.json"));
}

// A record that leads nowhere: its instance was killed, or the port now serves an instance with
// another token. The start goes on by itself and replaces the record.
TEST_F(HandoffProcess, StaleRecordsAreSurvivedAndReplaced) {
  Record dead;
  auto killed = startRunning("killed", dead);
  ASSERT_NE(dead.port, 0) << killed->Stderr();
  killed->Signal(SIGKILL);
  killed->Wait();
  ASSERT_EQ(Slurp(data_ / "ui.json"), dead.raw);

  Record mine;
  auto started = std::chrono::steady_clock::now();
  auto next = startRunning("next", mine);
  ASSERT_NE(mine.port, 0) << next->Stderr();
  // Nobody listens on the dead port, so the hand-off costs a refused connection, not a time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  EXPECT_EQ(output("next"), "");

  // Now the record holds a token nobody has, for the port of a live instance: it answers 403.
  next->Signal(SIGINT);
  ASSERT_EQ(next->Wait(), 0);
  Record other;
  fs::path otherData = tmp_.path() / "other-data";
  fs::create_directories(tmp_.path() / "other");
  auto otherProc = std::make_unique<Proc>(
      std::vector<std::string>{"-no-browser", "-no-tray", "-register=false", "-data", otherData.string(), "-ui-port",
                               "0", "-port", std::to_string(FreePort())},
      tmp_.path() / "other");
  other = WaitForRecord(otherData);
  ASSERT_NE(other.port, 0) << otherProc->Stderr();
  const std::string foreign = json{{"port", other.port}, {"token", dead.token}, {"pid", 1}}.dump();
  std::ofstream(data_ / "ui.json") << foreign;

  Record third;
  auto thirdProc = startRunning("third", third);
  ASSERT_NE(third.port, 0) << thirdProc->Stderr();
  EXPECT_NE(third.port, other.port);
  EXPECT_EQ(output("third"), "");
  thirdProc->Signal(SIGINT);
  EXPECT_EQ(thirdProc->Wait(), 0);
  EXPECT_FALSE(fs::exists(data_ / "ui.json"));
  EXPECT_EQ(Slurp(otherData / "ui.json"), other.raw) << "the other instance was left alone";
  otherProc->Signal(SIGINT);
  EXPECT_EQ(otherProc->Wait(), 0);
}

// A hung first instance does not answer the ping within its limit, so a second start runs on its
// own and rewrites the record; when the first then quits, the record stays for the second.
TEST_F(HandoffProcess, FirstLeavesTheRecordOfALaterInstance) {
  Record first;
  auto firstProc = startRunning("first", first);
  ASSERT_NE(first.port, 0) << firstProc->Stderr();
  firstProc->Signal(SIGSTOP);
  Record second;
  auto started = std::chrono::steady_clock::now();
  auto secondProc = startRunning("second", second);
  auto took = std::chrono::steady_clock::now() - started;
  firstProc->Signal(SIGCONT);
  ASSERT_NE(second.port, 0) << secondProc->Stderr();
  EXPECT_GE(took, 3s) << "the ping waits for its full limit";
  EXPECT_LT(took, 20s);

  firstProc->Signal(SIGINT);
  EXPECT_EQ(firstProc->Wait(), 0);
  EXPECT_EQ(Slurp(data_ / "ui.json"), second.raw);
  secondProc->Signal(SIGINT);
  EXPECT_EQ(secondProc->Wait(), 0);
  EXPECT_FALSE(fs::exists(data_ / "ui.json"));
}

// The desktop runs the registered command with the clicked link as its argument; that start
// reaches the running instance like any second start.
TEST_F(HandoffProcess, ALinkOpenedOnTheDesktopReachesTheRunningInstance) {
  if (std::system("command -v xdg-mime >/dev/null 2>&1") != 0) GTEST_SKIP() << "xdg-mime not installed";
  Record rec;
  auto first = startRunning("first", rec, /*registerLinks=*/true);
  ASSERT_NE(rec.port, 0) << first->Stderr();
  // The harness gives each process XDG_DATA_HOME inside its home.
  std::string entry = Slurp(tmp_.path() / "first" / "xdg-data" / "applications" / "larkspan.desktop");
  std::string exec;
  std::istringstream lines(entry);
  for (std::string l; std::getline(lines, l);)
    if (l.starts_with("Exec=")) exec = l.substr(5);
  EXPECT_EQ(exec, "\"" + fs::canonical(LARKSPAN_EXE).string() + "\" %u") << entry;

  // What the desktop runs, with -data so that it finds this test's instance.
  auto clicked = start("clicked", {"-data", data_.string(), linkFor(FreePort())});
  EXPECT_EQ(clicked->Wait(), 0);
  EXPECT_EQ(output("clicked"), "");
  EXPECT_EQ(openedAfter("http://127.0.0.1:" + std::to_string(rec.port) + "/\n"),
            "http://127.0.0.1:" + std::to_string(rec.port) + "/\n");
  EXPECT_EQ(state(rec)["selected"], kPeer);
  first->Signal(SIGINT);
  EXPECT_EQ(first->Wait(), 0);
}

}  // namespace
