// Hostile input against the real program: foreign Host headers, missing and wrong tokens,
// cross-site form posts, where the token may appear, file modes, and file names from peers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "larkspan_instance.h"

namespace {

using namespace larkspan_test;

// Keeps the setuid, setgid and sticky bits too, so a stray extra bit fails the exact checks below;
// a path that cannot be stat'ed gives 0, which fails every expected mode.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Every file below dir, with its bytes.
std::vector<std::pair<fs::path, std::string>> allFiles(const fs::path& dir) {
  std::vector<std::pair<fs::path, std::string>> out;
  std::error_code ec;
  // The error_code overloads end the walk on the first error instead of throwing, so a missing dir
  // gives an empty list.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) out.emplace_back(it->path(), Slurp(it->path()));
  return out;
}

TEST(Security, ForeignHostsMissingTokensAndFormPostsChangeNothing) {
  TempDir tmp;
  Instance a(tmp.path(), "a");
  ASSERT_TRUE(a.Up()) << a.Stderr();
  // Lang is set to fi first so that any refused settings post that took effect, all of which carry
  // lang en, would change the snapshot.
  ASSERT_EQ(a.Call("/api/settings", {{"lang", "fi"}}).status, 200);
  const std::string settingsBefore = Slurp(a.Data() / "settings.json");
  json before = a.State();
  const std::string port = std::to_string(a.UiPort());
  const std::string token = a.Token();
  // A well-formed pairing body, so that a refusal of /api/pair can only come from the token, not
  // from a bad link.
  const std::string pairBody = json{{"link", LoopbackLink("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA", 1)}}.dump();

  struct Case {
    std::string what, host, target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body, contentType, refusal;
  };
  // The only Host the server should accept; each foreign host below differs from it in one way,
  // such as a missing or wrong port, the IPv6 loopback, letter case, a suffix or a LAN address.
  const std::string good = "127.0.0.1:" + port;
  std::vector<Case> cases;
  // DNS rebinding: the right token does not help a foreign Host; neither does the page.
  for (const std::string& host : std::vector<std::string>{"evil.example:" + port, "evil.example", "127.0.0.1", "localhost",
                                 "127.0.0.1:" + std::to_string(a.UiPort() + 1), "[::1]:" + port, "LOCALHOST:" + port,
                                 "127.0.0.1:" + port + ".evil.example", "192.168.1.10:" + port}) {
    // Each host gets three cases, all expecting the host refusal even with the right token in a
    // header or the query, so the Host check comes before the token check.
    cases.push_back({"host " + host + " settings", host, "/api/settings", {{"X-Larkspan-Token", token}},
                     R"({"role":"host","lang":"en"})", "application/json", "forbidden host\n"});
    cases.push_back({"host " + host + " page", host, "/", {}, "", "", "forbidden host\n"});
    cases.push_back({"host " + host + " quit", host, "/api/quit?t=" + token, {}, "", "", "forbidden host\n"});
  }
  // Tokens: missing, wrong, almost right, and a wrong header beside the right query parameter.
  const std::vector<std::vector<std::pair<std::string, std::string>>> badTokens = {
      {}, {{"X-Larkspan-Token", "nope"}}, {{"X-Larkspan-Token", token + "x"}},
      {{"X-Larkspan-Token", token.substr(0, token.size() - 1)}}, {{"X-Larkspan-Token", "Bearer " + token}}};
  // Seven targets times five bad token sets make 35 cases; the Bearer prefix and the token one
  // character too long or short show the header must match exactly.
  for (const std::string& target : std::vector<std::string>{"/api/settings", "/api/pair", "/api/host/start", "/api/hosts/remove", "/api/quit",
                                   "/api/state", "/api/send/message"})
    for (const auto& h : badTokens)
      cases.push_back({"token " + target, good, target, h, target == "/api/pair" ? pairBody : R"({"role":"host"})",
                       "application/json", "forbidden\n"});
  // Refused although the query holds the right token: a present header is the one that counts.
  cases.push_back({"header beats query", good, "/api/quit?t=" + token, {{"X-Larkspan-Token", "wrong"}}, "", "",
                   "forbidden\n"});
  cases.push_back({"wrong query", good, "/api/quit?t=wrong", {}, "", "", "forbidden\n"});
  // Cross-site forms: a foreign page can post these without asking, but cannot know the token.
  const std::vector<std::pair<std::string, std::string>> site = {{"Origin", "http://evil.example"},
                                                                 {"Referer", "http://evil.example/x"}};
  // Bodies and content types a plain HTML form can send without a CORS preflight; with the good
  // Host but no token, each must meet the token refusal.
  cases.push_back({"form urlencoded", good, "/api/settings", site, "role=host&lang=en",
                   "application/x-www-form-urlencoded", "forbidden\n"});
  cases.push_back({"form text/plain", good, "/api/settings", site, R"({"role":"host","lang":"en"})", "text/plain",
                   "forbidden\n"});
  cases.push_back({"form pair", good, "/api/pair", site, pairBody, "text/plain", "forbidden\n"});
  cases.push_back({"form quit", good, "/api/quit", site, "x=1", "application/x-www-form-urlencoded", "forbidden\n"});
  cases.push_back({"form upload", good, "/api/send/file", site, Multipart("b0", "x.txt", "data"),
                   "multipart/form-data; boundary=b0", "forbidden\n"});
  // Foreign Host and foreign Origin together still get the host refusal.
  cases.push_back({"form rebinding", "evil.example:" + port, "/api/settings", site, "role=host",
                   "application/x-www-form-urlencoded", "forbidden host\n"});

  for (const auto& c : cases) {
    // Every case is a POST: 27 host, 35 token, 2 query and 6 form cases make 70, and the GET below
    // makes the 71 printed at the end.
    Reply r = Request(a.UiPort(), http::verb::post, c.target, c.headers, c.body, c.contentType, c.host);
    EXPECT_EQ(r.status, 403) << c.what;
    EXPECT_EQ(r.body, c.refusal) << c.what;
    EXPECT_EQ(r.body.find(token), std::string::npos) << c.what;
  }
  // GET is refused the same way (every route but the upload takes any method).
  Reply page = Request(a.UiPort(), http::verb::get, "/", {}, "", "", "evil.example:" + port);
  EXPECT_EQ(page.status, 403);
  EXPECT_EQ(page.body.find(token), std::string::npos);

  // Nothing changed: not the file, not the state, not the log; and the program still runs.
  EXPECT_EQ(Slurp(a.Data() / "settings.json"), settingsBefore);
  json after = a.State();
  ASSERT_TRUE(after.is_object()) << "still running";
  // Only these keys and the log are compared, so other state fields may differ without failing.
  for (const char* key : {"role", "lang", "running", "hosts", "selected", "recvDir"}) EXPECT_EQ(after[key], before[key]) << key;
  EXPECT_EQ(after["log"], before["log"]);
  std::cout << "[ figures ] refused requests: " << cases.size() + 1 << "\n";
}

// Runs a session with pairing, sharing, a message and a file; then checks where the token went
// and the modes of what the program created.
TEST(Security, TokenOnlyInUiJsonAndPrivateModes) {
  TempDir tmp;
  // A 022 mask would give new files 0644 and folders 0755, so the private modes checked below must
  // be set by the program itself.
  const mode_t oldMask = ::umask(022);
  Instance home(tmp.path(), "home");
  Instance remote(tmp.path(), "remote");
  ASSERT_TRUE(home.Up() && remote.Up());
  ASSERT_EQ(home.Call("/api/settings", {{"role", "host"}}).status, 200);
  ASSERT_TRUE(remote.PairWith(home));
  ASSERT_EQ(remote.Call("/api/send/message", {{"text", "hello"}}).status, 200);
  ASSERT_EQ(remote.SendFile("notes.txt", "some notes").status, 200);
  // Refused requests and a failing pairing leave their traces too.
  Request(home.UiPort(), http::verb::get, "/api/state?t=wrong", {});
  remote.Call("/api/pair", {{"link", "larkspan://pair?id=nonsense"}});
  ::umask(oldMask);

  // For both instances the token may appear only in ui.json; every other file below the home
  // folder, and the log, must lack it.
  for (Instance* inst : {&home, &remote}) {
    const std::string token = inst->Token();
    ASSERT_FALSE(token.empty());
    json state = inst->State();
    EXPECT_EQ(state["log"].dump().find(token), std::string::npos) << "token in the log";
    for (const auto& [path, bytes] : allFiles(inst->Home())) {
      if (path == inst->Data() / "ui.json") {
        EXPECT_NE(bytes.find(token), std::string::npos);
        continue;
      }
      EXPECT_EQ(bytes.find(token), std::string::npos) << "token in " << path;
    }

    const fs::path d = inst->Data();
    EXPECT_EQ(modeOf(d), 0700u) << "data folder";
    EXPECT_EQ(modeOf(d / "larkspan.key"), 0600u);
    EXPECT_EQ(modeOf(d / "settings.json"), 0600u);
    EXPECT_EQ(modeOf(d / "ui.json"), 0600u);
    if (fs::exists(d / "tmp")) {
      EXPECT_EQ(modeOf(d / "tmp"), 0700u);
    }
    EXPECT_FALSE(fs::exists(d / "settings.json.tmp"));
  }
  const fs::path recv = home.RecvDir();
  EXPECT_EQ(modeOf(recv), 0700u) << "received-files folder";
  // Only group and other write bits are masked, so 0644 passes while 0664 fails.
  EXPECT_EQ(modeOf(recv / "notes.txt") & 0022u, 0u) << "a received file is writable by its owner only";
  // Here every group and other bit must be clear: 0700 passes, 0750 fails.
  EXPECT_EQ(modeOf(remote.Data() / "received_files") & 0077u, 0u);
}

// File names from a peer, through the protocol: whatever arrives, the file lands inside the
// received-files folder under its safe name.
TEST(Security, PeerFileNamesStayInsideTheFolder) {
  TempDir tmp;
  // The folder sits one level below box so that box's entries can show nothing was written beside
  // it.
  const fs::path recv = tmp.path() / "box" / "received";
  Instance home(tmp.path(), "home", Instance::HostSettings(recv));
  ASSERT_TRUE(home.Up() && home.WaitRunning()) << home.Stderr();
  FaultPeer peer;
  ASSERT_TRUE(peer.Up());

  // Built with an explicit length, since a literal passed as a const char pointer would end at the
  // NUL.
  const std::string nul("a\0b", 3);
  // Path prefixes of either platform leave the last part; reserved characters and inner control
  // bytes below 0x20 become underscores while 0x7f stays; each invalid UTF-8 byte becomes U+FFFD;
  // surrounding spaces, dots and a trailing \r are trimmed; names left empty become _ and ..
  // becomes file.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"../esc1", "esc1"},
      {"..\\esc2", "esc2"},
      {"C:\\esc3", "esc3"},
      {"/etc/larkspan-esc4", "larkspan-esc4"},
      {"C:esc5", "esc5"},
      {"\\\\server\\share\\esc6", "esc6"},
      {"\\\\?\\C:\\esc7", "esc7"},
      {"../../../../../../tmp/larkspan-esc8", "larkspan-esc8"},
      {"..\\..\\..\\esc9\r", "esc9"},
      {"CON", "CON"},
      {nul, "a_b"},
      {"ctl\x01\x1b\x1f\x7f", "ctl___\x7f"},
      {"a<b>c:d\"e|f?g*h", "a_b_c_d_e_f_g_h"},
      {"\xff\xfe.bin", "\xef\xbf\xbd\xef\xbf\xbd.bin"},
      {" .. hidden. ", "hidden"},
      {"/", "_"},
      {"C:", "_"},
      {"..", "file"},
  };
  std::set<std::string> expected;
  for (size_t i = 0; i < names.size(); ++i) {
    const auto& [sent, safe] = names[i];
    // Sizes 1000+i and seeds i+1 differ per case, so case 0 sends 1000 bytes with seed 1 and the
    // byte comparison would fail if a later case overwrote an earlier file.
    const int size = 1000 + static_cast<int>(i);
    json r = peer.Cmd({{"cmd", "file"}, {"addr", home.Addr()}, {"name", Base64(sent)}, {"size", size},
                       {"seed", static_cast<int>(i) + 1}});
    EXPECT_EQ(r.value("reply", ""), "FILE_OK: saved " + safe + " (" + std::to_string(size) + " bytes)") << r.dump();
    EXPECT_TRUE(Slurp(recv / safe) == Pattern(static_cast<size_t>(size), static_cast<uint32_t>(i) + 1)) << safe;
    expected.insert(safe);
  }
  // Every expected name is distinct, so equal entry sets prove one file per case and nothing
  // extra.
  EXPECT_EQ(Entries(recv), expected);
  EXPECT_EQ(Entries(recv.parent_path()), std::set<std::string>{"received"}) << "nothing beside the folder";
  EXPECT_FALSE(fs::exists("/etc/larkspan-esc4"));
  EXPECT_FALSE(fs::exists("/tmp/larkspan-esc8"));
  // Only the four known entries may be in the data folder, so no hostile name landed there.
  for (const auto& name : Entries(home.Data()))
    EXPECT_TRUE(name == "larkspan.key" || name == "settings.json" || name == "ui.json" || name == "tmp") << name;
}

}  // namespace
