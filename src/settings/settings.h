#pragma once
// The persisted settings ("settings.json") and the thread-safe Store that holds them.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/timestamp.h"
#include "util/json_encode.h"
#include "util/result.h"

namespace larkspan::settings {

// One paired home device.
struct PairedHost {
  std::string ID;    // peer ID, base58 text
  std::string Name;  // the name shown to the user
  // Multiaddress texts. nullopt is written as null, an empty list as [].
  std::optional<std::vector<std::string>> Addrs;
  Timestamp Added;   // when it was paired, local time

  bool operator==(const PairedHost&) const = default;
};

struct Settings {
  std::string Role;  // "host", "remote" or empty
  std::string Lang;
  std::string RecvDir;
  bool HostOn = false;
  // nullopt for a list never filled or emptied by removal (written as null); a list read as []
  // and left alone stays [] in the file.
  std::optional<std::vector<PairedHost>> Hosts;
  std::string Selected;
  std::string Registered;  // carried through; "registeredExe", left out while empty

  bool operator==(const Settings&) const = default;
};

// The file's bytes for s; fails only for a time that RFC 3339 cannot write.
Result<std::string> Encode(const Settings& s);
// Reads what it can: keys without regard to letter case, unknown keys ignored, values of the
// wrong type left at their zero value, and decoding stops at a time that does not parse.
// Text that is not JSON gives the zero Settings.
Settings Decode(std::string_view text);
// A paired device in its JSON form ("id", "name", "addrs", "added").
Result<json::OrderedJson> HostJson(const PairedHost& h);

class Store {
 public:
  // Loads path once; a missing or unreadable file gives zero settings. Never writes.
  static std::unique_ptr<Store> Open(std::filesystem::path path);

  // A deep copy under the lock; Hosts is always a list here (empty when there are none).
  Settings Get() const;

  // Runs change on the store's own settings and writes the whole file, all under the lock.
  // A failed write leaves the change in memory; the next successful Update saves it too.
  // change must not call Get or Update.
  Status Update(const std::function<void(Settings&)>& change);

  const std::filesystem::path& Path() const { return path_; }

 private:
  explicit Store(std::filesystem::path path) : path_(std::move(path)) {}

  mutable std::mutex mu_;
  std::filesystem::path path_;
  Settings s_;
};

}  // namespace larkspan::settings
