// Shared state under many writers and readers at once; also run under ThreadSanitizer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "app/activity_log.h"
#include "settings/settings.h"

namespace fs = std::filesystem;
using namespace larkspan;

// A reader thread takes snapshots with Lines() while 8 writers call Add 250 times each. Every
// snapshot must have consecutive sequence numbers and hold no more than kMaxLines entries.
TEST(Concurrency, LogKeepsOneSequenceUnderConcurrentWriters) {
  constexpr int kWriters = 8, kEach = 250;
  app::ActivityLog log;
  std::atomic<bool> done{false};
  std::atomic<int> badSnapshots{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto lines = log.Lines();
      for (size_t i = 1; i < lines.size(); ++i)
        if (lines[i].Seq != lines[i - 1].Seq + 1) ++badSnapshots;
      if (lines.size() > app::ActivityLog::kMaxLines) ++badSnapshots;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i)
        log.Add("msg", "ev.msg", {{"from", std::to_string(w)}}, "message " + std::to_string(i));
    });
  for (auto& t : writers) t.join();
  // done is set only after every writer has joined, so the reader's last snapshots may already see
  // the final log.
  done = true;
  reader.join();

  EXPECT_EQ(badSnapshots.load(), 0);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), app::ActivityLog::kMaxLines);
  // 8 writers × 250 calls makes 2000 adds, so the newest line must carry Seq 2000. Any lost or
  // repeated increment shows up here.
  EXPECT_EQ(lines.back().Seq, kWriters * kEach);
  for (size_t i = 1; i < lines.size(); ++i) ASSERT_EQ(lines[i].Seq, lines[i - 1].Seq + 1);
}

TEST(Concurrency, SettingsUpdatesFromManyTasksAllLand) {
  constexpr int kWriters = 8, kEach = 25;
  // The pid in the folder name keeps concurrent runs apart. remove_all first clears what a crashed
  // earlier run with the same pid may have left.
  fs::path dir = fs::temp_directory_path() / ("larkspan-rel-conc-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto store = settings::Store::Open(dir / "settings.json");

  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      auto s = store->Get();
      // The reader expects Hosts to be set on every Get, including reads taken before any Update
      // has landed.
      EXPECT_TRUE(s.Hosts.has_value());
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        // Each Update must run the lambda on the newest settings. 8 × 25 gives 200 appends, so a
        // lost read-modify-write leaves fewer than 200 hosts at the end.
        auto st = store->Update([&](settings::Settings& s) {
          if (!s.Hosts) s.Hosts.emplace();
          s.Hosts->push_back({std::to_string(w) + "-" + std::to_string(i), "n", std::nullopt, {}});
          s.HostOn = !s.HostOn;  // sharing switched on and off meanwhile
        });
        EXPECT_TRUE(st) << st.error().Message();
      }
    });
  for (auto& t : writers) t.join();
  done = true;
  reader.join();

  auto s = store->Get();
  ASSERT_EQ(s.Hosts->size(), size_t(kWriters * kEach));
  std::ifstream in(dir / "settings.json");
  std::stringstream text;
  text << in.rdbuf();
  // Decoding the file and comparing it with Get shows that what reached disk matches memory.
  // HostOn flips 200 times, an even count, so both copies must agree on its final value.
  auto fromDisk = settings::Decode(text.str());
  EXPECT_EQ(fromDisk.Hosts, s.Hosts);
  EXPECT_EQ(fromDisk.HostOn, s.HostOn);
  fs::remove_all(dir);
}
