/*
 * Stores a paired home device from its link in the settings, and turns a stored device back into
 * peer address info for dialing. pair writes through one settings update, pairAndLog adds the log
 * line, and target reads the current settings.
 */
#include "app/pairing.h"

#include "app/app.h"
#include "app/user_err.h"
#include "node/node.h"
#include "node/pair.h"
#include "node/text.h"

namespace larkspan::app {

Result<settings::PairedHost> pair(App& app, std::string_view link, std::string_view name) {
  auto parsed = node::ParsePairInput(link);
  if (!parsed) return Fail(userErr("err.badpair", parsed.error().Message()));
  // A link is refused as this device's own only when a node exists; without a node, the check is
  // skipped.
  if (app.node && parsed->id == app.node->PeerID()) return Fail(userErr("err.ownpair", "own pairing link"));

  settings::PairedHost entry;
  entry.ID = parsed->id.ToString();
  entry.Name = std::string(node::TrimSpace(name));
  entry.Addrs = parsed->addrs;
  entry.Added = settings::Timestamp::Now();

  auto saved = app.st->Update([&](settings::Settings& s) {
    if (!s.Hosts) s.Hosts.emplace();
    auto& hosts = *s.Hosts;
    settings::PairedHost* existing = nullptr;
    for (auto& h : hosts)
      if (h.ID == entry.ID) existing = &h;  // the last one with this ID counts
    if (existing != nullptr) {
      // Re-pairing keeps the stored name when no name is given and always keeps the original Added
      // time. The lambda writes into entry, so the returned value carries both.
      if (entry.Name.empty()) entry.Name = existing->Name;
      entry.Added = existing->Added;
      *existing = entry;
    } else {
      // Default names count the existing entries: with two stored devices, a new one is called
      // "Home 3".
      if (entry.Name.empty()) entry.Name = "Home " + std::to_string(hosts.size() + 1);
      hosts.push_back(entry);
    }
    s.Selected = entry.ID;
    if (s.Role.empty()) s.Role = "remote";
  });
  if (!saved) return Fail(saved.error());
  return entry;
}

Result<settings::PairedHost> pairAndLog(App& app, std::string_view link, std::string_view name) {
  auto paired = pair(app, link, name);
  if (!paired) {
    app.logev("error", "ev.pairfail", {}, "Pairing link rejected: %v", paired.error());
  } else {
    app.logev("info", "ev.paired", {{"peer", paired->ID}, {"name", paired->Name}}, "Paired with %s (%s)",
              paired->Name, paired->ID);
  }
  return paired;
}

Result<p2p::PeerInfo> target(App& app, std::string_view id) {
  settings::Settings s = app.st->Get();
  // Unlike pair, this lookup returns the first device with the ID.
  std::string wanted = id.empty() ? s.Selected : std::string(id);
  if (s.Hosts) {
    for (const auto& h : *s.Hosts) {
      if (h.ID == wanted) return node::AddrInfo(h.ID, h.Addrs.value_or(std::vector<std::string>{}));
    }
  }
  return Fail(userErr("err.nohost", "no paired host selected"));
}

}  // namespace larkspan::app
