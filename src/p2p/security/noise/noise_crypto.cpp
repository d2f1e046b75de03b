/*
 * Wraps OpenSSL's EVP interface for the Noise primitives: X25519 keys held through a shared
 * EVP_PKEY, SHA-256, an HMAC-SHA256 chain for the two-output HKDF, and a ChaCha20-Poly1305
 * CipherState. A CipherState is keyed once by InitializeKey, which binds the cipher and key to its
 * encrypt and decrypt contexts; each later message only sets a fresh IV built from the 64-bit
 * counter. Bad remote input (a bad public key, a failed agreement, a short or forged message, an
 * exhausted nonce) fails with kErrProtocolViolation, while OpenSSL failures in hashing or keying
 * throw.
 */
#include "p2p/security/noise/noise_crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <stdexcept>

#include "p2p/core/errors.h"

namespace larkspan::p2p::noise {

namespace {

// The deleter frees the EVP_PKEY when the last copy of the shared_ptr goes, so copies of an
// X25519Key share one key.
std::shared_ptr<void> wrapKey(EVP_PKEY* k) {
  return std::shared_ptr<void>(k, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
}

// Returns the 32-byte HMAC-SHA256 of a followed by b under key; Hkdf2 uses b to append the output
// index byte.
Key32 hmac(const Key32& key, BytesView a, BytesView b = {}) {
  Key32 out{};
  unsigned int len = 0;
  // One-shot over the concatenation; inputs here are small.
  Bytes msg(a.begin(), a.end());
  msg.insert(msg.end(), b.begin(), b.end());
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), out.data(), &len) ==
      nullptr)
    throw std::runtime_error("HMAC-SHA256 failed");
  return out;
}

}  // namespace

Result<X25519Key> X25519Key::Generate() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  if (k == nullptr) return Fail("noise: X25519 key generation failed");
  X25519Key key;
  key.pkey_ = wrapKey(k);
  // len goes in as the buffer size and comes back as the bytes written; anything but 32 is treated
  // as failure.
  size_t len = key.pub_.size();
  if (EVP_PKEY_get_raw_public_key(k, key.pub_.data(), &len) != 1 || len != 32)
    return Fail("noise: X25519 public key");
  return key;
}

Result<X25519Key> X25519Key::FromPrivate(BytesView priv32) {
  if (priv32.size() != 32) return Fail("noise: X25519 private key must be 32 bytes");
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv32.data(), priv32.size());
  if (k == nullptr) return Fail("noise: bad X25519 private key");
  X25519Key key;
  key.pkey_ = wrapKey(k);
  size_t len = key.pub_.size();
  if (EVP_PKEY_get_raw_public_key(k, key.pub_.data(), &len) != 1 || len != 32)
    return Fail("noise: X25519 public key");
  return key;
}

Result<Key32> X25519Key::Dh(BytesView remotePub32) const {
  if (remotePub32.size() != 32) return Fail(Error::Wrap(kErrProtocolViolation, "noise: bad X25519 public key"));
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, remotePub32.data(), 32);
  if (peer == nullptr) return Fail(Error::Wrap(kErrProtocolViolation, "noise: bad X25519 public key"));
  // Owns peer, so it is freed on every return below.
  auto peerGuard = wrapKey(peer);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(static_cast<EVP_PKEY*>(pkey_.get()), nullptr);
  if (ctx == nullptr) return Fail("noise: X25519 context");
  Key32 out{};
  size_t len = out.size();
  // OpenSSL refuses an all-zero shared secret (a low-order remote point).
  bool ok = EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
            EVP_PKEY_derive(ctx, out.data(), &len) == 1 && len == 32;
  // The context is freed before ok is checked, so neither path leaks it.
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return Fail(Error::Wrap(kErrProtocolViolation, "noise: X25519 key agreement failed"));
  return out;
}

Key32 Sha256(BytesView a, BytesView b) {
  Key32 out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int len = 0;
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, a.data(), a.size()) == 1 && EVP_DigestUpdate(ctx, b.data(), b.size()) == 1 &&
            EVP_DigestFinal_ex(ctx, out.data(), &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("SHA-256 failed");
  return out;
}

