#pragma once
// Identity keys and their libp2p protobuf encodings:
//   PublicKey  { required KeyType Type = 1; required bytes Data = 2; }
//   PrivateKey { required KeyType Type = 1; required bytes Data = 2; }
// Ed25519 is the key we create; other types are accepted where the stack can verify them.
#include <memory>

#include "p2p/core/bytes.h"
#include "util/result.h"

namespace larkspan::p2p {

enum class KeyType : int { RSA = 0, Ed25519 = 1, Secp256k1 = 2, ECDSA = 3 };

class PublicKey {
 public:
  // Decodes the PublicKey protobuf; rejects unsupported types, malformed or non-minimal encodings.
  static Result<PublicKey> Unmarshal(BytesView protobuf);
  // Ed25519 from its 32 raw bytes.
  static Result<PublicKey> FromEd25519(BytesView raw32);

  KeyType Type() const;
  // The deterministic PublicKey protobuf (for Ed25519 always 36 bytes 08 01 12 20 ‖ key).
  Bytes Marshal() const;
  // The key's raw Data field.
  const Bytes& Raw() const;
  bool Verify(BytesView message, BytesView signature) const;

  friend bool operator==(const PublicKey& a, const PublicKey& b) { return a.Marshal() == b.Marshal(); }

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
  friend class PrivateKey;
};

class PrivateKey {
 public:
  // A fresh Ed25519 key from the system's cryptographic random source.
  static Result<PrivateKey> GenerateEd25519();
  // Decodes the PrivateKey protobuf (Ed25519: 64-byte seed ‖ public, or the legacy 96-byte form).
  static Result<PrivateKey> Unmarshal(BytesView protobuf);
  // Ed25519 from a 32-byte seed (tests, vectors).
  static Result<PrivateKey> FromEd25519Seed(BytesView seed32);

  KeyType Type() const;
  // Ed25519: 68 bytes 08 01 12 40 ‖ seed ‖ public.
  Bytes Marshal() const;
  PublicKey Public() const;
  Bytes Sign(BytesView message) const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

}  // namespace larkspan::p2p
