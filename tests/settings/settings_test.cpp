/*
 * Exercises the settings record from text to disk. Encode writes a fixed key order with two-space
 * indents and escapes, and Decode reads leniently back. Timestamp parses and formats times with
 * their offsets, and Store keeps one record in memory behind Get and Update. Store::Open reads the
 * file once; each Update applies a change to the in-memory record and then saves it through a
 * temporary file, and a failed save leaves the change in memory for the next Update. Each Store
 * test works in its own folder from TempDir, which is removed with everything in it.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "util/files.h"

namespace larkspan::settings {
namespace {

namespace fs = std::filesystem;

// mkdtemp replaces the XXXXXX in place and creates a new folder only the owner can enter;
// tmpl.data() gives it the writable buffer it needs.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "lk-settings-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string slurp(const fs::path& p) { return files::ReadAll(p).value(); }
void spit(const fs::path& p, std::string_view s) { std::ofstream(p, std::ios::binary) << s; }

Timestamp at(const char* text) { return Timestamp::Parse(text).value(); }

// The zero record still writes every key in fixed order, with the empty Hosts optional as null;
// registeredExe is absent here, while the full record below, with Registered set, ends with it.
TEST(Settings, ZeroValueFileHasAllKeysInOrderWithNullHosts) {
  EXPECT_EQ(Encode(Settings{}).value(),
            "{\n"
            "  \"role\": \"\",\n"
            "  \"lang\": \"\",\n"
            "  \"recvDir\": \"\",\n"
            "  \"hostOn\": false,\n"
            "  \"hosts\": null,\n"
            "  \"selected\": \"\"\n"
            "}");
}

TEST(Settings, FullRecordLayoutEscapesAndRegisteredExe) {
  Settings s;
  s.Role = "remote";
  s.Lang = "fi";
  s.RecvDir = "C:\\Users\\a&b <x>";
  s.HostOn = true;
  s.Hosts = std::vector<PairedHost>{
      {"12D3KooWA", "Home\u2028PC\u2029\"q\"", std::vector<std::string>{"/ip4/1.2.3.4/tcp/4001", "/ip6/::1/udp/4001/quic-v1"},
       at("2025-03-01T09:05:07.25+02:00")},
      {"12D3KooWB", "", std::vector<std::string>{}, at("2025-03-01T09:05:07Z")},
      {"12D3KooWC", "x", std::nullopt, Timestamp{}},
  };
  s.Selected = "12D3KooWA";
  s.Registered = "C:\\Larkspan\\larkspan.exe";
  EXPECT_EQ(Encode(s).value(),
            "{\n"
            "  \"role\": \"remote\",\n"
            "  \"lang\": \"fi\",\n"
            "  \"recvDir\": \"C:\\\\Users\\\\a\\u0026b \\u003cx\\u003e\",\n"
            "  \"hostOn\": true,\n"
            "  \"hosts\": [\n"
            "    {\n"
            "      \"id\": \"12D3KooWA\",\n"
            "      \"name\": \"Home\\u2028PC\\u2029\\\"q\\\"\",\n"
            "      \"addrs\": [\n"
            "        \"/ip4/1.2.3.4/tcp/4001\",\n"
            "        \"/ip6/::1/udp/4001/quic-v1\"\n"
            "      ],\n"
            "      \"added\": \"2025-03-01T09:05:07.25+02:00\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"12D3KooWB\",\n"
            "      \"name\": \"\",\n"
            "      \"addrs\": [],\n"
            "      \"added\": \"2025-03-01T09:05:07Z\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"12D3KooWC\",\n"
            "      \"name\": \"x\",\n"
            "      \"addrs\": null,\n"
            "      \"added\": \"0001-01-01T00:00:00Z\"\n"
            "    }\n"
            "  ],\n"
            "  \"selected\": \"12D3KooWA\",\n"
            "  \"registeredExe\": \"C:\\\\Larkspan\\\\larkspan.exe\"\n"
            "}");
  // Decoding the encoded text gives back an equal record, null addrs and zero time included.
  EXPECT_EQ(Decode(Encode(s).value()), s);
}

TEST(Settings, ControlCharactersAndBrokenUtf8AreWrittenAsEscapes) {
  Settings s;
  s.Role = std::string("a\x01\tb\n\x7f\xff", 7);
  EXPECT_NE(Encode(s).value().find("\"role\": \"a\\u0001\\tb\\n\x7f\\ufffd\""), std::string::npos);
}

TEST(Timestamp, FormatsAndParses) {
  struct Case {
    const char* text;
    const char* formatted;  // nullptr: same as text; "" : parse error
  } cases[] = {
      {"2025-03-01T09:05:07Z", nullptr},
      {"2025-03-01T09:05:07.123456789+02:00", nullptr},
      {"2025-03-01T09:05:07.100-05:30", "2025-03-01T09:05:07.1-05:30"},
      {"2025-03-01T09:05:07.000000000Z", "2025-03-01T09:05:07Z"},
      {"2025-03-01T09:05:07+00:00", "2025-03-01T09:05:07Z"},
      {"0001-01-01T00:00:00Z", nullptr},
      {"2024-02-29T23:59:59.5+14:00", nullptr},
      {"2025-02-29T00:00:00Z", ""},
      {"2025-03-01 09:05:07Z", ""},
      {"2025-03-01T09:05:07", ""},
      {"2025-03-01T09:05:07.Z", ""},
      {"2025-03-01T25:05:07Z", ""},
      {"2025-03-01T09:05:07Zjunk", ""},
  };
  // Formatting drops trailing zeros of the fraction (.100 gives .1, nine zeros give none) and
  // writes a zero offset as Z. A day that does not exist, a space instead of T, a missing zone, an
  // empty fraction, hour 25 and trailing text are each refused.
  for (const auto& c : cases) {
    auto t = Timestamp::Parse(c.text);
    if (c.formatted && *c.formatted == '\0') {
      EXPECT_FALSE(t.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(t->Format().value(), c.formatted ? c.formatted : c.text);
  }
  // Offsets keep the instant: 09:05+02:00 is 07:05 UTC.
  EXPECT_EQ(at("2025-03-01T09:05:07+02:00").unixSeconds, at("2025-03-01T07:05:07Z").unixSeconds);
  EXPECT_TRUE(Timestamp{}.IsZero());
  Timestamp far;
  far.unixSeconds = 253402300800;  // year 10000
  // Format returns no value here rather than writing a five-digit year.
  EXPECT_FALSE(far.Format().has_value());
}

TEST(Timestamp, NowRoundTripsWithItsLocalOffset) {
  Timestamp now = Timestamp::Now();
  auto back = Timestamp::Parse(now.Format().value()).value();
  EXPECT_EQ(back.unixSeconds, now.unixSeconds);
  EXPECT_EQ(back.nanos, now.nanos);
  // Offsets are compared in whole minutes, since the text form carries only hours and minutes;
  // nanos must survive exactly.
  EXPECT_EQ(back.offsetSeconds / 60, now.offsetSeconds / 60);
}

// Any parse error, trailing text or non-object gives the zero record, not a partial one. Keys
// match regardless of letter case, unknown keys are skipped, and a value of the wrong type is
// skipped alone, so hosts given as an object leaves Hosts absent. A bad time inside a host stops
// reading there: host A keeps only its id, the name after added and the later lang are lost, yet
// role, read earlier, stays.
TEST(Settings, DecodeIsLenient) {
  struct Case {
    const char* name;
    const char* text;
    Settings want;
  };
  Settings roleOnly;
  roleOnly.Role = "host";
  Settings mixed;
  mixed.Role = "host";
  mixed.HostOn = true;
  mixed.Registered = "x.exe";
  Settings emptyHosts;
  emptyHosts.Hosts = std::vector<PairedHost>{};
  Settings stopped;
  stopped.Role = "host";
  stopped.Hosts = std::vector<PairedHost>{PairedHost{"A", "", std::nullopt, {}}};
  const Case cases[] = {
      {"empty object", "{}", Settings{}},
      {"not json", "{\"role\":\"host\",", Settings{}},
      {"trailing garbage", "{\"role\":\"host\"} x", Settings{}},
      {"array", "[1,2]", Settings{}},
      {"letter case and unknown keys", "{\"ROLE\":\"host\",\"HostOn\":true,\"extra\":{\"a\":1},\"RegisteredExe\":\"x.exe\"}",
       mixed},
      {"wrong types skipped", "{\"role\":\"host\",\"lang\":5,\"hostOn\":\"yes\",\"hosts\":{},\"selected\":null}", roleOnly},
      {"empty host list kept", "{\"hosts\":[]}", emptyHosts},
      {"null host list", "{\"hosts\":null}", Settings{}},
      {"bad time stops reading", "{\"role\":\"host\",\"hosts\":[{\"id\":\"A\",\"added\":\"yesterday\",\"name\":\"n\"}],\"lang\":\"fi\"}",
       stopped},
  };
  for (const auto& c : cases) EXPECT_EQ(Decode(c.text), c.want) << c.name;
}

TEST(Store, MissingFileGivesZeroSettingsAndWritesNothing) {
  TempDir dir;
  auto st = Store::Open(dir.path() / "settings.json");
  Settings s = st->Get();
  EXPECT_EQ(s.Role, "");
  EXPECT_FALSE(s.HostOn);
  // Unlike Settings{}, a store opened on a missing file holds an empty but present host list.
  ASSERT_TRUE(s.Hosts.has_value());
  EXPECT_TRUE(s.Hosts->empty());
  EXPECT_FALSE(fs::exists(dir.path() / "settings.json"));
}

// Update creates the missing a and b folders; the innermost must be owner-only, the file owner
// read and write, with no temporary file left.
TEST(Store, UpdateWritesPrivateFileAndFolder) {
  TempDir dir;
  fs::path file = dir.path() / "a" / "b" / "settings.json";
  auto st = Store::Open(file);
  ASSERT_TRUE(st->Update([](Settings& s) { s.Lang = "sv"; }).has_value());
  EXPECT_EQ(Decode(slurp(file)).Lang, "sv");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
}

TEST(Store, RoundTripKeepsRegisteredAndEmptyListDropsUnknownKeys) {
  TempDir dir;
  fs::path file = dir.path() / "settings.json";
  spit(file, "{\"Role\":\"remote\",\"hosts\":[],\"registeredExe\":\"C:\\\\x.exe\",\"zzz\":1}");
  // A leftover temporary file does not block the save and is gone afterwards.
  spit(file.string() + ".tmp", "left over from an interrupted write");
  auto st = Store::Open(file);
  ASSERT_TRUE(st->Update([](Settings&) {}).has_value());
  // Even an empty change rewrites the file: Role read in any letter case comes out as role, the
  // empty host list stays [], registeredExe is kept and zzz is dropped.
  EXPECT_EQ(slurp(file),
            "{\n  \"role\": \"remote\",\n  \"lang\": \"\",\n  \"recvDir\": \"\",\n  \"hostOn\": false,\n"
            "  \"hosts\": [],\n  \"selected\": \"\",\n  \"registeredExe\": \"C:\\\\x.exe\"\n}");
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
}

TEST(Store, CorruptFileIsRewrittenAtNextUpdate) {
  TempDir dir;
  fs::path file = dir.path() / "settings.json";
  // Unreadable content opens as the zero record; the next Update replaces it with valid JSON.
  spit(file, "garbage\x01{{{");
  auto st = Store::Open(file);
  EXPECT_EQ(st->Get().Role, "");
  ASSERT_TRUE(st->Update([](Settings& s) { s.Role = "host"; }).has_value());
  EXPECT_EQ(Decode(slurp(file)).Role, "host");
}

TEST(Store, GetReturnsAnIndependentCopy) {
  TempDir dir;
  auto st = Store::Open(dir.path() / "settings.json");
  ASSERT_TRUE(st->Update([](Settings& s) { s.Hosts = std::vector<PairedHost>{{"A", "a", std::nullopt, {}}}; }));
  Settings copy = st->Get();
  // Changes to the copy's hosts must not reach the store, so Get hands out its own vector.
  copy.Hosts->push_back({"B", "b", std::nullopt, {}});
  (*copy.Hosts)[0].Name = "changed";
  Settings again = st->Get();
  ASSERT_EQ(again.Hosts->size(), 1u);
  EXPECT_EQ((*again.Hosts)[0].Name, "a");
}

TEST(Store, FailedWriteKeepsChangeInMemoryAndLaterUpdateSavesIt) {
  TempDir dir;
  fs::path file = dir.path() / "settings.json";
  // A folder where the temporary file should go makes the write fail.
  fs::create_directory(file.string() + ".tmp");
  auto st = Store::Open(file);
  // The failed save returns no value, yet the Role change stays in memory and no settings file
  // appears.
  EXPECT_FALSE(st->Update([](Settings& s) { s.Role = "host"; }).has_value());
  EXPECT_EQ(st->Get().Role, "host");
  EXPECT_FALSE(fs::exists(file));
  fs::remove(file.string() + ".tmp");
  // With the blocking folder gone, this Update saves both the earlier Role and the new Lang.
  ASSERT_TRUE(st->Update([](Settings& s) { s.Lang = "et"; }).has_value());
  Settings saved = Decode(slurp(file));
  EXPECT_EQ(saved.Role, "host");
  EXPECT_EQ(saved.Lang, "et");
}

TEST(Store, ConcurrentUpdatesAllTakeEffect) {
  TempDir dir;
  fs::path file = dir.path() / "settings.json";
  auto st = Store::Open(file);
  // 4 threads times 25 updates give 100 hosts with distinct ids; that count both in memory and in
  // the file shows no concurrent update was lost.
  constexpr int kThreads = 4, kPerThread = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i)
        ASSERT_TRUE(st->Update([&](Settings& s) {
          if (!s.Hosts) s.Hosts.emplace();
          s.Hosts->push_back({std::to_string(t) + "-" + std::to_string(i), "", std::nullopt, Timestamp::Now()});
        }));
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(st->Get().Hosts->size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_EQ(Decode(slurp(file)).Hosts->size(), static_cast<size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace larkspan::settings
