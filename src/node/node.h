#pragma once
// The program's one peer-to-peer endpoint: the identity key, the serving host that runs while
// sharing is on, the lazily made client host used for sending otherwise, and the two stream
// protocols ("/larkspan/msg/0.2.0", "/larkspan/file/0.2.0").
//
// Threading: the node's hosts belong to the io_context of the executor given to New; its
// coroutines run there. `mu_` guards the two host pointers and is never held across a co_await.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "node/dialer.h"
#include "node/event.h"
#include "node/file_source.h"
#include "p2p/host/host.h"
#include "util/format.h"
#include "util/recent_value.h"

namespace larkspan::node {

inline constexpr std::string_view kMsgProtocol = "/larkspan/msg/0.2.0";
inline constexpr std::string_view kFileProtocol = "/larkspan/file/0.2.0";

inline constexpr int kDefaultPort = 4001;
inline constexpr std::chrono::nanoseconds kConnectTimeout = std::chrono::seconds(30);
// One deadline for writing a message and reading its confirmation.
inline constexpr std::chrono::nanoseconds kMessageTimeout = std::chrono::seconds(60);
// How long a sender waits for a file's confirmation after the last data byte.
inline constexpr std::chrono::nanoseconds kFileReplyTimeout = std::chrono::seconds(120);
// An incoming stream whose peer sends nothing for this long is closed.
inline constexpr std::chrono::nanoseconds kStreamIdleTimeout = std::chrono::seconds(60);
// Longest message text (bytes, after trimming); longer ones are refused on both sides.
inline constexpr size_t kMaxMessageBytes = 64 * 1024;
// Longest file name line (bytes before the line feed) a host accepts.
inline constexpr size_t kMaxFileNameBytes = 4 * 1024;

// The sender refuses a text longer than kMaxMessageBytes.
inline const Error kErrMessageTooLong = Error::New("message too long");
// The sender refuses a safe file name longer than kMaxFileNameBytes.
inline const Error kErrFileNameTooLong = Error::New("file name too long");

// A host configuration option of the networking stack, applied to both hosts after the node's
// own settings and before the stack's defaults.
using HostOption = std::function<void(p2p::HostConfig&)>;

// Construction options. New fills in the defaults; a default replaces only a zero or absent
// value, so a negative port or time limit is used as given.
struct Options {
  std::filesystem::path KeyFile;              // the identity key file ("larkspan.key")
  int Port = 0;                               // serving host's TCP and UDP port; 0 becomes 4001
  std::function<std::string()> RecvDir;       // asked for the received-files folder for every file
  std::vector<HostOption> ExtraOptions;       // none by default
  std::shared_ptr<node::Dialer> Dialer;       // a DirectDialer by default
  EventCallback OnEvent;                      // does nothing by default
  std::chrono::nanoseconds ConnectTimeout{0};  // connecting and opening one stream; 0 becomes 30 s
  // Protocol time limits; 0 gives the constants above. Tests shorten them.
  std::chrono::nanoseconds MessageTimeout{0};
  std::chrono::nanoseconds FileReplyTimeout{0};
  std::chrono::nanoseconds StreamIdleTimeout{0};
};

// Reports how many data bytes of a file have been sent so far.
using ProgressCallback = std::function<void(int64_t sent)>;

class Node : public std::enable_shared_from_this<Node> {
 public:
  // Fills in the defaults and loads or creates the identity key ("identity key: %w" on failure).
  // Starts no host.
  static Result<std::shared_ptr<Node>> New(asio::any_io_executor ex, Options opt);

  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node();

  // Starts sharing: closes a client host, creates the serving host on the four listen addresses
  // of Port, registers the two protocols and reports "ev.hoststart". Does nothing while sharing.
  // Fails with "start host on port %d: %w" when no listen address can be bound.
  Status StartHost();
  // Stops sharing (closing the serving host ends its connections) and reports "ev.hoststop";
  // nothing when not sharing.
  void StopHost();
  // StopHost, then closes the client host. Not final: a later send makes a new client host.
  void Close();
  bool Running() const;
  p2p::PeerId PeerID() const;
  int Port() const;
  const Options& options() const { return opt_; }

