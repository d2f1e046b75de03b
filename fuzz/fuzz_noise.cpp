// Noise handshake payloads and first handshake messages from the network.
#include <cstddef>
#include <cstdint>

#include "p2p/security/noise/noise_handshake.h"
#include "p2p/security/noise/noise_payload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace larkspan::p2p;
  BytesView in(data, size);
  (void)noise::DecodePayload(in);
  auto s = noise::X25519Key::Generate();
  if (!s) return 0;
  noise::NoiseHandshake responder(false, *s);
  if (responder.ReadMessage(in)) (void)responder.WriteMessage({});
  return 0;
}
