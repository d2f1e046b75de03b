/*
 * Reads and writes the settings file as JSON. Decode walks the top-level object with a Reader that
 * matches keys without regard to case, keeps fields whose value has the wrong type, and stops at
 * the first time that does not parse. Encode writes keys in a fixed order, using HostJson for each
 * host. Store keeps one decoded copy under a mutex; Update edits it and rewrites the whole file
 * through a temporary file and a rename.
 */
#include "settings/settings.h"

#include <cctype>
#include <system_error>

#include "util/files.h"

namespace larkspan::settings {

namespace {

using json::OrderedJson;

// Bytes are cast to unsigned char because tolower of a negative value is undefined; different
// lengths fail at once.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Decoding mirrors a lenient reader: a value of the wrong type leaves its field alone and
// reading goes on; a time that does not parse stops reading altogether.
struct Reader {
  // Set by time on a bad timestamp; every loop checks it, so no later key or host is read.
  bool stopped = false;

  void text(const OrderedJson& v, std::string& out) {
    if (v.is_string()) out = v.get<std::string>();
  }
  void boolean(const OrderedJson& v, bool& out) {
    if (v.is_boolean()) out = v.get<bool>();
  }
  void time(const OrderedJson& v, Timestamp& out) {
    if (!v.is_string()) return;
    auto t = Timestamp::Parse(v.get_ref<const std::string&>());
    if (!t) {
      stopped = true;
      return;
    }
    out = *t;
  }
  void addrs(const OrderedJson& v, std::optional<std::vector<std::string>>& out) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    if (!v.is_array()) return;
    std::vector<std::string> list;
    // Non-string elements become empty strings, so the list keeps its length: ["a", 5] reads as
    // {"a", ""}.
    for (const auto& e : v) {
      std::string a;
      text(e, a);
      list.push_back(std::move(a));
    }
    out = std::move(list);
  }
  void host(const OrderedJson& v, PairedHost& h) {
    if (!v.is_object()) return;
    // Keys that differ only by case are each applied in turn, so the last one wins.
    for (auto it = v.begin(); it != v.end() && !stopped; ++it) {
      const std::string& k = it.key();
      if (equalFold(k, "id")) text(it.value(), h.ID);
      else if (equalFold(k, "name")) text(it.value(), h.Name);
      else if (equalFold(k, "addrs")) addrs(it.value(), h.Addrs);
      else if (equalFold(k, "added")) time(it.value(), h.Added);
    }
  }
  void hosts(const OrderedJson& v, std::optional<std::vector<PairedHost>>& out) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    if (!v.is_array()) return;
    std::vector<PairedHost> list;
    for (const auto& e : v) {
      if (stopped) break;
      PairedHost h;
      host(e, h);
      // A host whose time failed is still appended with the fields read before it, and then the
      // outer loop ends.
      list.push_back(std::move(h));
    }
    out = std::move(list);
  }
};

}  // namespace

Result<OrderedJson> HostJson(const PairedHost& h) {
  OrderedJson o = OrderedJson::object();
  o["id"] = h.ID;
  o["name"] = h.Name;
  if (h.Addrs) {
    o["addrs"] = OrderedJson::array();
    for (const auto& a : *h.Addrs) o["addrs"].push_back(a);
  } else {
    // nullopt is written as null so that Decode restores nullopt rather than an empty list.
    o["addrs"] = nullptr;
  }
  TRY_ASSIGN(std::string added, h.Added.Format());
  o["added"] = added;
  return o;
}

Result<std::string> Encode(const Settings& s) {
  OrderedJson o = OrderedJson::object();
  o["role"] = s.Role;
  o["lang"] = s.Lang;
  o["recvDir"] = s.RecvDir;
  o["hostOn"] = s.HostOn;
  if (s.Hosts) {
    o["hosts"] = OrderedJson::array();
    for (const auto& h : *s.Hosts) {
      TRY_ASSIGN(OrderedJson hj, HostJson(h));
      o["hosts"].push_back(std::move(hj));
    }
  } else {
    o["hosts"] = nullptr;
  }
  o["selected"] = s.Selected;
  if (!s.Registered.empty()) o["registeredExe"] = s.Registered;
  return json::Indented(o);
}

Settings Decode(std::string_view text) {
  Settings s;
  // With exceptions off, invalid text gives a discarded value, which is not an object, so the
  // default Settings are returned.
  OrderedJson doc = OrderedJson::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return s;
  Reader r;
  for (auto it = doc.begin(); it != doc.end() && !r.stopped; ++it) {
    const std::string& k = it.key();
    const OrderedJson& v = it.value();
    if (equalFold(k, "role")) r.text(v, s.Role);
    else if (equalFold(k, "lang")) r.text(v, s.Lang);
    else if (equalFold(k, "recvDir")) r.text(v, s.RecvDir);
    else if (equalFold(k, "hostOn")) r.boolean(v, s.HostOn);
    else if (equalFold(k, "hosts")) r.hosts(v, s.Hosts);
    else if (equalFold(k, "selected")) r.text(v, s.Selected);
    else if (equalFold(k, "registeredExe")) r.text(v, s.Registered);
  }
  return s;
}

std::unique_ptr<Store> Store::Open(std::filesystem::path path) {
  std::unique_ptr<Store> st(new Store(std::move(path)));
  if (auto data = files::ReadAll(st->path_)) st->s_ = Decode(*data);
  return st;
}

Settings Store::Get() const {
  std::lock_guard lock(mu_);
  Settings copy = s_;
  // s_ keeps nullopt so that an untouched null is written back as null; only the copy handed out
  // gets the empty list.
  if (!copy.Hosts) copy.Hosts.emplace();
  return copy;
}

Status Store::Update(const std::function<void(Settings&)>& change) {
  std::lock_guard lock(mu_);
  change(s_);
  // An encode failure returns before anything is written, though the change stays in s_.
  TRY_ASSIGN(std::string data, Encode(s_));
  // Best effort: if the folder cannot be made, writing the temporary file reports why.
  (void)files::MakePrivateDirs(path_.parent_path());
  std::filesystem::path tmp = path_;
  tmp += ".tmp";
  // The target is replaced only after the full text has been written to the temporary file.
  TRY(files::WritePrivate(tmp, data));
  std::error_code ec;
  std::filesystem::rename(tmp, path_, ec);
  if (ec) return Fail("rename " + tmp.string() + " " + path_.string() + ": " + ec.message());
  return {};
}

}  // namespace larkspan::settings
