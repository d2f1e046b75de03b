/*
 * Turns the running instance's port, token and process id into a compact JSON record, writes it
 * through files::WritePrivate, and deletes it only while its bytes still contain this instance's
 * token.
 */
#include "app/ui_record.h"

#include "util/files.h"
#include "util/json_encode.h"

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace larkspan::app {

std::string EncodeUiInfo(const uiInfo& info) {
  json::OrderedJson o = json::OrderedJson::object();
  o["port"] = info.Port;
  o["token"] = info.Token;
  o["pid"] = info.PID;
  return json::Compact(o);
}

Status WriteUiRecord(const std::filesystem::path& path, const uiInfo& info) {
  return files::WritePrivate(path, EncodeUiInfo(info));
}

void RemoveUiRecordIfOurs(const std::filesystem::path& path, const std::string& token) {
  auto data = files::ReadAll(path);
  // The match is a plain substring search. An empty token would be found in any file, so it never
  // deletes, and an unreadable or missing file is left alone.
  if (!data || token.empty() || data->find(token) == std::string::npos) return;
  std::error_code ignored;
  // A failed removal is ignored; the record simply stays behind.
  std::filesystem::remove(path, ignored);
}

std::int64_t CurrentProcessId() {
#ifdef _WIN32
  return _getpid();
#else
  return ::getpid();
#endif
}

}  // namespace larkspan::app
