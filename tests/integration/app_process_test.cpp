// The real program, started as a process: start-up files, the HTTP frame over loopback, the
// command line's exit codes and the shutdown on an interrupt.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <regex>

#include "process_harness.h"

namespace {

using namespace larkspan_test;

// Forwards to Request with an empty body and content type; host is passed through so HostCheck can
// set its own Host header, and "" leaves that choice to Request.
Reply get(int port, const std::string& target, std::vector<std::pair<std::string, std::string>> headers,
          std::string host = "", http::verb method = http::verb::get) {
  return Request(port, method, target, std::move(headers), "", "", std::move(host));
}

// Sends raw bytes and reads until the server closes; "" when nothing came back.
std::string raw(int port, const std::string& bytes) {
  // Errors from write and read go into ec instead of throwing, so a reset or early close still
  // returns whatever bytes arrived, possibly none; a refused connect still throws.
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
  boost::system::error_code ec;
  asio::write(s, asio::buffer(bytes), ec);
  std::string out;
  // Reads until the server closes the connection (end of stream) or an error, collecting every
  // byte in out.
  asio::read(s, asio::dynamic_buffer(out), ec);
  return out;
}

// Each test starts a fresh process on its own temporary data folder; "-ui-port 0" lets the system
// choose the port, which is then read back from the record.
class Running : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = tmp_.path() / "data";
    // The Finnish-Swedish locale in LANG is what makes the default "lang" setting come out as "sv"
    // in WritesRecordAndSettingsWithDefaults.
    proc_ = std::make_unique<Proc>(
        std::vector<std::string>{"-no-browser", "-no-tray", "-register=false", "-data", data_.string(), "-ui-port", "0"},
        tmp_.path(), std::vector<std::string>{"LANG=sv_FI.UTF-8"});
    rec_ = WaitForRecord(data_);
    // A port of 0 means no usable record appeared; the process's stderr is printed to show why.
    ASSERT_NE(rec_.port, 0) << proc_->Stderr();
  }
  void TearDown() override {
    // Tests that already waited for the process reset proc_, so no signal goes to a finished
    // process.
    if (proc_) {
      proc_->Signal(SIGINT);
      proc_->Wait();
    }
  }
  TempDir tmp_;
  fs::path data_;
  std::unique_ptr<Proc> proc_;
  Record rec_;
};

