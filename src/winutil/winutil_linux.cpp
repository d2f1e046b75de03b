// Linux services. Provisional: the full desktop integration replaces these.
#include <cstdio>
#include <cstdlib>

#include "winutil/winutil.h"

namespace larkspan::winutil {

std::string UILanguage() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v == nullptr || *v == '\0') continue;
    std::string s(v);
    auto cut = s.find_first_of("_.@-");
    s = s.substr(0, cut);
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (s == "c" || s == "posix") return "";
    return s;
  }
  return "";
}

Status shellOpen(const std::string&) { return Fail("no desktop opener"); }
PickedFolder PickFolder(const std::string&, const std::string&) { return {}; }
Status RegisterProtocol(const std::string&) { return Fail("not supported"); }
std::string RegisteredCommand() { return ""; }
std::string ProtocolCommand(const std::string& exePath) { return "\"" + exePath + "\" \"%1\""; }
void MessageBox(const std::string& title, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
}

}  // namespace larkspan::winutil
