// Sending to the selected (or given) paired device: a text message, or a file uploaded as a
// multipart form. The upload streams through a temporary file in the data folder's "tmp",
// never through memory, and the file is removed on every way out.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <openssl/rand.h>

#include "app/app.h"
#include "app/endpoints.h"
#include "app/json_body.h"
#include "app/multipart.h"
#include "app/pairing.h"
#include "app/user_err.h"
#include "node/node.h"
#include "node/safe_file_name.h"
#include "node/text.h"
#include "util/files.h"

namespace larkspan::app {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxIdPartBytes = 200;
constexpr size_t kUploadReadChunk = 256 * 1024;

std::string randomPart() {
  unsigned char b[8];
  if (RAND_bytes(b, sizeof b) != 1) return std::to_string(Clock::now().time_since_epoch().count());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s.push_back(kHex[c >> 4]);
    s.push_back(kHex[c & 15]);
  }
  return s;
}

// The staged upload: created only after the target is known, removed when this goes away.
class TempUpload {
 public:
  TempUpload() = default;
  TempUpload(const TempUpload&) = delete;
  TempUpload& operator=(const TempUpload&) = delete;
  ~TempUpload() { Remove(); }

  Status Create(const fs::path& dir) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      fs::path p = dir / ("upload-" + randomPart());
      // "x": fail rather than reuse a name that exists.
      std::FILE* f = std::fopen(p.string().c_str(), "wbx");
      if (f != nullptr) {
        file_ = f;
        path_ = p;
        std::error_code ec;
        fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write, ec);
        return {};
      }
      if (errno != EEXIST) return Fail("create upload file: " + std::string(std::strerror(errno)));
    }
    return Fail("create upload file: no free name");
  }
  Status Write(std::string_view data) {
    if (std::fwrite(data.data(), 1, data.size(), file_) != data.size())
      return Fail("write upload: " + std::string(std::strerror(errno)));
    size_ += static_cast<int64_t>(data.size());
    return {};
  }
  Status Finish() {
    int rc = std::fclose(file_);
    file_ = nullptr;
    if (rc != 0) return Fail("write upload: " + std::string(std::strerror(errno)));
    return {};
  }
  void Remove() {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove(path_, ec);
      path_.clear();
    }
  }
  const fs::path& Path() const { return path_; }
  int64_t Size() const { return size_; }

 private:
  std::FILE* file_ = nullptr;
  fs::path path_;
  int64_t size_ = 0;
};

// Follows the parts of the form: keeps the "id", and on the "file" part resolves the target and
// stages the data. Data is collected per input chunk and written by the handler off the network
// thread.
class UploadSink : public MultipartSink {
 public:
  UploadSink(App& app, fs::path tmpDir) : app_(app), tmpDir_(std::move(tmpDir)) {}

  Status OnPartBegin(const MultipartPartHeaders& h) override {
    part_ = Part::Other;
    if (fileDone_ || inFile()) return {};
    if (h.name == "id") {
      part_ = Part::Id;
      idBuf_.clear();
    } else if (h.name == "file") {
      part_ = Part::File;
      name_ = node::SafeFileName(h.filename);
      auto t = target(app_, id_);
      if (!t) return Fail(t.error());
      peer_ = *t;
      TRY(temp_.Create(tmpDir_));
      fileStarted_ = true;
    }
    return {};
  }
  Status OnPartData(std::string_view d) override {
    if (part_ == Part::Id) {
      if (idBuf_.size() < kMaxIdPartBytes) idBuf_.append(d.substr(0, kMaxIdPartBytes - idBuf_.size()));
    } else if (part_ == Part::File && !fileDone_) {
      pending_.append(d);
    }
    return {};
  }
  Status OnPartEnd() override {
    if (part_ == Part::Id) id_ = std::string(node::TrimSpace(idBuf_));
    if (part_ == Part::File) fileDone_ = true;
    part_ = Part::Other;
    return {};
  }

  bool inFile() const { return part_ == Part::File; }
  bool fileStarted() const { return fileStarted_; }
  bool fileDone() const { return fileDone_; }
  std::string takePending() { return std::exchange(pending_, std::string()); }
  TempUpload& temp() { return temp_; }
  const std::string& name() const { return name_; }
  const p2p::PeerInfo& peer() const { return peer_; }

