#include "app/activity_log.h"

#include "util/localtime.h"

namespace larkspan::app {

json::OrderedJson ToJson(const logLine& l) {
  json::OrderedJson o = json::OrderedJson::object();
  o["seq"] = l.Seq;
  o["time"] = l.Time;
  o["kind"] = l.Kind;
  if (!l.Key.empty()) o["key"] = l.Key;
  if (!l.Vars.empty()) {
    // Maps go out with their keys sorted, which std::map already is.
    json::OrderedJson v = json::OrderedJson::object();
    for (const auto& [k, val] : l.Vars) v[k] = val;
    o["vars"] = std::move(v);
  }
  o["text"] = l.Text;
  return o;
}

void ActivityLog::Add(std::string kind, std::string key, VarMap vars, std::string text) {
  std::lock_guard lock(logMu);
  logLine l;
  l.Seq = ++seq;
  l.Time = LocalClockText(clock_());
  l.Kind = std::move(kind);
  l.Key = std::move(key);
  l.Vars = std::move(vars);
  l.Text = std::move(text);
  // Lines never change once written, so each is encoded once here rather than on every poll.
  encoded.push_back(json::Compact(ToJson(l)));
  logs.push_back(std::move(l));
  while (logs.size() > kMaxLines) {
    logs.pop_front();
    encoded.pop_front();
  }
}

std::string ActivityLog::LinesJson() const {
  std::lock_guard lock(logMu);
  size_t size = 2 + encoded.size();
  for (const auto& e : encoded) size += e.size();
  std::string out;
  out.reserve(size);
  out += '[';
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (i > 0) out += ',';
    out += encoded[i];
  }
  out += ']';
  return out;
}

std::vector<logLine> ActivityLog::Lines() const {
  std::lock_guard lock(logMu);
  return {logs.begin(), logs.end()};
}

}  // namespace larkspan::app
