// The file protocol: a name line, an 8-byte big-endian size and the data to the host, one
// confirmation line back. The host receives into a temporary file beside the target and renames
// it over the target only when every byte arrived, so a failed transfer never destroys a file the
// user already had and two transfers of one name cannot mix their bytes.
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "node/line_reader.h"
#include "node/node.h"
#include "node/safe_file_name.h"
#include "node/text.h"
#include "node/uncancellable.h"
#include "util/files.h"

namespace larkspan::node {

namespace fs = std::filesystem;

namespace {

// Data moves in chunks of this size on both sides: large enough to keep disk writes few, small
// enough that one write does not hold the network thread for long.
constexpr size_t kChunkBytes = 256 * 1024;
// The reply is the host's "FILE_OK: saved <name> (<n> bytes)" line. A name of at most
// kMaxFileNameBytes plus 1024 bytes leaves ample room for it.
constexpr size_t kMaxReplyBytes = kMaxFileNameBytes + 1024;

// Most significant byte first. For example, 300 (0x12C) becomes 00 00 00 00 00 00 01 2C.
std::array<uint8_t, 8> encodeSize(int64_t n) {
  std::array<uint8_t, 8> b{};
  auto u = static_cast<uint64_t>(n);
  for (int i = 7; i >= 0; --i, u >>= 8) b[static_cast<size_t>(i)] = static_cast<uint8_t>(u & 0xFF);
  return b;
}

// Inverse of encodeSize. A first byte of 0x80 or more gives a negative value, which handleFile
// rejects.
int64_t decodeSize(const std::array<uint8_t, 8>& b) {
  uint64_t u = 0;
  for (uint8_t x : b) u = (u << 8) | x;
  return static_cast<int64_t>(u);
}

constexpr std::string_view kTempPrefix = ".larkspan-";
constexpr std::string_view kTempSuffix = ".part";
constexpr size_t kTempRandomChars = 16;

// ".larkspan-", then 16 lowercase hex digits taken from the low 16 bits of four random_device
// draws, then ".part": 31 characters in all.
std::string tempName() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string out(kTempPrefix);
  for (int i = 0; i < 4; ++i) {
    uint32_t r = rd();
    for (int j = 0; j < 4; ++j, r >>= 4) out += kHex[r & 15];
  }
  return out + std::string(kTempSuffix);
}

// Only names tempName makes: nothing of the user's is ever touched.
bool isTempName(std::string_view n) {
  // 10 + 16 + 5 = 31 characters; any other length cannot be a temp name.
  if (n.size() != kTempPrefix.size() + kTempRandomChars + kTempSuffix.size()) return false;
  if (!n.starts_with(kTempPrefix) || !n.ends_with(kTempSuffix)) return false;
  for (char c : n.substr(kTempPrefix.size(), kTempRandomChars))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Creates a new file that must not exist yet.
std::FILE* createExclusive(const fs::path& p) {
#ifdef _WIN32
  // The "x" flag makes the open fail when the path already exists, so a clash of random names
  // never reuses another transfer's file.
  return ::_wfopen(p.c_str(), L"wbx");
#else
  return std::fopen(p.c_str(), "wbx");
#endif
}

// Reads errno, so it must be called right after the failing C call, before anything else can
// change errno.
Error osError(std::string_view what) { return Error::New(std::string(what) + ": " + std::strerror(errno)); }

}  // namespace

void Node::removeLeftoverParts() const {
  // Without a RecvDir callback there is no directory to clean.
  if (!opt_.RecvDir) return;
  const fs::path dir(opt_.RecvDir());
  std::error_code ec;
  // An iteration error ends the scan silently. Only regular files whose names isTempName accepts
  // are removed.
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    if (isTempName(it->path().filename().string()) && it->is_regular_file(ignored)) fs::remove(it->path(), ignored);
  }
}

Task<Result<std::string>> Node::SendFile(p2p::PeerId peer, std::vector<p2p::Multiaddr> addrs, fs::path file,
                                         std::string name, ProgressCallback progress) {
  // An open failure is reported as ev.sendfilefail and returned; nothing is dialled.
  auto source = DiskFileSource::Open(file);
  if (!source) {
    EventVars vars{{"peer", peer.ToString()}, {"file", SafeFileName(name)}};
    emit("error", "ev.sendfilefail", std::move(vars), "[SEND] file: %v", source.error());
    co_return Fail(source.error());
  }
  // The size is fixed here. If the file shrinks later, Read returns 0 before size bytes are sent,
  // and fileTransfer fails with EOF.
  const int64_t size = (*source)->Size();
  std::shared_ptr<FileSource> src = std::move(*source);
  auto send = SendFile(std::move(peer), std::move(addrs), size, std::move(name), std::move(src), std::move(progress));
  co_return co_await std::move(send);
}

