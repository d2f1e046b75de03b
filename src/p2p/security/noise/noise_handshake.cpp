/*
 * Runs the XX pattern on the handshake hash h, the chaining key ck and one CipherState: for each
 * step, a write and a read apply the same tokens in the same order, so both sides keep equal h and
 * ck. step_ counts messages, and its parity against initiator_ decides whose turn it is; the
 * handshake is done after three. Split then derives the two transport cipher states from ck.
 */
#include "p2p/security/noise/noise_handshake.h"

#include <cstring>

#include "p2p/core/errors.h"

namespace larkspan::p2p::noise {

namespace {

Error violation(const char* what) { return Error::Wrap(kErrProtocolViolation, std::string("noise: ") + what); }

}  // namespace

NoiseHandshake::NoiseHandshake(bool initiator, X25519Key staticKey, std::optional<X25519Key> ephemeral)
    : initiator_(initiator), s_(std::move(staticKey)), e_(std::move(ephemeral)) {
  // The protocol name is exactly 32 bytes, so it is h itself.
  static_assert(sizeof(kProtocolName) - 1 == kHashLen);
  std::memcpy(h_.data(), kProtocolName, kHashLen);
  // ck starts as the protocol name too; only h takes the prologue.
  ck_ = h_;
  mixHash({});  // empty prologue
}

void NoiseHandshake::mixKey(const Key32& ikm) {
  auto [ck, k] = Hkdf2(ck_, ikm);
  ck_ = ck;
  cs_.InitializeKey(k);
}

Status NoiseHandshake::mixDh(const X25519Key& local, const Key32& remote) {
  TRY_ASSIGN(Key32 shared, local.Dh(remote));
  mixKey(shared);
  return {};
}

Status NoiseHandshake::encryptAndHash(BytesView plaintext, Bytes& out) {
  size_t at = out.size();
  // Until the first DH there is no key, so plaintext is copied and hashed as is; after it the
  // output grows by the 16-byte tag, so a 32-byte static key becomes 48 bytes.
  out.resize(at + plaintext.size() + (cs_.HasKey() ? kTagLen : 0));
  TRY(cs_.EncryptWithAd(h_, plaintext, out.data() + at));
  // The ciphertext, not the plaintext, goes into h, matching what the reader hashes.
  mixHash(BytesView(out).subspan(at));
  return {};
}

Result<Bytes> NoiseHandshake::decryptAndHash(BytesView ciphertext) {
  size_t overhead = cs_.HasKey() ? kTagLen : 0;
  if (ciphertext.size() < overhead) return Fail(violation("message too short"));
  Bytes plain(ciphertext.size() - overhead);
  TRY(cs_.DecryptWithAd(h_, ciphertext, plain.data()));
  mixHash(ciphertext);
  return plain;
}

Result<Bytes> NoiseHandshake::WriteMessage(BytesView payload) {
  if (Done() || !MyTurn()) return Fail("noise: not our turn to write");
  Bytes out;
  switch (step_) {
    case 0: {  // -> e
      // A fixed ephemeral may be given to the constructor; otherwise one is made on first use.
      if (!e_) {
        TRY_ASSIGN(auto e, X25519Key::Generate());
        e_ = std::move(e);
      }
      out.assign(e_->Public().begin(), e_->Public().end());
      mixHash(e_->Public());
      break;
    }
    case 1: {  // <- e, ee, s, es
      if (!e_) {
        TRY_ASSIGN(auto e, X25519Key::Generate());
        e_ = std::move(e);
      }
      out.assign(e_->Public().begin(), e_->Public().end());
      mixHash(e_->Public());
      TRY(mixDh(*e_, re_));
      TRY(encryptAndHash(s_.Public(), out));
      TRY(mixDh(s_, re_));
      break;
    }
    case 2: {  // -> s, se
      TRY(encryptAndHash(s_.Public(), out));
      TRY(mixDh(s_, re_));
      break;
    }
  }
  TRY(encryptAndHash(payload, out));
  ++step_;
  return out;
}

Result<Bytes> NoiseHandshake::ReadMessage(BytesView msg) {
  if (Done() || MyTurn()) return Fail(violation("unexpected handshake message"));
  switch (step_) {
    case 0: {  // -> e
      if (msg.size() < kDhLen) return Fail(violation("message 1 too short"));
      std::memcpy(re_.data(), msg.data(), kDhLen);
      mixHash(re_);
      msg = msg.subspan(kDhLen);
      break;
    }
    case 1: {  // <- e, ee, s, es
      // Minimum: the 32-byte e, the 48-byte encrypted s and the 16-byte tag of an empty payload,
      // 96 bytes in all.
      if (msg.size() < kDhLen + kDhLen + kTagLen + kTagLen) return Fail(violation("message 2 too short"));
      std::memcpy(re_.data(), msg.data(), kDhLen);
      mixHash(re_);
      // e_ exists here because this side, as initiator, wrote message 1 first, which MyTurn
      // enforces.
      TRY(mixDh(*e_, re_));
      TRY_ASSIGN(Bytes rs, decryptAndHash(msg.subspan(kDhLen, kDhLen + kTagLen)));
      std::memcpy(rs_.data(), rs.data(), kDhLen);
      TRY(mixDh(*e_, rs_));
      msg = msg.subspan(kDhLen + kDhLen + kTagLen);
      break;
    }
    case 2: {  // -> s, se
      // Minimum: the 48-byte encrypted s and an empty payload's 16-byte tag, 64 bytes.
      if (msg.size() < kDhLen + kTagLen + kTagLen) return Fail(violation("message 3 too short"));
      TRY_ASSIGN(Bytes rs, decryptAndHash(msg.first(kDhLen + kTagLen)));
      std::memcpy(rs_.data(), rs.data(), kDhLen);
      TRY(mixDh(*e_, rs_));
      msg = msg.subspan(kDhLen + kTagLen);
      break;
    }
  }
  // The rest is the payload; in message 1 no key exists yet, so it comes back as sent.
  TRY_ASSIGN(Bytes payload, decryptAndHash(msg));
  ++step_;
  return payload;
}

std::pair<CipherState, CipherState> NoiseHandshake::Split() {
  // With empty input key material, k1 and k2 depend only on the final chaining key.
  auto [k1, k2] = Hkdf2(ck_, {});
  CipherState c1, c2;
  c1.InitializeKey(k1);
  c2.InitializeKey(k2);
  // The initiator sends with the first, the responder with the second.
  if (initiator_) return {std::move(c1), std::move(c2)};
  return {std::move(c2), std::move(c1)};
}

}  // namespace larkspan::p2p::noise