TEST_F(Running, WritesRecordAndSettingsWithDefaults) {
  // The match is on the raw text, so key order and a 32-character lowercase hex token are both
  // required.
  EXPECT_TRUE(std::regex_match(rec_.raw, std::regex(R"(\{"port":[0-9]+,"token":"[0-9a-f]{32}","pid":[0-9]+\})")))
      << rec_.raw;
  // Masking with perms::all drops any bits outside the permission set, so the record must be
  // exactly 0600 and the folder exactly 0700.
  EXPECT_EQ(fs::status(data_ / "ui.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(data_).permissions() & fs::perms::all, fs::perms::owner_all);
  auto s = nlohmann::json::parse(Slurp(data_ / "settings.json"));
  EXPECT_EQ(s["lang"], "sv");
  EXPECT_EQ(s["recvDir"], (data_ / "received_files").string());
  EXPECT_EQ(fs::status(data_ / "settings.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Running, HostCheck) {
  std::string port = std::to_string(rec_.port);
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1:" + port, 200}, {"localhost:" + port, 200}, {"127.0.0.1", 403},    {"localhost", 403},
      {"127.0.0.1:1", 403},       {"LOCALHOST:" + port, 403}, {"[::1]:" + port, 403}, {"example.com:" + port, 403},
  };
  for (const auto& c : cases) {
    Reply r = get(rec_.port, "/api/ping", {{"X-Larkspan-Token", rec_.token}}, c.host);
    EXPECT_EQ(r.status, c.status) << c.host;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "forbidden host\n") << c.host;
    }
  }
}

TEST_F(Running, TokenPingI18nAndPages) {
  Reply ok = get(rec_.port, "/api/ping", {{"X-Larkspan-Token", rec_.token}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"ok\":\"1\"}\n");
  EXPECT_EQ(ok.headers["X-Frame-Options"], "DENY");
  EXPECT_EQ(get(rec_.port, "/api/ping", {}).status, 403);
  // The token may also come as the "t" query parameter, but a wrong header wins over a right query
  // and gives 403.
  EXPECT_EQ(get(rec_.port, "/api/ping?t=" + rec_.token, {}).status, 200);
  EXPECT_EQ(get(rec_.port, "/api/ping?t=" + rec_.token, {{"X-Larkspan-Token", "wrong"}}).status, 403);

  Reply fi = get(rec_.port, "/api/i18n?lang=fi", {{"X-Larkspan-Token", rec_.token}});
  EXPECT_EQ(fi.status, 200);
  EXPECT_EQ(fi.body, Slurp(fs::path(LARKSPAN_SOURCE_LOCALES) / "fi.json"));

  // The page needs no token and carries it in its body.
  Reply page = get(rec_.port, "/", {});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find(rec_.token), std::string::npos);
  Reply missing = get(rec_.port, "/nope", {});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
}

TEST_F(Running, MalformedAndOversizedRequestsGet4xx) {
  EXPECT_TRUE(raw(rec_.port, "GARBAGE\r\n\r\n").starts_with("HTTP/1.1 400")) << "garbage";
  EXPECT_TRUE(raw(rec_.port, "GET /x%zz HTTP/1.1\r\nHost: a\r\n\r\n").starts_with("HTTP/1.1 400")) << "bad escape";
  EXPECT_TRUE(raw(rec_.port, "GET / HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 400")) << "no host";
  // 2 << 20 is 2,097,152 bytes, a single header value of 2 MiB.
  std::string big = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(rec_.port) + "\r\nX-Big: " +
                    std::string(2 << 20, 'a') + "\r\n\r\n";
  // The server stops reading and answers 431; the client may see only the close.
  std::string bigReply = raw(rec_.port, big);
  EXPECT_TRUE(bigReply.empty() || bigReply.starts_with("HTTP/1.1 431")) << bigReply.substr(0, 40);
  // Still serving.
  EXPECT_EQ(get(rec_.port, "/api/ping", {{"X-Larkspan-Token", rec_.token}}).status, 200);
}

// 64 connections open and send nothing; a normal request must still be answered within 8 s.
TEST_F(Running, UnfinishedHeaderIsDroppedAndIdleConnectionsDoNotBlock) {
  asio::io_context io;
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 64; ++i) {
    idle.emplace_back(io);
    idle.back().connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(rec_.port)});
  }
  tcp::socket slow(io);
  slow.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(rec_.port)});
  // The header block lacks its closing blank line, so the server keeps waiting for the rest.
  asio::write(slow, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")));
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(get(rec_.port, "/", {}).status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  char c;
  boost::system::error_code ec;
  slow.read_some(asio::buffer(&c, 1), ec);  // blocks until the server drops us
  auto waited = std::chrono::steady_clock::now() - started;
  // An error (close or reset) rather than a byte means the server dropped the unfinished request
  // without answering.
  EXPECT_TRUE(ec) << "the server answered an unfinished header";
  // Measured from just after the partial write, so the drop must come between 9 s and 20 s after
  // it.
  EXPECT_GE(waited, 9s);
  EXPECT_LT(waited, 20s);
}

TEST_F(Running, InterruptEndsWithCodeZeroAndRemovesRecord) {
  proc_->Signal(SIGINT);
  EXPECT_EQ(proc_->Wait(), 0);
  // Resetting proc_ stops TearDown from signalling a process that has already ended.
  proc_.reset();
  EXPECT_FALSE(fs::exists(data_ / "ui.json"));
}

TEST_F(Running, RecordOfAnotherInstanceIsLeftInPlace) {
  // Overwrites the record with another instance's token; on shutdown the instance must see it is
  // not its own and leave it.
  std::ofstream(data_ / "ui.json") << R"({"port":1,"token":"someoneelse","pid":1})";
  proc_->Signal(SIGTERM);
  EXPECT_EQ(proc_->Wait(), 0);
  proc_.reset();
  EXPECT_EQ(Slurp(data_ / "ui.json"), R"({"port":1,"token":"someoneelse","pid":1})");
}

TEST_F(Running, QuitEndpointAnswersThenQuits) {
  Reply r = get(rec_.port, "/api/quit", {{"X-Larkspan-Token", rec_.token}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":\"1\"}\n");
  // The reply comes first, then the process ends by itself with code 0.
  EXPECT_EQ(proc_->Wait(), 0);
  proc_.reset();
  EXPECT_FALSE(fs::exists(data_ / "ui.json"));
}

TEST(CommandLineProcess, ExitCodes) {
  TempDir tmp;
  // An unknown flag exits with 2 and prints the usage text; -h exits with 0.
  Proc bad({"-nope"}, tmp.path());
  EXPECT_EQ(bad.Wait(), 2);
  EXPECT_NE(bad.Stderr().find("flag provided but not defined: -nope"), std::string::npos);
  EXPECT_NE(bad.Stderr().find("Usage of larkspan:"), std::string::npos);
  Proc help({"-h"}, tmp.path());
  EXPECT_EQ(help.Wait(), 0);
  EXPECT_NE(help.Stderr().find("-ui-port int"), std::string::npos);
  // Port 70000 is beyond 65535, so start-up fails with exit code 1.
  Proc badPort({"-no-browser", "-no-tray", "-register=false", "-data", (tmp.path() / "d").string(), "-ui-port", "70000"},
               tmp.path());
  EXPECT_EQ(badPort.Wait(), 1);
  EXPECT_NE(badPort.Stderr().find("Local UI port: "), std::string::npos);
}

TEST(CommandLineProcess, DefaultDataFolderIsLarkspanInTheWorkingFolder) {
  TempDir tmp;
  // Without -data, the data folder is "Larkspan" inside the working folder given to Proc.
  Proc p({"-no-browser", "-no-tray", "-register=false"}, tmp.path());
  Record rec = WaitForRecord(tmp.path() / "Larkspan");
  ASSERT_NE(rec.port, 0) << p.Stderr();
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_TRUE(fs::exists(tmp.path() / "Larkspan" / "settings.json"));
}

}  // namespace