Task<Result<std::string>> Node::SendFile(p2p::PeerId peer, std::vector<p2p::Multiaddr> addrs, int64_t size,
                                         std::string name, std::shared_ptr<FileSource> source,
                                         ProgressCallback progress) {
  std::string safe = SafeFileName(name);
  const EventVars failVars{{"peer", peer.ToString()}, {"file", safe}};
  // The length checked is that of the sanitized name, the one that goes on the wire. The host
  // reads the name line with a limit of kMaxFileNameBytes + 1.
  if (safe.size() > kMaxFileNameBytes) {
    Error err = Error::Wrapping(kErrFileNameTooLong,
                                Format("%w: %d bytes, at most %d", kErrFileNameTooLong, safe.size(), kMaxFileNameBytes));
    emit("error", "ev.sendfilefail", failVars, "[SEND] file: %v", err);
    co_return Fail(err);
  }
  // Arguments of co_await are kept in named locals: g++ 12 mishandles some temporaries there.
  std::string protocol(kFileProtocol);
  // A stream that fails to open is reported and returned before any byte is sent.
  auto stream = co_await open(peer, std::move(addrs), std::move(protocol));
  if (!stream) {
    emit("error", "ev.sendfilefail", failVars, "[SEND] file: %v", stream.error());
    co_return Fail(stream.error());
  }
  auto transfer =
      fileTransfer(std::move(*stream), std::move(peer), size, std::move(safe), std::move(source), std::move(progress));
  // The transfer runs through runUncancellable on ex_ once the stream is open.
  co_return co_await runUncancellable(ex_, std::move(transfer));
}

Task<Result<std::string>> Node::fileTransfer(std::shared_ptr<p2p::Stream> s, p2p::PeerId peer, int64_t size,
                                             std::string name, std::shared_ptr<FileSource> source,
                                             ProgressCallback progress) {
  const EventVars failVars{{"peer", peer.ToString()}, {"file", name}};
  // The destructor closes the stream on every co_return of this coroutine, success or failure.
  struct Closer {
    std::shared_ptr<p2p::Stream> s;
    ~Closer() { s->Close(); }
  } closer{s};

  // A failed name write surfaces with the size or the data.
  const std::string nameLine = name + "\n";
  (void)co_await s->Write(p2p::AsBytes(nameLine));
  const auto sizeBytes = encodeSize(size);
  // A failed name write leaves the stream broken, so this write or a later one reports it.
  if (auto w = co_await s->Write(sizeBytes); !w) co_return Fail(Error::Wrap(w.error(), "send size"));

  std::vector<uint8_t> buf(kChunkBytes);
  int64_t sent = 0;
  while (sent < size) {
    // The last chunk is shorter. For example, 600 KiB goes as 256, 256 and 88 KiB.
    const size_t want = static_cast<size_t>(std::min<int64_t>(size - sent, static_cast<int64_t>(buf.size())));
    auto n = co_await source->Read(std::span<uint8_t>(buf.data(), want));
    Status st;
    // A source error fails the transfer, and so does a zero-byte read before size is reached
    // (reported as kErrEOF), and so does a failed write.
    if (!n) st = Fail(n.error());
    else if (*n == 0) st = Fail(p2p::kErrEOF);
    else st = co_await s->Write(std::span<const uint8_t>(buf.data(), *n));
    if (!st) {
      emit("error", "ev.sendfilefail", failVars, "[SEND] file %s: failed after %d bytes: %v", name, sent, st.error());
      co_return Fail(Error::Wrap(st.error(), "send file data"));
    }
    // Reached only when the write succeeded, so *n holds the bytes just sent.
    sent += static_cast<int64_t>(*n);
    if (progress) progress(sent);
  }

  // Bounds the wait for the host's confirmation by FileReplyTimeout.
  s->SetReadDeadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(opt_.FileReplyTimeout));
  LineReader reader(s);
  auto line = co_await reader.ReadLine(kMaxReplyBytes);
  std::string reply(TrimSpace(line.data));
  // A reply that ends without its line feed still counts as success, as long as some text arrived
  // and the line was not too long. For example, "FILE_OK: saved a (1 bytes)" followed by a close
  // succeeds.
  if (line.err && (reply.empty() || line.err->Is(kErrLineTooLong))) {
    emit("error", "ev.sendfilefail", failVars, "[SEND] file: read reply: %v", *line.err);
    co_return Fail(Error::Wrap(*line.err, "read reply"));
  }
  // The success event carries the host's trimmed reply text.
  emit("send", "ev.sendfile", EventVars{{"peer", peer.ToString()}, {"id", shortId(peer)}, {"file", name}, {"size", humanSize(size)}},
       "[SEND] file %s (%d bytes) -> %s: %s", name, size, peer.ToString(), reply);
  co_return reply;
}

