#pragma once
// A connection after the Noise handshake: each transport frame is a 2-byte big-endian length and
// a ChaCha20-Poly1305 message. A few frames of input are buffered, so that one read from the
// socket serves several of them.
#include <memory>

#include "p2p/core/connection.h"
#include "p2p/core/io_buffer.h"
#include "p2p/security/noise/noise_crypto.h"
#include "util/notifier.h"

namespace larkspan::p2p::noise {

struct NoiseConnInfo {
  PeerId localPeer;
  PeerId remotePeer;
  PublicKey remoteKey;
  std::string earlyMuxer;
};

class NoiseConn : public SecureConn {
 public:
  NoiseConn(std::shared_ptr<RawConn> raw, CipherState send, CipherState recv, NoiseConnInfo info);

  Task<Result<size_t>> ReadSome(std::span<uint8_t> buf) override;
  Task<Status> Write(BytesView data) override;
  Task<Status> CloseWrite() override;
  void Close() override;

  Multiaddr LocalAddr() const override { return raw_->LocalAddr(); }
  Multiaddr RemoteAddr() const override { return raw_->RemoteAddr(); }
  PeerId LocalPeer() const override { return info_.localPeer; }
  PeerId RemotePeer() const override { return info_.remotePeer; }
  PublicKey RemotePublicKey() const override { return info_.remoteKey; }
  std::string EarlyMuxer() const override { return info_.earlyMuxer; }
  std::string SecurityProtocol() const override;

 private:
  // Makes sure n unread bytes are in the input buffer.
  Task<Status> fill(size_t n);
  // Makes sure the next frame is whole in the input buffer; returns its length.
  Task<Result<size_t>> nextFrame();
  // Length of the next frame if it is already whole in the input buffer.
  std::optional<size_t> bufferedFrame() const;
  // Hands the reader what it can hold of the plaintext kept in place.
  size_t takePlain(std::span<uint8_t> buf);

  std::shared_ptr<RawConn> raw_;
  CipherState send_;
  CipherState recv_;
  NoiseConnInfo info_;

  IoBuffer in_;  // raw input: frames with their lengths
  size_t inStart_ = 0;
  size_t inEnd_ = 0;
  size_t plainStart_ = 0;  // decrypted, unread bytes of a frame too large for the reader (inside in_)
  size_t plainEnd_ = 0;
  std::optional<Error> readErr_;

  IoBuffer out_;  // frames being written
  bool writing_ = false;
  Notifier writeDone_;
  std::optional<Error> writeErr_;
  bool closed_ = false;
};

}  // namespace larkspan::p2p::noise
