/*
 * Implements the /noise security transport: handshake drives a NoiseHandshake over the raw
 * connection, sending each message as a 2-byte big-endian length plus body, under the timeout from
 * NoiseConfig. In its payload each side signs its per-handshake Noise static key with its
 * long-lived identity key, and it checks the remote's signature against the static key the
 * handshake authenticated. On success the cipher states from Split, both peer IDs, the remote key
 * and the chosen early muxer go into a NoiseConn; on failure the raw connection is closed.
 */
#include "p2p/security/noise/noise_security.h"

#include "p2p/security/noise/noise_conn.h"
#include "p2p/security/noise/noise_handshake.h"
#include "p2p/security/noise/noise_payload.h"

namespace larkspan::p2p {

namespace {

using noise::HandshakePayload;
using noise::NoiseHandshake;

Task<Status> writeFrame(RawConn& raw, BytesView msg) {
  // The length must fit the two prefix bytes: a 300-byte message gets 0x01 0x2C.
  if (msg.size() > kMaxNoiseFrame) co_return Fail("noise: handshake message too long");
  Bytes frame(2 + msg.size());
  frame[0] = static_cast<uint8_t>(msg.size() >> 8);
  frame[1] = static_cast<uint8_t>(msg.size());
  std::copy(msg.begin(), msg.end(), frame.begin() + 2);
  co_return co_await raw.Write(frame);
}

// Reads one length-prefixed handshake message and nothing after it.
Task<Result<Bytes>> readFrame(RawConn& raw) {
  uint8_t len[2];
  CO_TRY(co_await ReadFull(raw, len));
  // Two bytes give at most 65535, so the length needs no further check; a zero length gives an
  // empty message.
  Bytes msg(size_t{len[0]} << 8 | len[1]);
  CO_TRY(co_await ReadFull(raw, msg));
  co_return msg;
}

class NoiseSecurity : public SecurityTransport {
 public:
  NoiseSecurity(asio::any_io_executor ex, PrivateKey identity, NoiseConfig config)
      : ex_(std::move(ex)), identity_(std::move(identity)), config_(config) {}

  std::string ProtocolId() const override { return kNoiseProtocolId; }

  Task<Result<std::shared_ptr<SecureConn>>> SecureInbound(std::shared_ptr<RawConn> raw,
                                                          std::vector<std::string> muxers) override {
    co_return co_await secure(std::move(raw), false, PeerId(), std::move(muxers));
  }

  Task<Result<std::shared_ptr<SecureConn>>> SecureOutbound(std::shared_ptr<RawConn> raw, PeerId expected,
                                                           std::vector<std::string> muxers) override {
    co_return co_await secure(std::move(raw), true, std::move(expected), std::move(muxers));
  }

 private:
  Task<Result<std::shared_ptr<SecureConn>>> secure(std::shared_ptr<RawConn> raw, bool initiator, PeerId expected,
                                                   std::vector<std::string> muxers) {
    // The timeout covers every read and write of the handshake, so a silent peer cannot hold it
    // open.
    auto r = co_await WithTimeout(handshake(raw, initiator, std::move(expected), std::move(muxers)),
                                  config_.handshakeTimeout);
    if (!r) {
      // Any failure, the timeout included, closes the raw connection before the error is returned.
      raw->Close();
      co_return Fail(Error::Wrap(r.error(), "noise handshake"));
    }
    co_return std::move(r);
  }

  Result<Bytes> ourPayload(const noise::X25519Key& staticKey, const std::vector<std::string>& muxers) const {
    HandshakePayload p;
    p.identityKey = identity_.Public().Marshal();
    // The signature binds this handshake's static key to the identity key.
    p.identitySig = identity_.Sign(noise::StaticKeySignedMessage(staticKey.Public()));
    p.streamMuxers = muxers;
    return noise::EncodePayload(p);
  }

