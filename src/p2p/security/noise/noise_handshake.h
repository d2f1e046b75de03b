#pragma once
// The Noise XX handshake as a pure state machine over messages (no I/O):
//   -> e
//   <- e, ee, s, es
//   -> s, se
// The caller moves the messages; libp2p's identity checks live in the security transport.
#include <optional>
#include <utility>

#include "p2p/core/bytes.h"
#include "p2p/security/noise/noise_crypto.h"
#include "util/result.h"

namespace larkspan::p2p::noise {

inline constexpr char kProtocolName[] = "Noise_XX_25519_ChaChaPoly_SHA256";

class NoiseHandshake {
 public:
  NoiseHandshake(bool initiator, X25519Key staticKey, std::optional<X25519Key> ephemeral = std::nullopt);

  bool Initiator() const { return initiator_; }
  // True when the next step is ours to write.
  bool MyTurn() const { return (step_ % 2 == 0) == initiator_; }
  bool Done() const { return step_ == 3; }

  // The next handshake message carrying payload (must be empty for message 1).
  Result<Bytes> WriteMessage(BytesView payload);
  // Consumes the remote's next message; returns its payload. Fails (kErrProtocolViolation) on
  // bad length, key or authentication.
  Result<Bytes> ReadMessage(BytesView message);

  // Once done: the remote's static key, and the cipher states (send, receive) for this side.
  const Key32& RemoteStatic() const { return rs_; }
  std::pair<CipherState, CipherState> Split();
  const Key32& HandshakeHash() const { return h_; }

 private:
  void mixHash(BytesView data) { h_ = Sha256(h_, data); }
  void mixKey(const Key32& ikm);
  Status encryptAndHash(BytesView plaintext, Bytes& out);
  Result<Bytes> decryptAndHash(BytesView ciphertext);
  Status mixDh(const X25519Key& local, const Key32& remote);

  bool initiator_;
  int step_ = 0;  // messages exchanged so far
  X25519Key s_;
  std::optional<X25519Key> e_;
  Key32 re_{};
  Key32 rs_{};
  Key32 h_{};
  Key32 ck_{};
  CipherState cs_;
};

}  // namespace larkspan::p2p::noise
