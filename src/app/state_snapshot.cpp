/*
 * Builds the JSON snapshot the page draws from, and the pairing link. Both read the node only
 * while it exists and reports running, and both give a link only when it has at least one share
 * address.
 */
#include "app/state_snapshot.h"

#include "app/app.h"
#include "i18n/i18n.h"
#include "node/node.h"
#include "node/pair.h"

namespace larkspan::app {

std::string pairURI(App& app) {
  if (!app.node || !app.node->Running()) return "";
  auto addrs = app.node->ShareAddrs();
  if (!addrs || addrs->empty()) return "";
  return node::BuildPairURI(app.node->PeerID().ToString(), *addrs);
}

json::OrderedJson state(App& app) {
  // The settings are copied once, so every member below comes from one consistent view.
  settings::Settings s = app.st->Get();
  const std::string lines = app.log.LinesJson();

  json::OrderedJson o = json::OrderedJson::object();
  o["version"] = std::string(kVersion);
  o["role"] = s.Role;
  o["lang"] = s.Lang;
  json::OrderedJson langs = json::OrderedJson::array();
  for (const auto& l : i18n::supportedLangs) {
    json::OrderedJson entry = json::OrderedJson::object();
    entry["code"] = std::string(l.Code);
    entry["name"] = std::string(l.Name);
    langs.push_back(std::move(entry));
  }
  o["langs"] = std::move(langs);

  bool running = app.node && app.node->Running();
  o["running"] = running;
  o["peerId"] = app.node ? app.node->PeerID().ToString() : std::string();
  o["port"] = app.node ? app.node->Port() : 0;
  // A missing or empty address list is sent as null rather than an empty array, and pairUri is
  // then an empty string.
  auto addrs = running ? app.node->ShareAddrs() : std::nullopt;
  if (addrs && !addrs->empty()) {
    o["addrs"] = *addrs;
  } else {
    o["addrs"] = nullptr;
  }
  o["pairUri"] = addrs && !addrs->empty() ? node::BuildPairURI(app.node->PeerID().ToString(), *addrs) : std::string();
  o["recvDir"] = s.RecvDir;
  o["dataDir"] = app.dataDir;

  json::OrderedJson hosts = json::OrderedJson::array();
  if (s.Hosts) {
    for (const auto& h : *s.Hosts) {
      auto j = settings::HostJson(h);
      // A host whose JSON form cannot be built is left out rather than failing the whole snapshot.
      if (j) hosts.push_back(std::move(*j));
    }
  }
  o["hosts"] = std::move(hosts);
  o["selected"] = s.Selected;
  // The log is already JSON text, so it is embedded as it is without being encoded again.
  o["log"] = json::Raw(lines);
  o["androidUrl"] = std::string(kAndroidUrl);
  return o;
}

}  // namespace larkspan::app
