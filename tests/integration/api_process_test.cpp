// The local API against real processes: the state snapshot, the control endpoints, pairing, and
// a message and a file sent from one running instance to another over loopback.
#include <gtest/gtest.h>
#include <signal.h>

#include <random>

#include "instance.h"

namespace {

using namespace larkspan_test;
using nlohmann::json;

// Peer IDs from the peer-ID specification's examples: valid, and nobody answers for them.
const std::string kPeerA = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
const std::string kPeerB = "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N";
const std::string kPeerC = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";

// Parsing without exceptions turns a non-JSON body into a discarded value, so the comparisons fail
// instead of the test aborting.
json errorOf(const Reply& r) { return json::parse(r.body, nullptr, false); }

bool logHas(const json& state, const std::string& key) {
  for (const auto& l : state["log"])
    if (l.value("key", "") == key) return true;
  return false;
}

// Each tuple is (name, filename, data); an empty filename gives a plain field, otherwise a file
// part with a Content-Type, and the closing delimiter ends the body.
std::string multipart(const std::string& boundary, const std::vector<std::tuple<std::string, std::string, std::string>>& parts) {
  std::string body;
  for (const auto& [name, filename, data] : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (!filename.empty()) body += "; filename=\"" + filename + "\"";
    body += "\r\n";
    if (!filename.empty()) body += "Content-Type: application/octet-stream\r\n";
    body += "\r\n" + data + "\r\n";
  }
  return body + "--" + boundary + "--\r\n";
}

// A tmp directory that was never created counts as empty.
bool emptyDir(const fs::path& dir) { return !fs::exists(dir) || fs::is_empty(dir); }

class Api : public ::testing::Test {
 protected:
  TempDir tmp_;
};

TEST_F(Api, FreshInstallSnapshot) {
  Instance a(tmp_.path(), "a");
  ASSERT_TRUE(a.Up()) << a.Stderr();
  json s = a.State();
  for (const char* key : {"version", "role", "lang", "langs", "running", "peerId", "port", "addrs", "pairUri",
                          "recvDir", "dataDir", "hosts", "selected", "log", "androidUrl"})
    EXPECT_TRUE(s.contains(key)) << key;
  // Exactly 15 keys, so a new field must also join the list above.
  EXPECT_EQ(s.size(), 15u);
  EXPECT_EQ(s["version"], "0.3.0");
  EXPECT_EQ(s["role"], "");
  EXPECT_EQ(s["hosts"], json::array());
  EXPECT_EQ(s["selected"], "");
  EXPECT_EQ(s["running"], false);
  EXPECT_TRUE(s["addrs"].is_null());
  EXPECT_EQ(s["pairUri"], "");
  EXPECT_EQ(s["port"], a.P2pPort());
  EXPECT_TRUE(s["peerId"].get<std::string>().starts_with("12D3KooW"));
  EXPECT_EQ(s["langs"][1], (json{{"code", "fi"}, {"name", "Suomi"}}));
  EXPECT_TRUE(logHas(s, "ev.start"));
}

TEST_F(Api, RoleLanguageAndSharing) {
  Instance a(tmp_.path(), "a");
  ASSERT_TRUE(a.Up()) << a.Stderr();
  auto settingsFile = [&] { return json::parse(Slurp(a.Data() / "settings.json")); };

  // Choosing the host role starts sharing at once and records hostOn in settings.json.
  json s = json::parse(a.Call("/api/settings", {{"role", "host"}}).body);
  EXPECT_EQ(s["role"], "host");
  EXPECT_EQ(s["running"], true);
  EXPECT_TRUE(logHas(s, "ev.hoststart"));
  EXPECT_EQ(settingsFile()["hostOn"], true);

  s = json::parse(a.Call("/api/settings", {{"lang", "fi"}}).body);
  EXPECT_EQ(s["lang"], "fi");
  EXPECT_EQ(s["running"], true) << "a language change leaves sharing alone";
  // An unsupported language code leaves lang at fi.
  s = json::parse(a.Call("/api/settings", {{"LANG", "xx"}}).body);
  EXPECT_EQ(s["lang"], "fi");

  s = json::parse(a.Call("/api/settings", {{"role", "remote"}}).body);
  EXPECT_EQ(s["running"], false);
  // Switching to remote stops sharing but keeps the saved hostOn.
  EXPECT_EQ(settingsFile()["hostOn"], true) << "choosing remote keeps HostOn";
  s = json::parse(a.Call("/api/settings", {{"role", "bogus"}}).body);
  // An unknown role is ignored and the previous one stays.
  EXPECT_EQ(s["role"], "remote");

  // An empty or malformed JSON body gives 400 with err.send.
  Reply empty = a.Post("/api/settings", "");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(errorOf(empty)["code"], "err.send");
  Reply notJson = a.Post("/api/settings", "{nope");
  EXPECT_EQ(errorOf(notJson)["code"], "err.send");

  Reply qrOff = a.Get("/api/host/qr.png");
  EXPECT_EQ(qrOff.status, 400);
  EXPECT_EQ(errorOf(qrOff)["code"], "err.sharingoff");
  EXPECT_EQ(errorOf(qrOff)["error"], "host not running");

  s = json::parse(a.Post("/api/host/start", "").body);
  EXPECT_EQ(s["running"], true);
  s = json::parse(a.Post("/api/host/start", "").body);
  EXPECT_EQ(s["running"], true) << "starting twice is fine";
  if (!s["addrs"].is_null()) {
    // The QR code reads back as the pairing link, as a phone would see it.
    Reply qr = a.Get("/api/host/qr.png");
    EXPECT_EQ(qr.status, 200);
    EXPECT_EQ(qr.headers[http::field::content_type], "image/png");
    EXPECT_EQ(qr.headers[http::field::cache_control], "no-store");
    fs::path png = a.Data() / "qr-test.png";
    std::ofstream(png, std::ios::binary) << qr.body;
    // zbarimg ends its output with a newline, hence the appended one.
    EXPECT_EQ(RunCapture({"zbarimg", "--raw", "-q", png.string()}), s["pairUri"].get<std::string>() + "\n");
  }
  s = json::parse(a.Post("/api/host/stop", "").body);
  EXPECT_EQ(s["running"], false);
  // An explicit stop clears hostOn, unlike a role change.
  EXPECT_EQ(settingsFile()["hostOn"], false);
  EXPECT_TRUE(logHas(s, "ev.hoststop"));
}

TEST_F(Api, PairingSelectAndRemove) {
  Instance a(tmp_.path(), "a");
  ASSERT_TRUE(a.Up()) << a.Stderr();
  json s = json::parse(a.Call("/api/pair", {{"link", LoopbackLink(kPeerA, 1001)}}).body);
  EXPECT_EQ(s["role"], "remote") << "first pairing makes a remote";
  // A blank name gets a numbered default, a given one is trimmed, and the latest pairing becomes
  // selected.
  s = json::parse(a.Call("/api/pair", {{"link", LoopbackLink(kPeerB, 1002)}, {"name", "   "}}).body);
  // The upper-case field name still pairs, as the three hosts below show.
  s = json::parse(a.Call("/api/pair", {{"LINK", LoopbackLink(kPeerC, 1003)}, {"name", " Cabin "}}).body);
  ASSERT_EQ(s["hosts"].size(), 3u);
  EXPECT_EQ(s["hosts"][0]["name"], "Home 1");
  EXPECT_EQ(s["hosts"][1]["name"], "Home 2");
  EXPECT_EQ(s["hosts"][2]["name"], "Cabin");
  EXPECT_EQ(s["selected"], kPeerC);
  EXPECT_TRUE(logHas(s, "ev.paired"));

  // Pairing a known device again updates it in place.
  std::string added = s["hosts"][0]["added"];
  // Same peer, new port: id, name and added time stay, the addresses are replaced, and the peer
  // becomes selected.
  s = json::parse(a.Call("/api/pair", {{"link", LoopbackLink(kPeerA, 2001)}}).body);
  ASSERT_EQ(s["hosts"].size(), 3u);
  EXPECT_EQ(s["hosts"][0]["id"], kPeerA);
  EXPECT_EQ(s["hosts"][0]["name"], "Home 1");
  EXPECT_EQ(s["hosts"][0]["added"], added);
  EXPECT_EQ(s["hosts"][0]["addrs"], (json{"/ip4/127.0.0.1/tcp/2001"}));
  EXPECT_EQ(s["selected"], kPeerA);

  // Pairing with this instance's own id is refused with its own code, apart from a malformed
  // link's err.badpair.
  Reply own = a.Call("/api/pair", {{"link", LoopbackLink(s["peerId"], 1)}});
  EXPECT_EQ(own.status, 400);
  EXPECT_EQ(errorOf(own)["code"], "err.ownpair");
  Reply bad = a.Call("/api/pair", {{"link", "larkspan://pair?id=nonsense"}});
  EXPECT_EQ(errorOf(bad)["code"], "err.badpair");
  s = a.State();
  EXPECT_TRUE(logHas(s, "ev.pairfail"));
  EXPECT_EQ(s["hosts"].size(), 3u);

  s = json::parse(a.Call("/api/hosts/select", {{"id", kPeerB}}).body);
  EXPECT_EQ(s["selected"], kPeerB);
  s = json::parse(a.Call("/api/hosts/remove", {{"id", kPeerB}}).body);
  EXPECT_EQ(s["hosts"].size(), 2u);
  EXPECT_EQ(s["selected"], kPeerA) << "removing the selected device selects the first one left";
  // An unknown id removes nothing and is not an error.
  s = json::parse(a.Call("/api/hosts/remove", {{"id", "not-paired"}}).body);
  EXPECT_EQ(s["hosts"].size(), 2u);
  a.Call("/api/hosts/remove", {{"id", kPeerA}});
  s = json::parse(a.Call("/api/hosts/remove", {{"id", kPeerC}}).body);
  EXPECT_EQ(s["hosts"], json::array());
  EXPECT_EQ(s["selected"], "");

  // Sending with nothing selected is refused before anything else happens.
  Reply nohost = a.Call("/api/send/message", {{"text", "hi"}});
  EXPECT_EQ(errorOf(nohost)["code"], "err.nohost");
}

TEST_F(Api, UploadErrorsLeaveNothingInTmp) {
  Instance a(tmp_.path(), "a");
  ASSERT_TRUE(a.Up()) << a.Stderr();
  // A GET is refused before any body is read.
  Reply get = a.Get("/api/send/file");
  EXPECT_EQ(get.status, 400);
  EXPECT_EQ(errorOf(get)["code"], "err.nofile");
  EXPECT_EQ(errorOf(get)["error"], "POST required");

  const std::string b = "XyZb0und";
  // A form carrying only the id field has no file part.
  Reply idOnly = a.Post("/api/send/file", multipart(b, {{"id", "", kPeerA}}), "multipart/form-data; boundary=" + b);
  EXPECT_EQ(errorOf(idOnly)["code"], "err.nofile");
  EXPECT_EQ(errorOf(idOnly)["error"], "no file");

  Reply nohost = a.Post("/api/send/file", multipart(b, {{"file", "a.txt", "data"}}), "multipart/form-data; boundary=" + b);
  EXPECT_EQ(errorOf(nohost)["code"], "err.nohost");

  // FreePort gives a port nothing listens on, so only the host check passes and the body must fail
  // on its own.
  a.Call("/api/pair", {{"link", LoopbackLink(kPeerA, FreePort())}});
  std::string truncated = multipart(b, {{"file", "a.txt", std::string(100000, 'x')}});
  // Halving cuts off the closing delimiter, so parsing fails at the end and err.send comes back.
  truncated.resize(truncated.size() / 2);
  Reply cut = a.Post("/api/send/file", truncated, "multipart/form-data; boundary=" + b);
  EXPECT_EQ(cut.status, 400);
  EXPECT_EQ(errorOf(cut)["code"], "err.send");
  Reply notForm = a.Post("/api/send/file", "hello", "text/plain");
  EXPECT_EQ(errorOf(notForm)["code"], "err.send");
  // None of the failed uploads may leave a partial file in tmp.
  EXPECT_TRUE(emptyDir(a.Data() / "tmp"));
}

TEST_F(Api, MessageAndFileBetweenTwoInstances) {
  Instance home(tmp_.path(), "home");
  Instance remote(tmp_.path(), "remote");
  ASSERT_TRUE(home.Up()) << home.Stderr();
  ASSERT_TRUE(remote.Up()) << remote.Stderr();
  json hs = json::parse(home.Call("/api/settings", {{"role", "host"}}).body);
  ASSERT_EQ(hs["running"], true);
  std::string homeId = hs["peerId"];

  // Paired through its loopback address: tests never dial the machine's LAN addresses.
  json rs = json::parse(remote.Call("/api/pair", {{"link", LoopbackLink(homeId, home.P2pPort())}}).body);
  ASSERT_EQ(rs["selected"], homeId);

  // The trailing newline is trimmed before sending, as the quoted reply shows.
  Reply msg = remote.Call("/api/send/message", {{"text", "it's me\n"}});
  ASSERT_EQ(msg.status, 200) << msg.body;
  EXPECT_EQ(json::parse(msg.body)["reply"], "LARKSPAN_OK: received 'it's me'");
  // Whitespace-only text counts as empty.
  Reply empty = remote.Call("/api/send/message", {{"text", "   "}});
  EXPECT_EQ(errorOf(empty)["code"], "err.empty");

  // Three MiB plus 17 random bytes from a fixed seed: reproducible, and not a whole number of any
  // power-of-two chunk.
  std::string data(3 * 1024 * 1024 + 17, '\0');
  std::mt19937 rng(5);
  for (auto& c : data) c = static_cast<char>(rng());
  const std::string b = "----larkspanTestBoundary";
  // The id part after the file is ignored, and the name with a space is kept as given.
  Reply file = remote.Post("/api/send/file", multipart(b, {{"file", "report 2026.bin", data}, {"id", "", "ignored"}}),
                           "multipart/form-data; boundary=" + b);
  ASSERT_EQ(file.status, 200) << file.body;
  json fr = json::parse(file.body);
  EXPECT_EQ(fr["name"], "report 2026.bin");
  EXPECT_EQ(fr["size"], data.size());
  EXPECT_TRUE(emptyDir(remote.Data() / "tmp"));

  json after = home.State();
  bool gotMsg = false;
  // Only the last ev.msg entry decides gotMsg.
  for (const auto& l : after["log"])
    if (l.value("key", "") == "ev.msg") gotMsg = l["vars"]["text"] == "it's me";
  EXPECT_TRUE(gotMsg);
  // The received file in the host's recvDir must match the sent bytes exactly.
  EXPECT_EQ(Slurp(fs::path(after["recvDir"].get<std::string>()) / "report 2026.bin"), data);
  EXPECT_TRUE(logHas(remote.State(), "ev.sendfile"));
}

}  // namespace
