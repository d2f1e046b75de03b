#pragma once
// The primitives of Noise_XX_25519_ChaChaPoly_SHA256 over OpenSSL: X25519, SHA-256, Noise's HKDF
// and a ChaCha20-Poly1305 cipher state with its 64-bit nonce.
#include <array>
#include <cstdint>
#include <memory>

#include "p2p/core/bytes.h"
#include "util/result.h"

namespace larkspan::p2p::noise {

inline constexpr size_t kDhLen = 32;
inline constexpr size_t kHashLen = 32;
inline constexpr size_t kTagLen = 16;

using Key32 = std::array<uint8_t, 32>;

class X25519Key {
 public:
  // A fresh key pair from the system's random source.
  static Result<X25519Key> Generate();
  // From a 32-byte private key (tests).
  static Result<X25519Key> FromPrivate(BytesView priv32);
  const Key32& Public() const { return pub_; }
  // The shared secret with a remote public key; fails on low-order points (all-zero result).
  Result<Key32> Dh(BytesView remotePub32) const;

 private:
  std::shared_ptr<void> pkey_;  // EVP_PKEY
  Key32 pub_{};
};

Key32 Sha256(BytesView a, BytesView b = {});
// Noise's HKDF with two outputs: HMAC-SHA256 chained from the chaining key.
std::pair<Key32, Key32> Hkdf2(const Key32& chainingKey, BytesView ikm);

// ChaCha20-Poly1305 with Noise's nonce: 32 zero bits then the 64-bit counter, little endian.
class CipherState {
 public:
  CipherState();
  ~CipherState();
  CipherState(CipherState&&) noexcept;
  CipherState& operator=(CipherState&&) noexcept;

  void InitializeKey(const Key32& key);
  bool HasKey() const { return hasKey_; }
  // out must hold plaintext.size() + kTagLen bytes; out may equal the plaintext's memory.
  Status EncryptWithAd(BytesView ad, BytesView plaintext, uint8_t* out);
  // out must hold ciphertext.size() - kTagLen bytes; may equal the ciphertext's memory.
  // Fails (kErrProtocolViolation) on a bad tag.
  Status DecryptWithAd(BytesView ad, BytesView ciphertext, uint8_t* out);
  uint64_t Nonce() const { return nonce_; }
  void SetNonceForTest(uint64_t n) { nonce_ = n; }

 private:
  Status nextNonce(uint8_t iv[12]);

  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
  Key32 key_{};
  bool hasKey_ = false;
  uint64_t nonce_ = 0;
};

}  // namespace larkspan::p2p::noise
