/*
 * Parses and builds the libp2p key protobufs and wraps the decoded keys in OpenSSL EVP_PKEY
 * objects for verifying and signing. PublicKey::Unmarshal reads the two-field message, then builds
 * an Ed25519, secp256k1, ECDSA or RSA key according to the type. PrivateKey holds only Ed25519; it
 * keeps the 32-byte seed and the derived PublicKey next to the OpenSSL key. Both classes share an
 * immutable Impl through shared_ptr, so copies are cheap. A default-constructed key has no Impl:
 * Marshal and Raw return empty bytes, Verify returns false, and Type, Public and Sign throw.
 */
#include "p2p/crypto/key.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <stdexcept>

#include "p2p/core/protobuf.h"

namespace larkspan::p2p {

namespace {

constexpr size_t kEd25519KeySize = 32;
constexpr size_t kSecp256k1CompressedSize = 33;
// go-libp2p refuses RSA keys outside these sizes; so do we, so both sides agree on valid peers.
constexpr int kMinRsaBits = 2048;
constexpr int kMaxRsaBits = 8192;

// Deleters let unique_ptr free OpenSSL objects on every return path.
struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;


// Both key messages have the same shape; the encoding must be the deterministic one.
struct KeyMessage {
  // Raw varint from field 1; a value outside KeyType is kept here and rejected by the caller.
  uint64_t type = 0;
  // A view into the parsed buffer; callers copy it before that buffer goes away.
  BytesView data;
};

// Requires exactly field 1 as a varint, then field 2 as bytes, then the end of the input.
// Reordered, repeated or extra fields all fail.
Result<KeyMessage> parseKeyMessage(BytesView in, std::string_view what) {
  ProtoReader r(in);
  KeyMessage m;
  auto f1 = r.Next();
  // !f1 catches a malformed field and !*f1 catches input that ends before the field.
  if (!f1 || !*f1 || (*f1)->number != 1 || (*f1)->type != WireType::Varint)
    return Fail(std::string(what) + ": expected key type as the first field");
  m.type = (*f1)->varint;
  auto f2 = r.Next();
  if (!f2 || !*f2 || (*f2)->number != 2 || (*f2)->type != WireType::Bytes)
    return Fail(std::string(what) + ": expected key data as the second field");
  m.data = (*f2)->bytes;
  auto end = r.Next();
  // A third field fails here, as does a parse error after the key data.
  if (!end || *end) return Fail(std::string(what) + ": unexpected data after the key");
  return m;
}

// For an Ed25519 key this writes 08 01 12 20: tag 0x08 with type 1, then tag 0x12 with length 32,
// followed by the key.
Bytes marshalKey(KeyType type, BytesView data) {
  ProtoWriter w;
  w.Varint(1, static_cast<uint64_t>(type));
  w.Bytes(2, data);
  return std::move(w).Data();
}

// Parses a DER SubjectPublicKeyInfo; d2i_PUBKEY advances p past the bytes it consumed.
PkeyPtr parseSpki(BytesView der) {
  const unsigned char* p = der.data();
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  // Returning nullptr lets PkeyPtr free the half-accepted key.
  if (key && p != der.data() + der.size()) return nullptr;  // trailing garbage
  return key;
}

PkeyPtr secp256k1FromCompressed(BytesView raw) {
  // Builds an EC key from the group name and the 33-byte compressed point through OpenSSL's
  // parameter interface.
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (bld == nullptr) return nullptr;
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "secp256k1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, raw.data(), raw.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  OSSL_PARAM_BLD_free(bld);
  if (params == nullptr) return nullptr;
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  bool ok = ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
            EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  // On success, ownership of key moves into out; on failure, whatever fromdata may have left is
  // freed.
  PkeyPtr out(ok ? key : nullptr);
  if (!ok) EVP_PKEY_free(key);
  // fromdata does not check that the point lies on the curve.
  if (out) {
    EVP_PKEY_CTX* check = EVP_PKEY_CTX_new(out.get(), nullptr);
    const bool valid = check != nullptr && EVP_PKEY_public_check(check) == 1;
    EVP_PKEY_CTX_free(check);
    if (!valid) out.reset();
  }
  return out;
}

}  // namespace

// raw is the protobuf Data field exactly as received, so Marshal and operator== reproduce it byte
// for byte; pkey is the OpenSSL key that Verify uses.
struct PublicKey::Impl {
  KeyType type;
  Bytes raw;
  PkeyPtr pkey;
};

// pub is derived from the seed when the key is built, so Public never recomputes it.
struct PrivateKey::Impl {
  Bytes seed;  // Ed25519 seed (32 bytes)
  PublicKey pub;
  PkeyPtr pkey;
};

Result<PublicKey> PublicKey::Unmarshal(BytesView protobuf) {
  TRY_ASSIGN(auto m, parseKeyMessage(protobuf, "public key"));
  auto impl = std::make_shared<Impl>();
  impl->raw.assign(m.data.begin(), m.data.end());
  // The case is chosen on the raw varint, so a type value that is not a KeyType falls to the
  // default branch.
  switch (m.type) {
    case static_cast<uint64_t>(KeyType::Ed25519):
      // Ed25519 is handled entirely by FromEd25519, which builds its own Impl and checks the
      // 32-byte length.
      return FromEd25519(m.data);
    case static_cast<uint64_t>(KeyType::Secp256k1):
      if (m.data.size() != kSecp256k1CompressedSize) return Fail("secp256k1 public key must be 33 bytes (compressed)");
      impl->type = KeyType::Secp256k1;
      impl->pkey = secp256k1FromCompressed(m.data);
      if (!impl->pkey) return Fail("invalid secp256k1 public key");
      break;
    case static_cast<uint64_t>(KeyType::ECDSA):
      impl->type = KeyType::ECDSA;
      impl->pkey = parseSpki(m.data);
      // The SPKI must really hold an EC key; an RSA SPKI tagged as ECDSA is rejected.
      if (!impl->pkey || EVP_PKEY_get_base_id(impl->pkey.get()) != EVP_PKEY_EC) return Fail("invalid ECDSA public key");
      break;
    case static_cast<uint64_t>(KeyType::RSA): {
      impl->type = KeyType::RSA;
      impl->pkey = parseSpki(m.data);
      if (!impl->pkey || EVP_PKEY_get_base_id(impl->pkey.get()) != EVP_PKEY_RSA) return Fail("invalid RSA public key");
      // Bounds are inclusive: 2048 and 8192 bits pass, while 1024 or 16384 fail.
      const int bits = EVP_PKEY_get_bits(impl->pkey.get());
      if (bits < kMinRsaBits || bits > kMaxRsaBits)
        return Fail("RSA public key of " + std::to_string(bits) + " bits is outside 2048..8192");
      break;
    }
    default:
      return Fail("unsupported public key type " + std::to_string(m.type));
  }
  PublicKey k;
  k.impl_ = std::move(impl);
  return k;
}

Result<PublicKey> PublicKey::FromEd25519(BytesView raw32) {
  if (raw32.size() != kEd25519KeySize) return Fail("Ed25519 public key must be 32 bytes");
  auto impl = std::make_shared<Impl>();
  impl->type = KeyType::Ed25519;
  impl->raw.assign(raw32.begin(), raw32.end());
  impl->pkey.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw32.data(), raw32.size()));
  if (!impl->pkey) return Fail("invalid Ed25519 public key");
  PublicKey k;
  k.impl_ = std::move(impl);
  return k;
}

