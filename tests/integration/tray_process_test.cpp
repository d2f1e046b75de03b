// The Linux tray as a desktop sees it: the real program on a private session bus registers its
// StatusNotifierItem with a stand-in watcher, which reads the icon and the menu and clicks them.
// Without a bus or a watcher the program runs as it does without a tray.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <systemd/sd-bus.h>

#include <map>
#include <optional>

#include "process_harness.h"

namespace {

using namespace larkspan_test;
using nlohmann::json;

// A private session bus: a dbus-daemon on a socket in a temporary folder.
class BusDaemon {
 public:
  // The static counter gives each daemon in this test binary its own socket name, so that the loop
  // in QuitEndpointAndInterruptEndTheTray, which starts three daemons in one folder, never reuses
  // a path. --nofork keeps the daemon as the direct child, so pid_ is the process the destructor
  // signals and waits for.
  explicit BusDaemon(const fs::path& dir) {
    static int made = 0;  // a fresh socket for each daemon of a test
    address_ = "unix:path=" + (dir / ("bus-" + std::to_string(++made))).string();
    std::vector<std::string> args = {DBUS_DAEMON, "--session", "--nofork", "--nopidfile", "--address=" + address_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, (dir / "bus-daemon.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // When the spawn fails, pid_ stays -1; a Watcher on this address then gives up after its 10 s
    // retry loop and reports not connected.
    if (posix_spawn(&pid_, DBUS_DAEMON, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~BusDaemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& Address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// One node of a dbusmenu layout: its id, the properties that carry a string (such as label or
// type), and its children in order.
struct MenuItem {
  int32_t id = -1;
  std::map<std::string, std::string> props;  // string-valued properties only
  std::vector<MenuItem> children;
};

// Stands in for the desktop's org.kde.StatusNotifierWatcher and, through the same connection,
// for the host that shows the icon.
class Watcher {
 public:
  // Connects to the bus (waiting for the daemon to listen); owns the watcher name when `serve`.
  Watcher(const std::string& address, bool serve) {
    // Retries because the daemon starts asynchronously and its socket may not exist yet; each
    // failed attempt releases the half-built connection before sleeping 50 ms.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      sd_bus* bus = nullptr;
      const char* unique = nullptr;
      // Asking for the unique name waits for the bus to answer the Hello, so success means the
      // daemon accepted this connection.
      if (sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
          sd_bus_start(bus) >= 0 && sd_bus_get_unique_name(bus, &unique) >= 0) {
        bus_ = bus;
        break;
      }
      sd_bus_unref(bus);
      std::this_thread::sleep_for(50ms);
    }
    // With serve false the connection only proves that the bus is up and owns no name.
    if (bus_ == nullptr || !serve) return;
    // The object is registered before the name is requested, so a call that arrives as soon as the
    // name is owned finds it; `this` is the userdata through which the static callbacks reach
    // service_.
    sd_bus_add_object_vtable(bus_, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", kVtable, this);
    // Without queueing flags the request fails when another connection already owns the name, and
    // the watcher then reports not connected.
    if (sd_bus_request_name(bus_, "org.kde.StatusNotifierWatcher", 0) < 0) {
      sd_bus_flush_close_unref(bus_);
      bus_ = nullptr;
    }
  }
  ~Watcher() {
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
  }
  bool Connected() const { return bus_ != nullptr; }

  // Serves the bus until an item has registered; false after the limit.
  bool WaitForItem(std::chrono::milliseconds limit = 30s) {
    auto until = std::chrono::steady_clock::now() + limit;
    // service_ is filled by onRegisterItem, which runs only inside sd_bus_process.
    while (service_.empty() && std::chrono::steady_clock::now() < until) {
      // Drains every pending message, since sd_bus_process returns a positive value while it still
      // has work to do.
      while (sd_bus_process(bus_, nullptr) > 0) {
      }
      // 50'000 microseconds, so the deadline is rechecked at least every 50 ms.
      if (service_.empty()) sd_bus_wait(bus_, 50'000);
    }
    return !service_.empty();
  }

  // A string or object-path property.
  std::string Property(const char* path, const char* iface, const char* name, const char* type = "s") {
    sd_bus_message* m = nullptr;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    const char* value = nullptr;
    int r = sd_bus_get_property(bus_, service_.c_str(), path, iface, name, &err, &m, type);
    if (r >= 0) r = sd_bus_message_read(m, type, &value);
    std::string out = r >= 0 ? value : std::string("error: ") + (err.message ? err.message : strerror(-r));
    sd_bus_message_unref(m);
    sd_bus_error_free(&err);
    return out;
  }

  // The tooltip's title.
  std::string ToolTipTitle() {
    // ToolTip is (icon name, pixmaps, title, body); the pixmaps are skipped, and any failure
    // yields "error".
    sd_bus_message* m = nullptr;
    std::string title = "error";
    if (sd_bus_get_property(bus_, service_.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ToolTip",
                            nullptr, &m, "(sa(iiay)ss)") >= 0) {
      const char *icon = nullptr, *t = nullptr, *body = nullptr;
      if (sd_bus_message_enter_container(m, 'r', "sa(iiay)ss") >= 0 && sd_bus_message_read(m, "s", &icon) >= 0 &&
          sd_bus_message_skip(m, "a(iiay)") >= 0 && sd_bus_message_read(m, "ss", &t, &body) >= 0)
        title = t;
    }
    sd_bus_message_unref(m);
    return title;
  }

  struct Pixmap {
    int32_t width = 0, height = 0;
    std::string bytes;
  };
  // Each entry is width, height and pixel bytes. A malformed entry ends the list there, and a
  // failed property call gives an empty vector.
  std::vector<Pixmap> IconPixmaps() {
    std::vector<Pixmap> out;
    sd_bus_message* m = nullptr;
    if (sd_bus_get_property(bus_, service_.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", "IconPixmap",
                            nullptr, &m, "a(iiay)") < 0)
      return out;
    if (sd_bus_message_enter_container(m, 'a', "(iiay)") > 0) {
      while (sd_bus_message_enter_container(m, 'r', "iiay") > 0) {
        Pixmap p;
        const void* data = nullptr;
        size_t size = 0;
        if (sd_bus_message_read(m, "ii", &p.width, &p.height) < 0 ||
            sd_bus_message_read_array(m, 'y', &data, &size) < 0)
          break;
        p.bytes.assign(static_cast<const char*>(data), size);
        out.push_back(std::move(p));
        // Leaves the struct so the next loop test can enter the following one.
        sd_bus_message_exit_container(m);
      }
    }
    sd_bus_message_unref(m);
    return out;
  }

  std::optional<MenuItem> Layout() {
    sd_bus_message* m = nullptr;
    std::optional<MenuItem> out;
    uint32_t revision = 0;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    // Parent id 0, recursion depth -1 for the whole tree, and an empty property list; the reply is
    // a revision number followed by the root item.
    int r = sd_bus_call_method(bus_, service_.c_str(), MenuPath().c_str(), "com.canonical.dbusmenu", "GetLayout", &err,
                               &m, "iias", 0, -1, 0);
    // ADD_FAILURE records a non-fatal failure with the cause, and Layout returns an empty
    // optional.
    if (r < 0) ADD_FAILURE() << "GetLayout: " << (err.message ? err.message : strerror(-r));
    if (r >= 0 && sd_bus_message_read(m, "u", &revision) >= 0) out = readItem(m);
    sd_bus_error_free(&err);
    sd_bus_message_unref(m);
    return out;
  }

  // Calls a method without arguments of interest; true when it was answered without an error.
  bool Activate() {
    // Activate with x and y both 0, as a primary click on the icon.
    return sd_bus_call_method(bus_, service_.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                              nullptr, nullptr, "ii", 0, 0) >= 0;
  }
  bool Click(int32_t id) {
    // Event(id, "clicked", a variant holding int 0, timestamp 0), the call a host makes when a
    // menu entry is chosen.
    return sd_bus_call_method(bus_, service_.c_str(), MenuPath().c_str(), "com.canonical.dbusmenu", "Event", nullptr,
                              nullptr, "isvu", id, "clicked", "i", 0, 0u) >= 0;
  }

  // Read again on each call, so Layout and Click each cost one extra round trip; if the property
  // fails, the path is the error text and the call that uses it fails.
  std::string MenuPath() { return Property("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Menu", "o"); }
  const std::string& Service() const { return service_; }

 private:
  // Parses one (ia{sv}av) item: its id, its properties, keeping only those whose variant holds a
  // string, then each child, which is a variant holding the same struct and is read by recursion.
  // Any failed read discards the whole tree; for example, a root with Open, a separator and Quit
  // gives three children.
  static std::optional<MenuItem> readItem(sd_bus_message* m) {
    MenuItem item;
    if (sd_bus_message_enter_container(m, 'r', "ia{sv}av") <= 0) return std::nullopt;
    if (sd_bus_message_read(m, "i", &item.id) < 0) return std::nullopt;
    if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return std::nullopt;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* key = nullptr;
      char type = 0;
      const char* contents = nullptr;
      if (sd_bus_message_read(m, "s", &key) < 0) return std::nullopt;
      std::string k = key;
      if (sd_bus_message_peek_type(m, &type, &contents) < 0) return std::nullopt;
      // Inside a variant the peek gives the contained signature, so a label reads as "s" while
      // boolean or integer properties are skipped and never appear in props.
      if (std::string_view(contents) == "s") {
        const char* v = nullptr;
        if (sd_bus_message_read(m, "v", "s", &v) < 0) return std::nullopt;
        item.props[k] = v;
      } else if (sd_bus_message_skip(m, "v") < 0) {
        return std::nullopt;
      }
      // Leaves this dict entry before the next one is entered.
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    if (sd_bus_message_enter_container(m, 'a', "v") <= 0) return std::nullopt;
    // Each child is wrapped in a variant, so it is entered as 'v' before readItem enters the
    // struct inside it.
    while (sd_bus_message_enter_container(m, 'v', "(ia{sv}av)") > 0) {
      auto child = readItem(m);
      if (!child) return std::nullopt;
      item.children.push_back(std::move(*child));
      sd_bus_message_exit_container(m);
    }
    // Leaves the children array, then the item's own struct, so the caller's cursor stands after
    // this item.
    sd_bus_message_exit_container(m);
    sd_bus_message_exit_container(m);
    return item;
  }

  // A later registration replaces the earlier one, so service_ always names the most recent item.
  static int onRegisterItem(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Watcher*>(userdata);
    const char* arg = nullptr;
    int r = sd_bus_message_read(m, "s", &arg);
    if (r < 0) return r;
    // An item names either its bus name or, from its own connection, its object path.
    self->service_ = arg[0] == '/' ? sd_bus_message_get_sender(m) : arg;
    return sd_bus_reply_method_return(m, "");
  }
  // Hosts are accepted and ignored; this connection also acts as the host.
  static int onRegisterHost(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }
  // A single getter serves all three properties, chosen by name. A host is always reported as
  // registered, so the item sees a place to show its icon. The item list is empty until an item
  // registers, and then holds only that one service.
  static int property(sd_bus*, const char*, const char*, const char* name, sd_bus_message* reply, void* userdata,
                      sd_bus_error*) {
    auto* self = static_cast<Watcher*>(userdata);
    std::string_view p = name;
    if (p == "IsStatusNotifierHostRegistered") return sd_bus_message_append(reply, "b", 1);
    if (p == "ProtocolVersion") return sd_bus_message_append(reply, "i", 0);
    if (self->service_.empty()) return sd_bus_message_append(reply, "as", 0);
    return sd_bus_message_append(reply, "as", 1, self->service_.c_str());
  }
  // Inline static storage keeps one vtable at a fixed address for sd-bus to refer to; UNPRIVILEGED
  // lets the program's connection call the methods.
  static inline const sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", onRegisterItem, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("RegisterStatusNotifierHost", "s", "", onRegisterHost, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_PROPERTY("RegisteredStatusNotifierItems", "as", property, 0, 0),
      SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", property, 0, 0),
      SD_BUS_PROPERTY("ProtocolVersion", "i", property, 0, 0),
      SD_BUS_VTABLE_END,
  };

  sd_bus* bus_ = nullptr;
  std::string service_;
};

std::string localeText(const std::string& lang, const std::string& key) {
  // Reads the text from the locale files in the source tree, so the test follows translation
  // edits; a missing key makes get throw, which fails the test.
  return json::parse(Slurp(fs::path(LARKSPAN_SOURCE_LOCALES) / (lang + ".json")))[key].get<std::string>();
}

class TrayProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = tmp_.path() / "data";
    // A stand-in for xdg-open that records what the program asked to open.
    fs::create_directories(tmp_.path() / "bin");
    opener_ = tmp_.path() / "bin" / "xdg-open";
    // The script appends its first argument as one line to opened.txt, so each open request the
    // program makes can be counted.
    std::ofstream(opener_) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (tmp_.path() / "opened.txt").string() << "'\n";
    // Owner read, write and execute, so the shell script can run.
    fs::permissions(opener_, fs::perms::owner_all);
    const char* path = getenv("PATH");
    // Prepended to the test process's PATH; Proc passes PATH through unchanged, so the child finds
    // this xdg-open first.
    setenv("PATH", ((tmp_.path() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  }

  std::unique_ptr<Proc> start(std::vector<std::string> env) {
    // The home folder is the temp root, so stdout.txt, stderr.txt and opened.txt all live there,
    // beside data_.
    return std::make_unique<Proc>(
        std::vector<std::string>{"-no-browser", "-register=false", "-data", data_.string(), "-ui-port", "0"},
        tmp_.path(), std::move(env));
  }

  // Lines written by the stand-in opener, waiting up to a few seconds for `count` of them.
  std::vector<std::string> opened(size_t count) {
    // Rereads the whole file on each poll; after 10 s it returns whatever lines exist, so a
    // shortfall shows up as a clear mismatch in the EXPECT.
    std::vector<std::string> lines;
    auto until = std::chrono::steady_clock::now() + 10s;
    do {
      lines.clear();
      std::istringstream in(Slurp(tmp_.path() / "opened.txt"));
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < until);
    return lines;
  }

  TempDir tmp_;
  fs::path data_, opener_;
};

TEST_F(TrayProcess, ShowsIconAndMenuInTheStoredLanguageAndQuitShutsDown) {
  fs::create_directories(data_);
  // The stored language (fi) differs from LANG (en_US), so the labels show that the setting wins
  // over the environment.
  std::ofstream(data_ / "settings.json") << R"({"lang":"fi"})";
  BusDaemon daemon(tmp_.path());
  // The watcher owns its name before the program starts, so the program finds it at startup.
  Watcher watcher(daemon.Address(), true);
  ASSERT_TRUE(watcher.Connected());
  auto proc = start({"DBUS_SESSION_BUS_ADDRESS=" + daemon.Address(), "LANG=en_US.UTF-8"});
  ASSERT_TRUE(watcher.WaitForItem()) << proc->Stderr();
  Record rec = WaitForRecord(data_);
  ASSERT_NE(rec.port, 0);
  const std::string page = "http://127.0.0.1:" + std::to_string(rec.port) + "/";

  const char* item = "/StatusNotifierItem";
  const char* sni = "org.kde.StatusNotifierItem";
  EXPECT_EQ(watcher.Property(item, sni, "Title"), "Larkspan 0.3.0");
  EXPECT_EQ(watcher.ToolTipTitle(), "Larkspan 0.3.0");
  EXPECT_EQ(watcher.Property(item, sni, "Status"), "Active");
  EXPECT_EQ(watcher.MenuPath(), "/MenuBar");
  auto icons = watcher.IconPixmaps();
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0].width, 64);
  EXPECT_EQ(icons[0].height, 64);
  // 64 × 64 pixels at four bytes each is 16384 bytes.
  ASSERT_EQ(icons[0].bytes.size(), 64u * 64u * 4u);
  // Alpha comes first: the rounded corner is transparent, the middle opaque.
  EXPECT_EQ(static_cast<uint8_t>(icons[0].bytes[0]), 0);
  // (32 × 64 + 32) × 4 = 8320 is the first byte, the alpha, of the pixel at row 32, column 32, the
  // middle of the icon.
  EXPECT_EQ(static_cast<uint8_t>(icons[0].bytes[(32 * 64 + 32) * 4]), 255);

  auto layout = watcher.Layout();
  ASSERT_TRUE(layout.has_value());
  ASSERT_EQ(layout->children.size(), 3u);
  const MenuItem& open = layout->children[0];
  const MenuItem& separator = layout->children[1];
  const MenuItem& quit = layout->children[2];
  EXPECT_EQ(open.props.at("label"), localeText("fi", "tray.open"));
  EXPECT_EQ(separator.props.at("type"), "separator");
  EXPECT_EQ(quit.props.at("label"), localeText("fi", "tray.quit"));
  // props holds only string properties, so a missing "type" means Open is a plain entry and not a
  // separator.
  EXPECT_FALSE(open.props.contains("type"));

  // A primary click on the icon and Open in the menu each open the page, every time.
  EXPECT_TRUE(watcher.Activate());
  EXPECT_TRUE(watcher.Click(open.id));
  EXPECT_TRUE(watcher.Click(open.id));
  // One Activate and two Clicks should give three identical lines, in order.
  EXPECT_EQ(opened(3), (std::vector<std::string>{page, page, page}));

  EXPECT_TRUE(watcher.Click(quit.id));
  EXPECT_EQ(proc->Wait(), 0) << proc->Stderr();
  // A clean quit removes ui.json.
  EXPECT_FALSE(fs::exists(data_ / "ui.json"));
  EXPECT_EQ(proc->Stderr(), "");
}

// The quit endpoint and the interrupt end the program through the tray as Quit does.
TEST_F(TrayProcess, QuitEndpointAndInterruptEndTheTray) {
  // Each way gets its own daemon on a new socket and its own watcher; the shared data_ folder is
  // safe because each pass checks that ui.json is gone.
  for (const std::string way : {"endpoint", "SIGINT", "SIGTERM"}) {
    SCOPED_TRACE(way);
    BusDaemon daemon(tmp_.path());
    Watcher watcher(daemon.Address(), true);
    ASSERT_TRUE(watcher.Connected());
    auto proc = start({"DBUS_SESSION_BUS_ADDRESS=" + daemon.Address()});
    ASSERT_TRUE(watcher.WaitForItem()) << proc->Stderr();
    Record rec = WaitForRecord(data_);
    ASSERT_NE(rec.port, 0);
    if (way == "endpoint") {
      // The token from ui.json is sent in the X-Larkspan-Token header.
      EXPECT_EQ(Request(rec.port, http::verb::get, "/api/quit", {{"X-Larkspan-Token", rec.token}}).status, 200);
    } else {
      proc->Signal(way == "SIGINT" ? SIGINT : SIGTERM);
    }
    EXPECT_EQ(proc->Wait(), 0) << proc->Stderr();
    EXPECT_FALSE(fs::exists(data_ / "ui.json"));
  }
}

// The panel restarted: a new watcher hears of the icon again, and its Quit works.
TEST_F(TrayProcess, ANewWatcherHearsOfTheIconAgain) {
  BusDaemon daemon(tmp_.path());
  // Held in an optional so the watcher can be destroyed and rebuilt on the same bus.
  std::optional<Watcher> watcher(std::in_place, daemon.Address(), true);
  ASSERT_TRUE(watcher->Connected());
  auto proc = start({"DBUS_SESSION_BUS_ADDRESS=" + daemon.Address()});
  ASSERT_TRUE(watcher->WaitForItem()) << proc->Stderr();
  // Closing the connection releases the watcher name; the second WaitForItem below succeeds only
  // if the program registers again with the new owner.
  watcher.reset();
  watcher.emplace(daemon.Address(), true);
  ASSERT_TRUE(watcher->Connected());
  ASSERT_TRUE(watcher->WaitForItem());
  auto layout = watcher->Layout();
  ASSERT_TRUE(layout.has_value());
  ASSERT_EQ(layout->children.size(), 3u);
  // Index 2 is Quit, matching the layout checked in the first test.
  EXPECT_TRUE(watcher->Click(layout->children[2].id));
  EXPECT_EQ(proc->Wait(), 0) << proc->Stderr();
  EXPECT_FALSE(fs::exists(data_ / "ui.json"));
}

// No session bus, or a bus on which nobody shows tray icons: the program serves and quits as it
// does with -no-tray, and says nothing about it.
TEST_F(TrayProcess, WithoutBusOrWatcherRunsAsWithoutTray) {
  // With no bus, the child has no DBUS_SESSION_BUS_ADDRESS at all, because Proc drops every DBUS_
  // variable.
  for (const bool withBus : {false, true}) {
    SCOPED_TRACE(withBus ? "bus without watcher" : "no bus");
    std::optional<BusDaemon> daemon;
    std::optional<Watcher> bystander;
    std::vector<std::string> env;
    if (withBus) {
      daemon.emplace(tmp_.path());
      bystander.emplace(daemon->Address(), false);  // only proves the bus is up
      ASSERT_TRUE(bystander->Connected());
      env.push_back("DBUS_SESSION_BUS_ADDRESS=" + daemon->Address());
    }
    auto proc = start(env);
    Record rec = WaitForRecord(data_);
    ASSERT_NE(rec.port, 0) << proc->Stderr();
    EXPECT_EQ(Request(rec.port, http::verb::get, "/api/ping", {{"X-Larkspan-Token", rec.token}}).status, 200);
    proc->Signal(SIGINT);
    EXPECT_EQ(proc->Wait(), 0);
    EXPECT_FALSE(fs::exists(data_ / "ui.json"));
    EXPECT_EQ(proc->Stderr(), "");
    // stdout.txt is in the temp root, the home folder Proc was given.
    EXPECT_EQ(Slurp(tmp_.path() / "stdout.txt"), "");
  }
}

}  // namespace