 private:
  enum class Part { Other, Id, File };
  App& app_;
  fs::path tmpDir_;
  Part part_ = Part::Other;
  std::string idBuf_;
  std::string id_;
  std::string name_;
  p2p::PeerInfo peer_;
  TempUpload temp_;
  std::string pending_;
  bool fileStarted_ = false;
  bool fileDone_ = false;
};

// Sends the staged upload; holding the sink keeps the temporary file until the send has ended.
// Connecting is bounded by the node's connect time limit, the transfer by its own deadlines.
Task<Result<std::string>> sendStaged(std::shared_ptr<node::Node> node, std::shared_ptr<UploadSink> sink,
                                     std::string name) {
  p2p::PeerInfo peer = sink->peer();
  std::filesystem::path path = sink->temp().Path();
  co_return co_await node->SendFile(peer.id, peer.addrs, path, name);
}

}  // namespace

Task<ApiResult> handleSendMessage(App& app, Request& req, Response&) {
  auto body = co_await ReadJsonBody(req);
  if (!body) co_return Fail(body.error());
  auto id = body->Text("id");
  if (!id) co_return Fail(id.error());
  auto text = body->Text("text");
  if (!text) co_return Fail(text.error());
  auto to = target(app, id->value_or(""));
  if (!to) co_return Fail(to.error());
  auto reply = co_await app.node->SendMessage(to->id, to->addrs, text->value_or(""));
  if (!reply) co_return Fail(reply.error());
  json::OrderedJson o = json::OrderedJson::object();
  o["reply"] = *reply;
  co_return o;
}

void removeLeftoverUploads(const std::string& dataDir) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(fs::path(dataDir) / "tmp", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::error_code ignored;
    if (it->path().filename().string().starts_with("upload-") && it->is_regular_file(ignored))
      fs::remove(it->path(), ignored);
  }
}

Task<ApiResult> handleSendFile(App& app, Request& req, Response&) {
  if (req.head.method() != http::verb::post) co_return Fail(userErr("err.nofile", "POST required"));
  auto boundary = MultipartParser::BoundaryFromContentType(req.Header(http::field::content_type));
  if (!boundary) co_return Fail(boundary.error());
  fs::path tmpDir = fs::path(app.dataDir) / "tmp";
  (void)files::MakePrivateDirs(tmpDir);

  MultipartParser parser(*boundary);
  auto sink = std::make_shared<UploadSink>(app, tmpDir);
  std::vector<char> buf(kUploadReadChunk);
  bool bodyEnded = false;
  while (!sink->fileDone()) {
    auto n = co_await req.body->ReadSome(buf);
    if (!n) co_return Fail(n.error());
    if (*n == 0) {
      bodyEnded = true;
      break;
    }
    if (auto fed = parser.Feed(std::string_view(buf.data(), *n), *sink); !fed) co_return Fail(fed.error());
    std::string data = sink->takePending();
    // At most one read chunk: a short write into the page cache.
    if (!data.empty()) {
      auto wrote = sink->temp().Write(data);
      if (!wrote) co_return Fail(wrote.error());
    }
    if (parser.Done()) break;
  }
  if (!sink->fileStarted()) {
    if (bodyEnded && !parser.Done()) co_return Fail(parser.Finish().error());
    co_return Fail(userErr("err.nofile", "no file"));
  }
  if (!sink->fileDone()) co_return Fail(Error::New("multipart: upload ended before the file was complete"));
  if (auto closed = sink->temp().Finish(); !closed) co_return Fail(closed.error());

  // The send runs in a task of its own: once the upload is complete, a browser that goes away no
  // longer stops it. The task holds the staged file until the send has finished.
  int64_t size = sink->temp().Size();
  std::string name = sink->name();
  auto send = sendStaged(app.node, sink, name);
  auto reply = co_await asio::co_spawn(app.io.get_executor(), std::move(send),
                                       asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  if (!reply) co_return Fail(reply.error());
  json::OrderedJson o = json::OrderedJson::object();
  o["reply"] = *reply;
  o["name"] = name;
  o["size"] = size;
  co_return o;
}

}  // namespace larkspan::app
