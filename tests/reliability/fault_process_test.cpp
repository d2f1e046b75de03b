// Faults against the real program: either end of a transfer killed, a received-files folder that
// is read-only or full, and peers that stall at every stage of a connection.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>

#include "larkspan_instance.h"

namespace {

using namespace larkspan_test;

// Large enough that no window or socket buffer can hold the rest: killing one side while the
// receiver's temporary file grows always lands in the middle of the data.
constexpr size_t kLargeFile = 64 << 20;

bool isPart(const std::string& name) { return name.starts_with(".larkspan-") && name.ends_with(".part"); }

// Waits until a temporary file in dir holds at least minBytes.
bool waitForPart(const fs::path& dir, uintmax_t minBytes, std::chrono::milliseconds limit = 60s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& name : Entries(dir)) {
      std::error_code ec;
      if (isPart(name) && fs::file_size(dir / name, ec) >= minBytes && !ec) return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    recv_ = tmp_.path() / "received";
    home_ = std::make_unique<Instance>(tmp_.path(), "home", Instance::HostSettings(recv_));
    remote_ = std::make_unique<Instance>(tmp_.path(), "remote");
    ASSERT_TRUE(home_->Up() && home_->WaitRunning()) << home_->Stderr();
    ASSERT_TRUE(remote_->Up()) << remote_->Stderr();
    ASSERT_TRUE(remote_->PairWith(*home_));
  }

  TempDir tmp_;
  fs::path recv_;
  std::unique_ptr<Instance> home_, remote_;
};

TEST_F(Faults, ReceiverKilledMidFileLeavesNoPartialFile) {
  const std::string data = Pattern(kLargeFile, 11);
  std::atomic<int> status{0};
  std::string body;
  std::thread upload([&] {
    try {
      Reply r = remote_->SendFile("movie.bin", data);
      body = r.body;
      status = r.status;
    } catch (const std::exception& e) {
      status = -1;
    }
  });
  bool inMiddle = waitForPart(recv_, 1 << 20);
  home_->Kill(SIGKILL);
  upload.join();
  ASSERT_TRUE(inMiddle) << "no transfer started";

  // The sender reports the failure to the page and in its log.
  EXPECT_EQ(status, 400) << body;
  EXPECT_EQ(json::parse(body, nullptr, false).value("code", ""), "err.send");
  auto fail = remote_->WaitLog("ev.sendfilefail", 5s);
  ASSERT_TRUE(fail.has_value());
  EXPECT_EQ((*fail)["kind"], "error");
  EXPECT_EQ((*fail)["vars"]["file"], "movie.bin");
  EXPECT_TRUE((*fail)["text"].get<std::string>().starts_with("[SEND] file")) << (*fail)["text"];
  EXPECT_TRUE(LogLines(remote_->State(), "ev.sendfile").empty());
  EXPECT_EQ(Entries(remote_->Data() / "tmp"), std::set<std::string>{}) << "the staged upload is deleted";

  // Started again, the receiver leaves nothing half-written where the user looks for files.
  home_->Start();
  ASSERT_TRUE(home_->Up() && home_->WaitRunning()) << home_->Stderr();
  EXPECT_EQ(Entries(recv_), std::set<std::string>{});
  // And takes the next file as usual.
  Reply again = remote_->SendFile("movie.bin", data.substr(0, 1 << 20));
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_TRUE(Slurp(recv_ / "movie.bin") == data.substr(0, 1 << 20));
}

TEST_F(Faults, SenderKilledMidFileKeepsTheEarlierFile) {
  const std::string earlier = "the user's earlier report\n";
  fs::create_directories(recv_);
  std::ofstream(recv_ / "report.bin") << earlier;
  ASSERT_EQ(Slurp(recv_ / "report.bin"), earlier);
  const std::string data = Pattern(kLargeFile, 12);
  std::thread upload([&] {
    try {
      remote_->SendFile("report.bin", data);
    } catch (const std::exception&) {
      // The sender dies under this request.
    }
  });
  bool inMiddle = waitForPart(recv_, 1 << 20);
  // The receiver is held still so that the sender cannot finish before it is killed.
  home_->Signal(SIGSTOP);
  remote_->Kill(SIGKILL);
  home_->Signal(SIGCONT);
  upload.join();
  ASSERT_TRUE(inMiddle) << "no transfer started";

  auto fail = home_->WaitLog("ev.filefail", 20s);
  ASSERT_TRUE(fail.has_value()) << "the receiver reports the broken transfer";
  EXPECT_EQ((*fail)["kind"], "error");
  EXPECT_TRUE((*fail)["text"].get<std::string>().starts_with("[FILE] Transfer of report.bin failed after "))
      << (*fail)["text"];
  EXPECT_TRUE(LogLines(home_->State(), "ev.file").empty());
  EXPECT_EQ(Slurp(recv_ / "report.bin"), earlier);
  EXPECT_EQ(Entries(recv_), std::set<std::string>{"report.bin"});

  // The killed sender's staged upload goes at its next start.
  EXPECT_EQ(Entries(remote_->Data() / "tmp").size(), 1u) << "the upload was staged";
  remote_->Start();
  ASSERT_TRUE(remote_->Up()) << remote_->Stderr();
  EXPECT_EQ(Entries(remote_->Data() / "tmp"), std::set<std::string>{});
}

