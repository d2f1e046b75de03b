#pragma once
// "ui.json", the record through which a second start finds the running instance: compact
// {"port":..,"token":..,"pid":..}, owner-only.
#include <cstdint>
#include <filesystem>
#include <string>

#include "util/result.h"

namespace larkspan::app {

struct uiInfo {
  std::int64_t Port = 0;
  std::string Token;
  std::int64_t PID = 0;
};

inline constexpr const char* kUiRecordName = "ui.json";

std::string EncodeUiInfo(const uiInfo& info);

// Writes the record whole, replacing any earlier file, with permission bits 0600.
Status WriteUiRecord(const std::filesystem::path& path, const uiInfo& info);

// Deletes the record only when its bytes still contain token: a later instance that rewrote
// it keeps its own.
void RemoveUiRecordIfOurs(const std::filesystem::path& path, const std::string& token);

std::int64_t CurrentProcessId();

}  // namespace larkspan::app