  // Checks the remote's payload against the static key the handshake authenticated.
  static Result<std::pair<PublicKey, HandshakePayload>> verifyPayload(BytesView payload, const noise::Key32& rs) {
    TRY_ASSIGN(HandshakePayload p, noise::DecodePayload(payload));
    auto key = PublicKey::Unmarshal(p.identityKey);
    if (!key) return Fail(Error::Wrap(kErrProtocolViolation, "noise: bad identity key: " + key.error().Message()));
    // rs is the static key Noise authenticated, so a valid signature ties the identity key to this
    // session's peer.
    if (!key->Verify(noise::StaticKeySignedMessage(rs), p.identitySig))
      return Fail(Error::Wrap(kErrProtocolViolation, "noise: bad static key signature"));
    return std::pair{std::move(*key), std::move(p)};
  }

  Task<Result<std::shared_ptr<SecureConn>>> handshake(std::shared_ptr<RawConn> raw, bool initiator,
                                                      PeerId expected, std::vector<std::string> muxers) {
    // A fresh static key per handshake: only the identity key is long-lived.
    CO_TRY_ASSIGN(auto staticKey, noise::X25519Key::Generate());
    NoiseHandshake hs(initiator, staticKey);
    CO_TRY_ASSIGN(Bytes payload, ourPayload(staticKey, muxers));
    std::optional<std::pair<PublicKey, HandshakePayload>> remote;
    if (initiator) {
      // Message 1 carries no payload; ours goes only in message 3, after the remote's identity is
      // checked.
      CO_TRY_ASSIGN(Bytes m1, hs.WriteMessage({}));
      CO_TRY(co_await writeFrame(*raw, m1));
      CO_TRY_ASSIGN(Bytes m2, co_await readFrame(*raw));
      CO_TRY_ASSIGN(Bytes p2, hs.ReadMessage(m2));
      CO_TRY_ASSIGN(auto r, verifyPayload(p2, hs.RemoteStatic()));
      remote = std::move(r);
      PeerId id = PeerId::FromPublicKey(remote->first);
      // An empty expected, as on inbound connections, skips the check.
      if (!expected.Empty() && id != expected)
        co_return Fail(Error::Wrapping(kErrPeerIdMismatch, "noise: peer id mismatch: expected " +
                                                               expected.ToString() + ", got " + id.ToString()));
      CO_TRY_ASSIGN(Bytes m3, hs.WriteMessage(payload));
      CO_TRY(co_await writeFrame(*raw, m3));
    } else {
      CO_TRY_ASSIGN(Bytes m1, co_await readFrame(*raw));
      CO_TRY(hs.ReadMessage(m1));
      CO_TRY_ASSIGN(Bytes m2, hs.WriteMessage(payload));
      CO_TRY(co_await writeFrame(*raw, m2));
      CO_TRY_ASSIGN(Bytes m3, co_await readFrame(*raw));
      CO_TRY_ASSIGN(Bytes p3, hs.ReadMessage(m3));
      CO_TRY_ASSIGN(auto r, verifyPayload(p3, hs.RemoteStatic()));
      remote = std::move(r);
    }
    const auto& theirs = remote->second.streamMuxers;
    // Both sides pass the initiator's list first, so they pick the same muxer.
    std::string early = initiator ? noise::SelectEarlyMuxer(muxers, theirs) : noise::SelectEarlyMuxer(theirs, muxers);
    // Split gives (send, receive) for this side, the order NoiseConn takes.
    auto [send, recv] = hs.Split();
    noise::NoiseConnInfo info{PeerId::FromPublicKey(identity_.Public()), PeerId::FromPublicKey(remote->first),
                              remote->first, std::move(early)};
    co_return std::make_shared<noise::NoiseConn>(std::move(raw), std::move(send), std::move(recv), std::move(info));
  }

  asio::any_io_executor ex_;
  PrivateKey identity_;
  NoiseConfig config_;
};

}  // namespace

std::shared_ptr<SecurityTransport> MakeNoiseSecurity(asio::any_io_executor ex, PrivateKey identity, NoiseConfig config) {
  return std::make_shared<NoiseSecurity>(std::move(ex), std::move(identity), config);
}

}  // namespace larkspan::p2p
