/*
 * Checks ActivityLog and App::logev. The log numbers lines from 1 and keeps only the newest 300.
 * LinesJson equals the per-line ToJson array even after eviction. Times are HH:MM:SS text, and
 * JSON leaves out an empty key and empty vars. Concurrent Add calls still give consecutive
 * numbers, and logev fills printf-style formats while passing event text through unchanged.
 */
#include "app/activity_log.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "app/app.h"

namespace larkspan::app {
namespace {

TEST(ActivityLog, NumbersLinesAndKeepsTheNewest300) {
  ActivityLog log;
  for (int i = 1; i <= 301; ++i) log.Add("info", "", {}, "line " + std::to_string(i));
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 300u);
  EXPECT_EQ(lines.front().Seq, 2);
  EXPECT_EQ(lines.front().Text, "line 2");
  EXPECT_EQ(lines.back().Seq, 301);
}

TEST(ActivityLog, EncodedLinesMatchTheLinesAfterEviction) {
  ActivityLog log;
  // Odd lines carry a key and lines not divisible by 3 carry vars, so the JSON check covers lines
  // with and without each. The var text holds characters that JSON and HTML both need escaped.
  for (int i = 1; i <= 305; ++i)
    log.Add("msg", i % 2 ? "ev.msg" : "", i % 3 ? VarMap{{"text", "<b>\"" + std::to_string(i) + "\"\n\xe2\x80\xa8"}} : VarMap{},
            "line " + std::to_string(i));
  json::OrderedJson expected = json::OrderedJson::array();
  for (const auto& l : log.Lines()) expected.push_back(ToJson(l));
  // After five evictions, LinesJson must still match the compacted array built from Lines(); an
  // empty log gives "[]".
  EXPECT_EQ(log.LinesJson(), json::Compact(expected));
  EXPECT_EQ(ActivityLog().LinesJson(), "[]");
  // Spliced into a larger value as it is.
  json::OrderedJson o = json::OrderedJson::object();
  // Raw splices the text in without parsing it, so LinesJson must be valid JSON on its own.
  o["log"] = json::Raw(log.LinesJson());
  o["after"] = 1;
  EXPECT_EQ(json::Compact(o), "{\"log\":" + json::Compact(expected) + ",\"after\":1}");
}

TEST(ActivityLog, TimeIsLocalClockText) {
  ActivityLog log;
  log.Add("info", "", {}, "x");
  EXPECT_TRUE(std::regex_match(log.Lines()[0].Time, std::regex("([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]")));
}

TEST(ActivityLog, JsonLeavesOutEmptyKeyAndVars) {
  logLine bare{7, "09:05:07", "error", "", {}, "Could not <register> & 100%"};
  EXPECT_EQ(json::Compact(ToJson(bare)),
            R"({"seq":7,"time":"09:05:07","kind":"error","text":"Could not \u003cregister\u003e \u0026 100%"})");
  logLine full{8, "23:59:59", "send", "ev.sendfile", {{"size", "1.0 KB"}, {"file", "a.txt"}, {"peer", "12D3"}}, "t"};
  // The vars come out ordered by key (file, peer, size), not in the order they were given.
  EXPECT_EQ(json::Compact(ToJson(full)),
            R"({"seq":8,"time":"23:59:59","kind":"send","key":"ev.sendfile","vars":{"file":"a.txt","peer":"12D3","size":"1.0 KB"},"text":"t"})");
}

// 4 × 100 = 400 adds keep 300 lines. Their Seq values must run from 101 to 400 without gaps,
// whatever the threads' interleaving.
TEST(ActivityLog, ConcurrentWritersGetConsecutiveNumbersInOrder) {
  ActivityLog log;
  constexpr int kThreads = 4, kEach = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kEach; ++i) log.Add("info", "", {}, std::to_string(t));
    });
  for (auto& th : threads) th.join();
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 300u);
  for (size_t i = 1; i < lines.size(); ++i) ASSERT_EQ(lines[i].Seq, lines[i - 1].Seq + 1);
  EXPECT_EQ(lines.back().Seq, kThreads * kEach);
}

TEST(Logev, FillsTheFormatAndKeepsEventTextsUnchanged) {
  App app;
  app.logev("info", "ev.start", {}, "Larkspan %s, UI http://127.0.0.1:%d, data %s", kVersion, 8123, "/d");
  // %v formats an Error as its message text.
  app.logev("error", "ev.pairfail", {}, "Pairing link rejected: %v", Error::New("bad link"));
  // A node event's text goes through "%s", so its percent signs stay as they are.
  app.logev("msg", "ev.msg", {{"text", "100%d done"}}, "%s", "[MSG] From X: 100%d done");
  auto lines = app.log.Lines();
  ASSERT_EQ(lines.size(), 3u);
  // A new App's log starts numbering at 1.
  EXPECT_EQ(lines[0].Seq, 1);
  EXPECT_EQ(lines[0].Text, "Larkspan 0.3.0, UI http://127.0.0.1:8123, data /d");
  EXPECT_EQ(lines[1].Text, "Pairing link rejected: bad link");
  EXPECT_EQ(lines[2].Text, "[MSG] From X: 100%d done");
  EXPECT_EQ(lines[2].Vars.at("text"), "100%d done");
}

}  // namespace
}  // namespace larkspan::app