KeyType PublicKey::Type() const {
  // A default-constructed PublicKey has no type to report, so this throws instead of returning
  // one.
  if (!impl_) throw std::logic_error("empty PublicKey");
  return impl_->type;
}

Bytes PublicKey::Marshal() const {
  // An empty key marshals to empty bytes, so two empty keys compare equal.
  if (!impl_) return {};
  return marshalKey(impl_->type, impl_->raw);
}

const Bytes& PublicKey::Raw() const {
  // A function-local static gives empty keys a reference that stays valid after the call.
  static const Bytes kEmpty;
  return impl_ ? impl_->raw : kEmpty;
}

bool PublicKey::Verify(BytesView message, BytesView signature) const {
  // Every failure yields false rather than an error, so callers see only whether the signature
  // matched.
  if (!impl_ || !impl_->pkey) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  // Ed25519 signs the message itself; the other types sign its SHA-256 (PKCS#1 v1.5 for RSA,
  // DER-encoded ECDSA signatures otherwise), as go-libp2p does.
  const EVP_MD* md = impl_->type == KeyType::Ed25519 ? nullptr : EVP_sha256();
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, impl_->pkey.get()) != 1) return false;
  // The padding can only be set on the context that EVP_DigestVerifyInit created, so it follows
  // the init.
  if (impl_->type == KeyType::RSA && EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

Result<PrivateKey> PrivateKey::GenerateEd25519() {
  // Ed25519 keys are 32 bytes for both the seed and the public key.
  Bytes seed(kEd25519KeySize);
  EVP_PKEY* raw = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  const bool ok = ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &raw) == 1;
  EVP_PKEY_CTX_free(ctx);
  PkeyPtr key(raw);
  size_t len = seed.size();
  // len must come back as 32; OpenSSL writes the raw private key, which for Ed25519 is the seed.
  if (!ok || EVP_PKEY_get_raw_private_key(key.get(), seed.data(), &len) != 1 || len != seed.size())
    return Fail("cannot generate an Ed25519 key");
  // Rebuilding from the seed stores the seed, the derived public key and the OpenSSL key the same
  // way as loading a stored key.
  auto out = FromEd25519Seed(seed);
  // The local seed copy is wiped once the new key holds its own copy.
  OPENSSL_cleanse(seed.data(), seed.size());
  return out;
}

