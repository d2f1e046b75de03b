// The settings file survives its writer being killed at any moment: whenever it exists it is
// complete, valid and consistent with one whole update.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "settings/settings.h"

namespace fs = std::filesystem;
using namespace larkspan;

namespace {

fs::path FreshDir(const std::string& name) {
  fs::path d = fs::temp_directory_path() / ("larkspan-rel-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// Writes ever-changing settings until killed. Every host's name carries the round number that
// Selected carries, so a file mixing two writes shows.
[[noreturn]] void WriteForever(const fs::path& file) {
  auto store = settings::Store::Open(file);
  for (long round = 0;; ++round) {
    std::string tag = std::to_string(round);
    auto st = store->Update([&](settings::Settings& s) {
      s.Role = "host";
      s.Selected = tag;
      s.Hosts = std::vector<settings::PairedHost>{};
      for (int i = 0; i < 200; ++i)
        s.Hosts->push_back({"id" + std::to_string(i), "host " + tag, std::vector<std::string>{"/ip4/127.0.0.1/tcp/1"}, {}});
    });
    if (!st) ::_exit(3);
  }
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(SettingsKill, FileIsAlwaysWholeAfterRepeatedKills) {
  fs::path dir = FreshDir("settings-kill");
  fs::path file = dir / "settings.json";
  std::mt19937 rng(7);
  int seen = 0;
  for (int round = 0; round < 40; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) WriteForever(file);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(2000, 30000)(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped on its own with " << status;

    if (!fs::exists(file)) continue;  // killed before its first write
    ++seen;
    std::string text = ReadFile(file);
    ASSERT_TRUE(nlohmann::json::accept(text)) << "round " << round << ": not whole JSON:\n" << text.substr(0, 200);
    settings::Settings s = settings::Decode(text);
    ASSERT_EQ(s.Role, "host");
    ASSERT_TRUE(s.Hosts.has_value());
    ASSERT_EQ(s.Hosts->size(), 200u);
    for (const auto& h : *s.Hosts) ASSERT_EQ(h.Name, "host " + s.Selected);

    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_GT(seen, 30);
  fs::remove_all(dir);
}

// A full disk (here: a file size limit) makes the save fail cleanly and leaves the earlier file
// whole; the change stays in memory for the next save.
TEST(SettingsKill, FullDiskLeavesTheEarlierFileWhole) {
  fs::path dir = FreshDir("settings-full");
  fs::path file = dir / "settings.json";
  {
    auto store = settings::Store::Open(file);
    ASSERT_TRUE(store->Update([](settings::Settings& s) { s.Selected = "before"; }));
  }
  const std::string before = ReadFile(file);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto store = settings::Store::Open(file);
    auto st = store->Update([](settings::Settings& s) {
      s.Selected = "after";
      s.Hosts = std::vector<settings::PairedHost>(500, {"id", "a long enough name", std::nullopt, {}});
    });
    ::_exit(st ? 1 : 0);  // the save must report its failure
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a failed save was reported as success";
  EXPECT_EQ(ReadFile(file), before);
  EXPECT_EQ(settings::Decode(ReadFile(file)).Selected, "before");
  fs::remove_all(dir);
}
