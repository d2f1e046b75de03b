/*
 * Encodes, decodes and exchanges identify messages. EncodeIdentify writes each set field of
 * IdentifyInfo under its protobuf number, and MergeIdentify folds one received message into an
 * accumulated IdentifyInfo. WriteIdentify shrinks our message until it fits, writes it
 * length-prefixed and closes. ReadIdentify reads and merges through readMessages, then closes or
 * resets depending on the outcome.
 */
#include "p2p/protocol/identify/identify.h"

#include "p2p/core/errors.h"
#include "p2p/core/protobuf.h"
#include "p2p/core/varint.h"

namespace larkspan::p2p {

Bytes EncodeIdentify(const IdentifyInfo& info) {
  ProtoWriter w;
  if (info.publicKey) w.Bytes(1, info.publicKey->Marshal());
  for (const auto& a : info.listenAddrs) w.Bytes(2, a.ToBytes());
  for (const auto& p : info.protocols) w.String(3, p);
  if (info.observedAddr) w.Bytes(4, info.observedAddr->ToBytes());
  if (!info.protocolVersion.empty()) w.String(5, info.protocolVersion);
  if (!info.agentVersion.empty()) w.String(6, info.agentVersion);
  if (!info.signedPeerRecord.empty()) w.Bytes(8, info.signedPeerRecord);
  return std::move(w).Data();
}

Status MergeIdentify(IdentifyInfo& into, BytesView message) {
  ProtoReader r(message);
  while (true) {
    TRY_ASSIGN(auto field, r.Next());
    // An empty field means the end of the message, which counts as success.
    if (!field) return {};
    const ProtoField& f = *field;
    // A known field with the wrong wire type is skipped, not treated as an error.
    const bool isBytes = f.type == WireType::Bytes;
    switch (f.number) {
      case 1:
        if (!isBytes) break;
        if (auto key = PublicKey::Unmarshal(f.bytes); key) {
          into.publicKey = *key;
        } else {
          return Fail(Error::Wrap(key.error(), "identify: bad public key"));
        }
        break;
      case 2:
        if (!isBytes) break;
        if (auto a = Multiaddr::FromBytes(f.bytes); a) into.listenAddrs.push_back(*a);
        break;
      case 3:
        if (isBytes) into.protocols.emplace_back(f.Text());
        break;
      case 4:
        if (!isBytes) break;
        if (auto a = Multiaddr::FromBytes(f.bytes); a) into.observedAddr = *a;
        break;
      case 5:
        if (isBytes) into.protocolVersion = std::string(f.Text());
        break;
      case 6:
        if (isBytes) into.agentVersion = std::string(f.Text());
        break;
      case 8:
        if (isBytes) into.signedPeerRecord.assign(f.bytes.begin(), f.bytes.end());
        break;
      default:
        break;  // fields of newer versions
    }
  }
}

Task<Status> WriteIdentify(std::shared_ptr<Stream> stream, IdentifyInfo info) {
  stream->SetWriteDeadline(Clock::now() + kIdentifyTimeout);
  Bytes msg = EncodeIdentify(info);
  // Too many addresses or protocols must not make peers drop the whole answer.
  if (msg.size() > kMaxOwnIdentifySize) {
    info.signedPeerRecord.clear();
    msg = EncodeIdentify(info);
  }
  while (msg.size() > kMaxOwnIdentifySize && !info.listenAddrs.empty()) {
    info.listenAddrs.pop_back();
    msg = EncodeIdentify(info);
  }
  while (msg.size() > kMaxOwnIdentifySize && !info.protocols.empty()) {
    info.protocols.pop_back();
    msg = EncodeIdentify(info);
  }
  auto written = co_await stream->Write(LengthPrefixed(msg));
  if (!written) {
    stream->Reset();
    co_return Fail(Error::Wrap(written.error(), "identify: write"));
  }
  // The stream is closed whether or not CloseWrite succeeded.
  co_await stream->CloseWrite();
  stream->Close();
  co_return Status{};
}

namespace {

Task<Result<IdentifyInfo>> readMessages(std::shared_ptr<Stream> stream) {
  IdentifyInfo info;
  int count = 0;
  // Once the limit is reached, reading stops without waiting for EOF.
  for (; count < kMaxIdentifyMessages; ++count) {
    auto msg = co_await ReadLengthPrefixed(*stream, kMaxIdentifyMessageSize);
    if (!msg) {
      // EOF ends the answer only after at least one message; EOF right away is an error.
      if (msg.error().Is(kErrEOF) && count > 0) break;
      co_return Fail(Error::Wrap(msg.error(), "identify: read"));
    }
    CO_TRY(MergeIdentify(info, *msg));
  }
  const PeerId remote = stream->RemotePeer();
  // Without a sent key or a known remote peer, no check is made.
  if (info.publicKey && !remote.Empty() && !remote.Matches(*info.publicKey))
    co_return Fail(Error::Wrap(kErrPeerIdMismatch, "identify: public key does not match " + remote.ToString()));
  co_return info;
}

}  // namespace

Task<Result<IdentifyInfo>> ReadIdentify(std::shared_ptr<Stream> stream) {
  // One deadline covers all messages together.
  stream->SetReadDeadline(Clock::now() + kIdentifyTimeout);
  auto info = co_await readMessages(stream);
  if (!info) {
    stream->Reset();
    co_return info;
  }
  stream->Close();
  co_return info;
}

}  // namespace larkspan::p2p
