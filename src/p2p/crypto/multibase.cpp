/*
 * Converts bytes to and from text: base58 and base36 by big-number radix conversion, and base16,
 * base32 and base64 by packing bits as in RFC 4648. MultibaseDecode reads the one-character
 * prefix, checks that case is used consistently, and sends the body to the matching decoder.
 * MultibaseEncode does the reverse and adds the prefix back.
 */
#include "p2p/crypto/multibase.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace larkspan::p2p {

namespace {

constexpr std::string_view kBase58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::string_view kBase36 = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kBase32 = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::string_view kBase32Hex = "0123456789abcdefghijklmnopqrstuv";
constexpr std::string_view kBase16 = "0123456789abcdef";
constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Big-number radix conversion with leading zero bytes kept as leading zero digits (base58/base36).
std::string radixEncode(BytesView data, std::string_view alphabet) {
  const size_t base = alphabet.size();
  // Each leading zero byte becomes one leading alphabet[0] character; for base58 that is '1'.
  size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  std::vector<uint8_t> digits;  // little-endian in `base`
  for (size_t i = zeros; i < data.size(); ++i) {
    // Each new byte multiplies the number held in digits by 256 and adds the byte. carry stays
    // below base * 256 + 256, so it fits in 32 bits.
    uint32_t carry = data[i];
    for (auto& d : digits) {
      carry += static_cast<uint32_t>(d) << 8;
      d = static_cast<uint8_t>(carry % base);
      carry /= base;
    }
    while (carry > 0) {
      digits.push_back(static_cast<uint8_t>(carry % base));
      carry /= base;
    }
  }
  // Example: bytes 00 3A give one zero plus 58, which is 1*58+0, so the digits are '2' then '1'
  // and the result is "121".
  std::string out(zeros, alphabet[0]);
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(alphabet[*it]);
  return out;
}

Result<Bytes> radixDecode(std::string_view text, std::string_view alphabet, std::string_view name) {
  const size_t base = alphabet.size();
  // Leading alphabet[0] characters become zero bytes: "121" gives 00 and then 58, which is 00 3A.
  // Empty text decodes to empty bytes.
  size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == alphabet[0]) ++zeros;
  Bytes bytes;  // little-endian base 256
  for (size_t i = zeros; i < text.size(); ++i) {
    const auto pos = alphabet.find(text[i]);
    if (pos == std::string_view::npos) return Fail("invalid " + std::string(name) + " character");
    uint32_t carry = static_cast<uint32_t>(pos);
    for (auto& b : bytes) {
      // Each character multiplies the number held in bytes by base and adds its digit value.
      carry += static_cast<uint32_t>(b) * base;
      b = static_cast<uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.push_back(static_cast<uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  Bytes out(zeros, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

// RFC 4648 encodings: `bits` per character (4, 5 or 6).
std::string bitsEncode(BytesView data, std::string_view alphabet, int bits, bool pad) {
  std::string out;
  // Only the low `have` bits of acc are read. Older bits shift out of the top, since have stays
  // below bits + 8.
  uint32_t acc = 0;
  int have = 0;
  for (uint8_t b : data) {
    acc = (acc << 8) | b;
    have += 8;
    while (have >= bits) {
      have -= bits;
      out.push_back(alphabet[(acc >> have) & ((1u << bits) - 1)]);
    }
  }
  // Leftover bits are padded with zeros on the right: 0xFF in base32 gives '7' (31) and then '4'
  // (11100, 28).
  if (have > 0) out.push_back(alphabet[(acc << (bits - have)) & ((1u << bits) - 1)]);
  if (pad) {
    // Base32 pads to 8 characters and base64 to 4; hex needs no padding. For example, 0xFF in
    // padded base32 becomes "74======".
    const size_t group = bits == 5 ? 8 : bits == 6 ? 4 : 1;
    while (out.size() % group != 0) out.push_back('=');
  }
  return out;
}

// Any run of trailing '=' is dropped before decoding, so padded and unpadded text decode the same
// way.
Result<Bytes> bitsDecode(std::string_view text, std::string_view alphabet, int bits, bool caseless,
                         std::string_view name) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  Bytes out;
  uint32_t acc = 0;
  int have = 0;
  for (char c : text) {
    // With caseless set, upper-case letters are mapped onto the lower-case alphabets used here for
    // base32 and hex.
    if (caseless && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const auto pos = alphabet.find(c);
    if (pos == std::string_view::npos) return Fail("invalid " + std::string(name) + " character");
    acc = (acc << bits) | static_cast<uint32_t>(pos);
    have += bits;
    if (have >= 8) {
      have -= 8;
      out.push_back(static_cast<uint8_t>(acc >> have));
    }
    // acc is masked down to the bits not yet emitted, so it never holds more than bits + 7 bits.
    acc &= (1u << have) - 1;
  }
  // Leftover bits must be padding zeros and fewer than a byte's worth of characters.
  if (have >= bits || acc != 0) return Fail("invalid " + std::string(name) + " length or trailing bits");
  return out;
}

std::string upper(std::string s) {
  // Maps only ASCII a-z, which covers every alphabet here.
  std::transform(s.begin(), s.end(), s.begin(), [](char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; });
  return s;
}

}  // namespace

std::string Base58Encode(BytesView data) { return radixEncode(data, kBase58); }
Result<Bytes> Base58Decode(std::string_view text) {
  // Bare base58 has no prefix to carry meaning, so empty text is refused here, while radixDecode
  // alone would return empty bytes.
  if (text.empty()) return Fail("empty base58 text");
  return radixDecode(text, kBase58, "base58");
}

Result<Bytes> MultibaseDecode(std::string_view text) {
  // A prefix with no body is refused, so an empty payload cannot be decoded.
  if (text.size() < 2) return Fail("multibase text too short");
  const char prefix = text[0];
  const auto body = text.substr(1);
  // For the case check, an upper-case prefix means the body may not contain lower-case letters,
  // and a lower-case prefix means no upper-case letters. Base58 and base64 are exempt because
  // their alphabets use both cases.
  const bool isUpper = prefix >= 'A' && prefix <= 'Z';
  // Case-variant alphabets must be used consistently.
  if (prefix != 'z' && prefix != 'm' && prefix != 'M' && prefix != 'u' && prefix != 'U') {
    for (char c : body) {
      if ((isUpper && c >= 'a' && c <= 'z') || (!isUpper && c >= 'A' && c <= 'Z'))
        return Fail("mixed-case multibase text");
    }
  }
  switch (prefix) {
    // 'c' and 'C' decode the same way as 'b' and 'B', because bitsDecode strips the padding.
    case 'b': case 'B': case 'c': case 'C': return bitsDecode(body, kBase32, 5, true, "base32");
    case 'v': case 'V': return bitsDecode(body, kBase32Hex, 5, true, "base32hex");
    case 'f': case 'F': return bitsDecode(body, kBase16, 4, true, "hex");
    case 'm': case 'M': return bitsDecode(body, kBase64, 6, false, "base64");
    case 'u': case 'U': return bitsDecode(body, kBase64Url, 6, false, "base64url");
    case 'z': return radixDecode(body, kBase58, "base58");
    case 'k': case 'K': {
      // Base36 is folded to lower case so that a single alphabet serves both 'k' and 'K'.
      std::string lower(body);
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
      return radixDecode(lower, kBase36, "base36");
    }
    default:
      return Fail(std::string("unsupported multibase prefix '") + prefix + "'");
  }
}

std::string MultibaseEncode(char prefix, BytesView data) {
  std::string body;
  switch (prefix) {
    case 'b': body = bitsEncode(data, kBase32, 5, false); break;
    // Upper-case prefixes produce upper-case bodies for base32, base32hex, hex and base36.
    case 'B': body = upper(bitsEncode(data, kBase32, 5, false)); break;
    case 'c': body = bitsEncode(data, kBase32, 5, true); break;
    case 'C': body = upper(bitsEncode(data, kBase32, 5, true)); break;
    case 'v': body = bitsEncode(data, kBase32Hex, 5, false); break;
    case 'V': body = upper(bitsEncode(data, kBase32Hex, 5, false)); break;
    case 'f': body = bitsEncode(data, kBase16, 4, false); break;
    case 'F': body = upper(bitsEncode(data, kBase16, 4, false)); break;
    case 'm': body = bitsEncode(data, kBase64, 6, false); break;
    // For base64, the prefix case chooses padding, not letter case: 'M' and 'U' are padded.
    case 'M': body = bitsEncode(data, kBase64, 6, true); break;
    case 'u': body = bitsEncode(data, kBase64Url, 6, false); break;
    case 'U': body = bitsEncode(data, kBase64Url, 6, true); break;
    case 'z': body = radixEncode(data, kBase58); break;
    case 'k': body = radixEncode(data, kBase36); break;
    case 'K': body = upper(radixEncode(data, kBase36)); break;
    // An unknown prefix is a caller error, so it throws rather than returning a Result.
    default: throw std::invalid_argument("unsupported multibase prefix");
  }
  return prefix + body;
}

}  // namespace larkspan::p2p