  // The serving host's addresses for pairing, ranked, without "/p2p/"; absent while not sharing.
  std::optional<std::vector<std::string>> ShareAddrs() const;
  // The serving host while sharing, else null (tests dial its loopback address).
  std::shared_ptr<p2p::Host> ServingHost() const;

  // Sends one message and returns the host's trimmed confirmation. Errors: kErrEmptyMessage,
  // kErrMessageTooLong, the error of opening the stream (kErrConnectFailed, kErrSelfSend or the
  // stack's), or "read reply: %w". Caller cancellation ends connecting and opening only; once the
  // stream is open the exchange runs to its end or its deadline (MessageTimeout).
  Task<Result<std::string>> SendMessage(p2p::PeerId peer, std::vector<p2p::Multiaddr> addrs, std::string text);

  // Sends `size` bytes from `source` under SafeFileName(name) and returns the host's trimmed
  // confirmation. Errors: the error of opening the stream, "send size: %w", "send file data: %w"
  // (also when the source yields fewer than size bytes) or "read reply: %w". Cancellation as for
  // SendMessage; the confirmation is awaited for at most FileReplyTimeout after the data.
  Task<Result<std::string>> SendFile(p2p::PeerId peer, std::vector<p2p::Multiaddr> addrs, int64_t size,
                                     std::string name, std::shared_ptr<FileSource> source,
                                     ProgressCallback progress = {});
  // The same for a file on disk (its current size).
  Task<Result<std::string>> SendFile(p2p::PeerId peer, std::vector<p2p::Multiaddr> addrs,
                                     std::filesystem::path file, std::string name, ProgressCallback progress = {});

 private:
  Node(asio::any_io_executor ex, Options opt, p2p::PrivateKey priv);

  template <class... Args>
  void emit(std::string_view kind, std::string_view key, std::optional<EventVars> vars, std::string_view format,
            const Args&... args) const {
    opt_.OnEvent(Event{std::string(kind), std::string(key), std::move(vars), Format(format, args...)});
  }

  p2p::HostConfig hostConfig(std::vector<p2p::Multiaddr> listen) const;
  Result<std::shared_ptr<p2p::Host>> dialHost();
  Task<Result<std::shared_ptr<p2p::Stream>>> open(p2p::PeerId peer, std::vector<p2p::Multiaddr> addrs,
                                                  std::string protocol);

  Task<Result<std::string>> messageExchange(std::shared_ptr<p2p::Stream> s, p2p::PeerId peer, std::string text);
  Task<Result<std::string>> fileTransfer(std::shared_ptr<p2p::Stream> s, p2p::PeerId peer, int64_t size,
                                         std::string name, std::shared_ptr<FileSource> source,
                                         ProgressCallback progress);
  static Task<> runHandler(std::weak_ptr<Node> weak, std::shared_ptr<p2p::Stream> s,
                           Task<> (Node::*handler)(std::shared_ptr<p2p::Stream>));
  Task<> handleMsg(std::shared_ptr<p2p::Stream> s);
  Task<> handleFile(std::shared_ptr<p2p::Stream> s);
  // Deletes temporary files that a transfer cut off by a crash left in the received-files folder.
  void removeLeftoverParts() const;

  asio::any_io_executor ex_;
  const Options opt_;
  const p2p::PrivateKey priv_;
  const p2p::PeerId id_;
  mutable std::mutex mu_;
  // The virtual adapters' addresses, asked of the system at most once a second.
  mutable RecentValue<std::set<std::string>> virtualIPs_{std::chrono::seconds(1)};
  std::shared_ptr<p2p::Host> srv_;
  std::shared_ptr<p2p::Host> cli_;
};

// The short form of a peer ID's text: the text itself up to 10 characters, else "…" and its last 8.
std::string shortId(const p2p::PeerId& id);
// The event variables of a peer: "peer" (full text) and "id" (short form).
EventVars idVars(const p2p::PeerId& id);

}  // namespace larkspan::node
