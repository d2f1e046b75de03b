#pragma once
// The activity log: the newest lines of what happened, in memory only. Producers are the
// start-up thread, request handlers and the node's tasks; its lock is never held while calling
// out, so it can be taken under the node's lock.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "util/json_encode.h"

namespace larkspan::app {

using VarMap = std::map<std::string, std::string>;

struct logLine {
  std::int64_t Seq = 0;
  std::string Time;  // "HH:MM:SS", local
  std::string Kind;  // "info", "error", "msg", "file" or "send"
  std::string Key;   // locale key, may be empty
  VarMap Vars;       // empty means absent
  std::string Text;  // technical English text
};

// {"seq","time","kind"[,"key"][,"vars"],"text"}: key and vars are left out when empty.
json::OrderedJson ToJson(const logLine& l);

class ActivityLog {
 public:
  static constexpr size_t kMaxLines = 300;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  ActivityLog() = default;
  // For tests: a fixed clock.
  explicit ActivityLog(Clock clock) : clock_(std::move(clock)) {}

  // Numbers and appends one line under the lock; drops the oldest beyond kMaxLines.
  void Add(std::string kind, std::string key, VarMap vars, std::string text);
  // A copy of the lines, oldest first.
  std::vector<logLine> Lines() const;
  // The same as one compact JSON array, each line as ToJson gives it.
  std::string LinesJson() const;

 private:
  Clock clock_ = [] { return std::chrono::system_clock::now(); };
  mutable std::mutex logMu;
  std::deque<logLine> logs;
  std::deque<std::string> encoded;  // logs[i] as compact JSON
  std::int64_t seq = 0;
};

}  // namespace larkspan::app