Result<PrivateKey> PrivateKey::FromEd25519Seed(BytesView seed32) {
  if (seed32.size() != kEd25519KeySize) return Fail("Ed25519 seed must be 32 bytes");
  auto impl = std::make_shared<Impl>();
  impl->seed.assign(seed32.begin(), seed32.end());
  impl->pkey.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed32.data(), seed32.size()));
  if (!impl->pkey) return Fail("invalid Ed25519 seed");
  Bytes pub(kEd25519KeySize);
  size_t len = pub.size();
  // The public key is derived from the seed by OpenSSL, not taken from input, so it always matches
  // the seed.
  if (EVP_PKEY_get_raw_public_key(impl->pkey.get(), pub.data(), &len) != 1 || len != pub.size())
    return Fail("cannot derive the Ed25519 public key");
  TRY_ASSIGN(impl->pub, PublicKey::FromEd25519(pub));
  PrivateKey k;
  k.impl_ = std::move(impl);
  return k;
}

Result<PrivateKey> PrivateKey::Unmarshal(BytesView protobuf) {
  TRY_ASSIGN(auto m, parseKeyMessage(protobuf, "private key"));
  if (m.type != static_cast<uint64_t>(KeyType::Ed25519))
    return Fail("unsupported private key type " + std::to_string(m.type));
  const auto d = m.data;
  // The 64-byte form is seed ‖ public; the 96-byte form is seed ‖ public ‖ public.
  if (d.size() != 64 && d.size() != 96) return Fail("Ed25519 private key must be 64 bytes");
  // The legacy form repeats the public key; both copies must agree.
  if (d.size() == 96 && !std::equal(d.begin() + 32, d.begin() + 64, d.begin() + 64))
    return Fail("Ed25519 private key: public key copies differ");
  // d.first(32) is the seed; the rest of the checks compare against the key derived from it.
  TRY_ASSIGN(auto key, FromEd25519Seed(d.first(32)));
  const auto& pub = key.Public().Raw();
  // Compares d[32..64) with the derived public key; a stored public key that does not match its
  // seed is refused.
  if (!std::equal(pub.begin(), pub.end(), d.begin() + 32)) return Fail("Ed25519 private key: public key does not match seed");
  return key;
}

// Only Ed25519 private keys can be built, so the type is fixed, even for an empty key.
KeyType PrivateKey::Type() const { return KeyType::Ed25519; }

Bytes PrivateKey::Marshal() const {
  if (!impl_) return {};
  // Data is 64 bytes, seed ‖ public, which marshals to the 68-byte message.
  Bytes data = impl_->seed;
  const auto& pub = impl_->pub.Raw();
  data.insert(data.end(), pub.begin(), pub.end());
  auto out = marshalKey(KeyType::Ed25519, data);
  // The temporary copy holding the seed is wiped; the returned protobuf still contains it.
  OPENSSL_cleanse(data.data(), data.size());
  return out;
}

PublicKey PrivateKey::Public() const {
  if (!impl_) throw std::logic_error("empty PrivateKey");
  return impl_->pub;
}

Bytes PrivateKey::Sign(BytesView message) const {
  if (!impl_) throw std::logic_error("empty PrivateKey");
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // Ed25519 signatures are 64 bytes; len is trimmed to what OpenSSL reports.
  Bytes sig(64);
  size_t len = sig.size();
  // Null digest and engine select one-shot Ed25519 signing over the whole message.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, impl_->pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1)
    throw std::runtime_error("Ed25519 signing failed");
  sig.resize(len);
  return sig;
}

}  // namespace larkspan::p2p
