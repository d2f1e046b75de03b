#pragma once
// What the node reports to the application: one Event per situation, with the locale key the
// page shows and the English technical text the log keeps.
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace larkspan::node {

// Named values for the placeholders of a locale text ("peer", "id", "text", "name", "file", "size").
using EventVars = std::map<std::string, std::string>;

struct Event {
  std::string Kind;               // "info", "error", "send", "msg" or "file"
  std::string Key;                // locale key, e.g. "ev.hoststart"
  std::optional<EventVars> Vars;  // absent for events without variables
  std::string Text;               // technical text, already formatted
};

// Called on the reporting task before the operation goes on; must be safe for concurrent use and
// must not call back into the node (StartHost reports while holding the node's lock).
using EventCallback = std::function<void(const Event&)>;

}  // namespace larkspan::node