// Mounts in a mount namespace of this test process alone (the program started from it shares
// it); undone when the test ends.
class PrivateMounts {
 public:
  PrivateMounts() {
    if (geteuid() != 0) return;
    if (unshare(CLONE_NEWNS) != 0) return;
    ok_ = mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }
  ~PrivateMounts() {
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
  }
  bool Ok() const { return ok_; }
  bool Tmpfs(const fs::path& at, const std::string& size) {
    fs::create_directories(at);
    if (mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0700").c_str()) != 0) return false;
    mounted_.push_back(at);
    return true;
  }
  bool ReadOnly(const fs::path& at) {
    return mount("tmpfs", at.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

 private:
  bool ok_ = false;
  std::vector<fs::path> mounted_;
};

// A host whose received-files folder is read-only, then full. Root ignores permission bits, so
// as root (as in CI) the folders are small file systems of their own; otherwise the read-only
// case uses permission bits and the full one is skipped.
TEST(FaultsDisk, ReadOnlyAndFullFolderFailCleanly) {
  TempDir tmp;
  PrivateMounts mounts;
  const fs::path ro = tmp.path() / "ro", full = tmp.path() / "full";
  bool haveMounts = mounts.Ok() && mounts.Tmpfs(ro, "1m") && mounts.Tmpfs(full, "1m");
  if (!haveMounts && geteuid() == 0) GTEST_SKIP() << "no private mounts and root ignores permission bits";
  fs::create_directories(ro / "in");
  std::ofstream(ro / "in" / "keep.txt") << "kept";
  if (haveMounts) {
    ASSERT_TRUE(mounts.ReadOnly(ro));
  } else {
    fs::permissions(ro / "in", fs::perms(0555));
  }

  FaultPeer peer;
  ASSERT_TRUE(peer.Up());
  {
    Instance home(tmp.path(), "home", Instance::HostSettings(ro / "in"));
    ASSERT_TRUE(home.Up() && home.WaitRunning()) << home.Stderr();
    json r = peer.Cmd({{"cmd", "file"}, {"addr", home.Addr()}, {"name", Base64("keep.txt")}, {"size", 5000}, {"seed", 1}});
    EXPECT_FALSE(r.value("ok", true)) << "no confirmation for a file that was not saved: " << r.dump();
    auto fail = home.WaitLog("ev.filefail", 10s);
    ASSERT_TRUE(fail.has_value());
    EXPECT_TRUE((*fail)["text"].get<std::string>().starts_with("[FILE] Create ")) << (*fail)["text"];
    EXPECT_TRUE(LogLines(home.State(), "ev.file").empty());
    EXPECT_EQ(Entries(ro / "in"), std::set<std::string>{"keep.txt"});
    EXPECT_EQ(Slurp(ro / "in" / "keep.txt"), "kept");
  }
  if (!haveMounts) {
    fs::permissions(ro / "in", fs::perms(0755));
    GTEST_SKIP() << "full disk needs a small file system of its own";
  }

  // A full disk: the earlier file of that name stays whole and no temporary file is left.
  fs::create_directories(full / "in");
  const std::string earlier = Pattern(300 * 1024, 2);
  std::ofstream(full / "in" / "big.bin", std::ios::binary) << earlier;
  Instance home(tmp.path(), "home2", Instance::HostSettings(full / "in"));
  ASSERT_TRUE(home.Up() && home.WaitRunning()) << home.Stderr();
  json r = peer.Cmd({{"cmd", "file"}, {"addr", home.Addr()}, {"name", Base64("big.bin")}, {"size", 3 << 20}, {"seed", 3}});
  EXPECT_FALSE(r.value("ok", true)) << r.dump();
  auto fail = home.WaitLog("ev.filefail", 10s);
  ASSERT_TRUE(fail.has_value());
  EXPECT_TRUE((*fail)["text"].get<std::string>().starts_with("[FILE] Transfer of big.bin failed after "))
      << (*fail)["text"];
  EXPECT_EQ(Entries(full / "in"), std::set<std::string>{"big.bin"});
  EXPECT_TRUE(Slurp(full / "in" / "big.bin") == earlier);

  // The space came back: a file that fits arrives.
  r = peer.Cmd({{"cmd", "file"}, {"addr", home.Addr()}, {"name", Base64("small.bin")}, {"size", 100000}, {"seed", 4}});
  EXPECT_EQ(r.value("reply", ""), "FILE_OK: saved small.bin (100000 bytes)") << r.dump();
  EXPECT_TRUE(Slurp(full / "in" / "small.bin") == Pattern(100000, 4));
}

// A raw TCP connection to the host that writes some bytes and then says nothing.
class RawStall {
 public:
  RawStall(asio::io_context& io, int port, const std::string& bytes) : s_(io) {
    s_.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
    if (!bytes.empty()) asio::write(s_, asio::buffer(bytes));
    s_.non_blocking(true);
  }
  // Whether the host has closed its side (reads whatever it sent until then).
  bool ClosedByHost() {
    char buf[4096];
    for (;;) {
      boost::system::error_code ec;
      size_t n = s_.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::would_block) return false;
      if (ec) return true;
      if (n == 0) return true;
    }
  }

 private:
  tcp::socket s_;
};

std::string msLine(const std::string& p) { return std::string(1, static_cast<char>(p.size() + 1)) + p + "\n"; }

TEST_F(Faults, StalledPeersAtEveryStageDoNotStopTheHost) {
  const pid_t pid = home_->Pid();
  // The remote's connection is up before the baseline is taken.
  ASSERT_EQ(remote_->Call("/api/send/message", {{"text", "before"}}).status, 200);
  const int baseline = OpenFds(pid);

  // Stalls below the streams: connected only, after the protocol header, in the Noise handshake.
  asio::io_context io;
  std::vector<std::unique_ptr<RawStall>> raw;
  const std::string header = msLine("/multistream/1.0.0");
  // A first handshake message announced as 32 bytes, of which 5 arrive.
  const std::string midNoise = header + msLine("/noise") + std::string("\x00\x20", 2) + "abcde";
  for (int i = 0; i < 10; ++i) {
    raw.push_back(std::make_unique<RawStall>(io, home_->P2pPort(), ""));
    raw.push_back(std::make_unique<RawStall>(io, home_->P2pPort(), header));
    raw.push_back(std::make_unique<RawStall>(io, home_->P2pPort(), midNoise));
  }
  const auto rawStart = std::chrono::steady_clock::now();

  // Stalls on streams: a message stream with nothing or half a line, a file stream after its
  // name line, and one in the middle of its data.
  FaultPeer peer;
  ASSERT_TRUE(peer.Up());
  std::string sizeField(8, '\0');
  sizeField[5] = 0x10;  // 1 MiB announced
  const std::vector<std::pair<std::string, std::string>> stalls = {
      {"msg", ""}, {"msg", "half a mess"}, {"file", "stalled-a.bin\n"},
      {"file", "stalled-b.bin\n" + sizeField + Pattern(512 * 1024, 5)}};
  for (const auto& [proto, prefix] : stalls) {
    json r = peer.Cmd({{"cmd", "hold"}, {"addr", home_->Addr()}, {"proto", proto}, {"count", 10}, {"prefix", Base64(prefix)}});
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
  }
  const auto streamStart = std::chrono::steady_clock::now();
  const int stalled = OpenFds(pid);

  // Others are served meanwhile, through a connection of their own.
  Reply msg = remote_->Call("/api/send/message", {{"text", "still there?"}});
  EXPECT_EQ(msg.status, 200) << msg.body;
  const std::string data = Pattern(2 << 20, 6);
  Reply file = remote_->SendFile("served.bin", data);
  EXPECT_EQ(file.status, 200) << file.body;
  EXPECT_TRUE(Slurp(recv_ / "served.bin") == data);
  EXPECT_EQ(home_->Get("/api/state").status, 200);

  // Connections that never finish their upgrade are cut within the upgrade limit (15 s).
  std::this_thread::sleep_until(rawStart + 17s);
  int rawClosed = 0;
  for (auto& r : raw) rawClosed += r->ClosedByHost();
  EXPECT_EQ(rawClosed, 30);

  // Streams that stay silent end after the idle limit of 60 s; a file cut off leaves nothing.
  std::this_thread::sleep_until(streamStart + 63s);
  json ended = peer.Cmd({{"cmd", "ended"}});
  EXPECT_EQ(ended.value("ended", -1), 40) << ended.dump();
  json state = home_->State();
  EXPECT_EQ(LogLines(state, "ev.filefail").size(), 20u);
  EXPECT_EQ(Entries(recv_), std::set<std::string>{"served.bin"});

  raw.clear();
  peer.Cmd({{"cmd", "release"}});
  ASSERT_EQ(remote_->Call("/api/send/message", {{"text", "after"}}).status, 200);
  int after = OpenFds(pid);
  for (int i = 0; i < 50 && after > baseline + 2; ++i) {
    std::this_thread::sleep_for(100ms);
    after = OpenFds(pid);
  }
  EXPECT_GT(stalled, baseline + 30) << "the stalls held descriptors";
  EXPECT_LE(after, baseline + 2) << "descriptors: " << baseline << " before, " << stalled << " stalled, " << after
                                 << " after";
  std::cout << "[ figures ] stalled connections: 30 raw, 1 js connection with 40 streams; fds " << baseline << " -> "
            << stalled << " -> " << after << "\n";
}

}  // namespace
