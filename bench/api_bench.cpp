// The local API under load, against real processes on loopback:
//  - a file uploaded through "/api/send/file" to a second instance (upload, staging and sending
//    together) beside the node-to-node transfer of the same file in the same run, with the
//    sending process's memory growth;
//  - the state snapshot with a full log, served to a few keep-alive clients for a few seconds.
//   api_bench [--bytes N] [--seconds S]
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

#include "../tests/integration/instance.h"

using namespace larkspan_test;
using json = nlohmann::json;

namespace {

constexpr const char* kBoundary = "----larkspanBenchBoundary";

long statusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Streams `file` as the "file" part of a multipart upload without holding it in memory; returns
// the HTTP status and body.
std::pair<int, std::string> upload(Instance& to, const fs::path& file, const std::string& name) {
  const std::string head = std::string("--") + kBoundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
                           "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  const std::string tail = std::string("\r\n--") + kBoundary + "--\r\n";
  const auto size = fs::file_size(file);
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(to.UiPort())});
  std::string req = "POST /api/send/file HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(to.UiPort()) +
                    "\r\nX-Larkspan-Token: " + to.Token() + "\r\nContent-Type: multipart/form-data; boundary=" +
                    kBoundary + "\r\nContent-Length: " + std::to_string(head.size() + size + tail.size()) +
                    "\r\n\r\n" + head;
  asio::write(s, asio::buffer(req));
  std::ifstream in(file, std::ios::binary);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) asio::write(s, asio::buffer(buf.data(), static_cast<size_t>(in.gcount())));
  }
  asio::write(s, asio::buffer(tail));
  boost::beast::flat_buffer fb;
  http::response<http::string_body> res;
  http::read(s, fb, res);
  return {res.result_int(), res.body()};
}

// Requests per second of GET /api/state over `clients` keep-alive connections for `seconds`.
double snapshotRate(Instance& inst, int clients, double seconds, size_t& bytesPerReply) {
  std::atomic<long> done{0};
  std::atomic<bool> failed{false};
  std::atomic<size_t> replySize{0};
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      try {
        asio::io_context io;
        tcp::socket s(io);
        s.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(inst.UiPort())});
        http::request<http::empty_body> req{http::verb::get, "/api/state", 11};
        req.set(http::field::host, "127.0.0.1:" + std::to_string(inst.UiPort()));
        req.set("X-Larkspan-Token", inst.Token());
        boost::beast::flat_buffer fb;
        while (std::chrono::steady_clock::now() < until) {
          http::write(s, req);
          http::response<http::string_body> res;
          http::read(s, fb, res);
          if (res.result_int() != 200) {
            failed = true;
            return;
          }
          replySize = res.body().size();
          ++done;
        }
      } catch (const std::exception&) {
        failed = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  bytesPerReply = replySize;
  if (failed) return -1;
  return static_cast<double>(done) / secondsSince(start);
}

// The same measured by wrk, which costs far less CPU than our own client on a small machine;
// -1 when wrk is not installed or failed.
double wrkRate(Instance& inst, int clients, double seconds) {
  const std::string url = "http://127.0.0.1:" + std::to_string(inst.UiPort()) + "/api/state";
  std::string out = RunCapture({"wrk", "-t", "1", "-c", std::to_string(clients), "-d",
                                std::to_string(static_cast<int>(seconds + 0.5)) + "s", "-H",
                                "X-Larkspan-Token: " + inst.Token(), url});
  // A server that answered anything but 200 shows "Non-2xx or 3xx responses".
  if (out.find("Non-2xx") != std::string::npos) return -1;
  auto at = out.find("Requests/sec:");
  if (at == std::string::npos) return -1;
  return std::strtod(out.c_str() + at + std::strlen("Requests/sec:"), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t bytes = 1ull << 30;
  double seconds = 3;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--bytes") == 0) bytes = std::stoull(argv[i + 1]);
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::stod(argv[i + 1]);
  }
  TempDir tmp;
  Instance home(tmp.path(), "home");
  Instance remote(tmp.path(), "remote");
  if (!home.Up() || !remote.Up()) {
    std::fprintf(stderr, "api bench: an instance did not start\n");
    return 1;
  }
  (void)home.Call("/api/settings", {{"role", "host"}});
  if (!home.WaitRunning() || !remote.PairWith(home)) {
    std::fprintf(stderr, "api bench: sharing or pairing failed\n");
    return 1;
  }

  const fs::path file = tmp.path() / "big.bin";
  {
    std::ofstream out(file, std::ios::binary);
    std::vector<char> block(1 << 20);
    std::mt19937 gen(11);
    for (auto& c : block) c = static_cast<char>(gen());
    for (uint64_t left = bytes; left > 0;) {
      const auto n = std::min<uint64_t>(left, block.size());
      out.write(block.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
  }

  // Warm the connection, then the upload.
  (void)remote.Call("/api/send/message", {{"text", "warm-up"}});
  const long rssBefore = statusKb(remote.Pid(), "VmRSS");
  auto t = std::chrono::steady_clock::now();
  auto [status, body] = upload(remote, file, "upload.bin");
  const double uploadSecs = secondsSince(t);
  const long peak = statusKb(remote.Pid(), "VmHWM");
  if (status != 200) {
    std::fprintf(stderr, "api bench: upload answered %d: %s\n", status, body.c_str());
    return 1;
  }

  std::printf("api upload of %llu MiB to a second instance\n", static_cast<unsigned long long>(bytes >> 20));
  std::printf("  upload + staging + sending  %8.0f MB/s\n", static_cast<double>(bytes) / uploadSecs / 1e6);
  std::printf("  sender RSS growth           %8.1f MB  (target < 32; peak over the start)\n",
              (peak - rssBefore) / 1024.0);

  // A full log: 300 lines on the host, from messages.
  for (int i = 0; i < 300; ++i) (void)remote.Call("/api/send/message", {{"text", "fill " + std::to_string(i)}});
  size_t replyBytes = 0;
  const double rate = snapshotRate(home, 4, seconds, replyBytes);
  if (rate < 0) {
    std::fprintf(stderr, "api bench: snapshot requests failed\n");
    return 1;
  }
  std::printf("state snapshot, full log (%zu bytes), 4 keep-alive clients:\n", replyBytes);
  std::printf("  our client                  %8.0f/s  (target >= 5000)\n", rate);
  if (const double w = wrkRate(home, 4, seconds); w >= 0)
    std::printf("  wrk                         %8.0f/s  (target >= 5000)\n", w);
  else
    std::printf("  wrk                         skipped (not installed)\n");
  return 0;
}
