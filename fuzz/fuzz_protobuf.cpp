// The protobuf reader, and the decoders built on it (keys, identify), on arbitrary input.
#include "p2p/core/protobuf.h"
#include "p2p/crypto/key.h"
#include "p2p/protocol/identify/identify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace larkspan::p2p;
  const BytesView in(data, size);
  ProtoReader r(in);
  for (auto f = r.Next(); f && *f; f = r.Next()) {
  }
  if (auto key = PublicKey::Unmarshal(in); key) (void)key->Verify(in, in);
  (void)PrivateKey::Unmarshal(in);
  IdentifyInfo info;
  if (MergeIdentify(info, in)) (void)EncodeIdentify(info);
  return 0;
}