// Host side: reads the name line and the size, streams the data into a temp file, and renames it
// over the target. Every failure emits ev.filefail and ends without a reply.
Task<> Node::handleFile(std::shared_ptr<p2p::Stream> s) {
  struct Closer {
    std::shared_ptr<p2p::Stream> s;
    ~Closer() { s->Close(); }
  } closer{s};
  const auto idle = std::chrono::duration_cast<Clock::duration>(opt_.StreamIdleTimeout);
  LineReader reader(s, idle);

  // One byte of slack for a carriage return before the line feed.
  auto line = co_await reader.ReadLine(kMaxFileNameBytes + 1);
  if (line.err) {
    emit("error", "ev.filefail", std::nullopt, "[FILE] Read filename error: %v", *line.err);
    co_return;
  }
  // The name the sender chose goes through SafeFileName before it is joined to dir.
  const std::string name = SafeFileName(line.data);

  std::array<uint8_t, 8> sizeBytes{};
  if (auto r = co_await reader.ReadFull(sizeBytes); !r) {
    emit("error", "ev.filefail", std::nullopt, "[FILE] Read size error: %v", r.error());
    co_return;
  }
  const int64_t size = decodeSize(sizeBytes);
  // Reached when the size's first byte is 0x80 or more.
  if (size < 0) {
    emit("error", "ev.filefail", std::nullopt, "[FILE] Read size error: %v", Format("negative size %d", size));
    co_return;
  }

  // Without RecvDir, dir is empty and target is the bare name.
  const fs::path dir = opt_.RecvDir ? fs::path(opt_.RecvDir()) : fs::path();
  if (auto made = files::MakePrivateDirs(dir); !made) {
    emit("error", "ev.filefail", std::nullopt, "[FILE] %v", made.error());
    co_return;
  }
  const fs::path target = dir / name;
  std::error_code ec;
  // Refusing a directory here fails before any data is read, rather than at the rename after the
  // whole transfer.
  if (fs::is_directory(target, ec)) {
    emit("error", "ev.filefail", std::nullopt, "[FILE] Create %s: %v", target.string(), "is a directory");
    co_return;
  }
  // The temp file sits in the same directory as the target, so the final rename stays on one
  // filesystem.
  const fs::path temp = dir / tempName();
  std::FILE* f = createExclusive(temp);
  if (f == nullptr) {
    emit("error", "ev.filefail", std::nullopt, "[FILE] Create %s: %v", target.string(), osError("open " + temp.string()));
    co_return;
  }
  // Unbuffered: each fwrite already passes a whole chunk, so a stdio buffer would only add a copy.
  std::setvbuf(f, nullptr, _IONBF, 0);

  std::vector<uint8_t> buf(kChunkBytes);
  int64_t written = 0;
  // Holds the first error. Later steps check it and do not overwrite it.
  std::optional<Error> failure;
  while (written < size && !failure) {
    // Fill one chunk from the network, then write it in one go.
    const size_t want = static_cast<size_t>(std::min<int64_t>(size - written, static_cast<int64_t>(buf.size())));
    size_t have = 0;
    // ReadSome may return fewer bytes than asked, so this loop fills the chunk. On an error, the
    // bytes already read stay in buf and are written below, so written counts them in the failure
    // report.
    while (have < want) {
      auto n = co_await reader.ReadSome(std::span<uint8_t>(buf.data() + have, want - have));
      if (!n) {
        failure = n.error();
        break;
      }
      have += *n;
    }
    // A chunk of zero bytes (an immediate read error) skips the write.
    if (have > 0 && std::fwrite(buf.data(), 1, have, f) != have) {
      failure = osError("write " + temp.string());
      break;
    }
    written += static_cast<int64_t>(have);
  }
  // fclose runs on every path. Its error counts only when nothing failed earlier.
  if (std::fclose(f) != 0 && !failure) failure = osError("close " + temp.string());
  if (!failure) {
    // Only a complete transfer reaches this point, so an existing file of that name is replaced
    // only by a whole new one.
    fs::rename(temp, target, ec);
    if (ec) failure = Error::New("rename to " + target.string() + ": " + ec.message());
  }
  if (failure) {
    // The temp file goes on any failure, a failed rename included.
    fs::remove(temp, ec);
    emit("error", "ev.filefail", std::nullopt, "[FILE] Transfer of %s failed after %d bytes: %v", name, written,
         *failure);
    co_return;
  }

  emit("file", "ev.file", EventVars{{"name", name}, {"size", humanSize(written)}}, "[FILE] Saved %s (%d bytes) from %s",
       name, written, s->RemotePeer().ToString());
  // Bounds the confirmation write. Its result is ignored because the file is already saved.
  s->SetWriteDeadline(Clock::now() + idle);
  // For example, "FILE_OK: saved a.txt (12 bytes)\n", which the sender trims and reports.
  const std::string confirmation = Format("FILE_OK: saved %s (%d bytes)\n", name, written);
  (void)co_await s->Write(p2p::AsBytes(confirmation));
}

}  // namespace larkspan::node