// temp = HMAC(ck, ikm), out1 = HMAC(temp, 0x01), out2 = HMAC(temp, out1 || 0x02); the handshake
// takes out1 as the new chaining key and out2 as the cipher key, and Split takes both as transport
// keys.
std::pair<Key32, Key32> Hkdf2(const Key32& chainingKey, BytesView ikm) {
  Key32 temp = hmac(chainingKey, ikm);
  const uint8_t one = 1;
  Key32 out1 = hmac(temp, BytesView(&one, 1));
  const uint8_t two = 2;
  Key32 out2 = hmac(temp, out1, BytesView(&two, 1));
  return {out1, out2};
}

struct CipherState::Ctx {
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  ~Ctx() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
};

// A moved-from CipherState holds no Ctx, so it must not be keyed or used again.
CipherState::CipherState() : ctx_(std::make_unique<Ctx>()) {}
CipherState::~CipherState() = default;
CipherState::CipherState(CipherState&&) noexcept = default;
CipherState& CipherState::operator=(CipherState&&) noexcept = default;

void CipherState::InitializeKey(const Key32& key) {
  key_ = key;
  hasKey_ = true;
  // A new key restarts the counter at zero.
  nonce_ = 0;
  if (EVP_EncryptInit_ex(ctx_->enc, EVP_chacha20_poly1305(), nullptr, key_.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx_->dec, EVP_chacha20_poly1305(), nullptr, key_.data(), nullptr) != 1)
    throw std::runtime_error("ChaCha20-Poly1305 init failed");
}

Status CipherState::nextNonce(uint8_t iv[12]) {
  // 2^64-1 is reserved; the counter never wraps.
  if (nonce_ == UINT64_MAX) return Fail(Error::Wrap(kErrProtocolViolation, "noise: nonce exhausted"));
  std::memset(iv, 0, 4);
  // The counter fills bytes 4 to 11, least significant first: nonce 1 gives 00 00 00 00 01 00 00
  // 00 00 00 00 00.
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<uint8_t>(nonce_ >> (8 * i));
  // The counter advances before the cipher runs, so a failed encrypt or decrypt still uses up its
  // nonce.
  ++nonce_;
  return {};
}

Status CipherState::EncryptWithAd(BytesView ad, BytesView plaintext, uint8_t* out) {
  // Before a key is set, the message is copied through unchanged and gets no tag.
  if (!hasKey_) {
    // An empty message may come with no buffers at all, and memmove must not see null.
    if (!plaintext.empty()) std::memmove(out, plaintext.data(), plaintext.size());
    return {};
  }
  uint8_t iv[12];
  if (auto st = nextNonce(iv); !st) return st;
  EVP_CIPHER_CTX* c = ctx_->enc;
  int len = 0;
  // Re-initialising with only an IV keeps the cipher and key from InitializeKey; the AD goes in
  // with a null output, and the 16-byte tag is written just after the ciphertext, which is as long
  // as the plaintext.
  bool ok = EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, iv) == 1 &&
            (ad.empty() || EVP_EncryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1) &&
            EVP_EncryptUpdate(c, out, &len, plaintext.data(), static_cast<int>(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(c, out + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagLen, out + plaintext.size()) == 1;
  if (!ok) return Fail("noise: encryption failed");
  return {};
}

Status CipherState::DecryptWithAd(BytesView ad, BytesView ciphertext, uint8_t* out) {
  if (!hasKey_) {
    if (!ciphertext.empty()) std::memmove(out, ciphertext.data(), ciphertext.size());
    return {};
  }
  // At least the 16-byte tag must be present; an empty plaintext gives exactly 16 bytes.
  if (ciphertext.size() < kTagLen) return Fail(Error::Wrap(kErrProtocolViolation, "noise: message too short"));
  uint8_t iv[12];
  if (auto st = nextNonce(iv); !st) return st;
  size_t n = ciphertext.size() - kTagLen;
  uint8_t tag[kTagLen];
  std::memcpy(tag, ciphertext.data() + n, kTagLen);
  EVP_CIPHER_CTX* c = ctx_->dec;
  int len = 0;
  // Final checks the tag set just before it and fails on any mismatch, which is reported as a
  // protocol violation.
  bool ok = EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, iv) == 1 &&
            (ad.empty() || EVP_DecryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1) &&
            EVP_DecryptUpdate(c, out, &len, ciphertext.data(), static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagLen, tag) == 1 &&
            EVP_DecryptFinal_ex(c, out + len, &len) == 1;
  if (!ok) return Fail(Error::Wrap(kErrProtocolViolation, "noise: decryption failed"));
  return {};
}

}  // namespace larkspan::p2p::noise
