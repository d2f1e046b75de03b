/*
 * Tests the unsigned varint codec and the small protobuf writer and reader built on it, using
 * fixed hex vectors for encoding, size, decoding and rejection of malformed input. Varints hold
 * seven bits per byte, low group first, and the high bit of each byte marks that another follows.
 */
#include <gtest/gtest.h>

#include "p2p/core/errors.h"
#include "p2p/core/protobuf.h"
#include "p2p/core/varint.h"
#include "testing/hex.h"

namespace larkspan::p2p {
namespace {

using testing::FromHex;
using testing::ToHex;

TEST(Varint, EncodesAndDecodesVectors) {
  struct Case {
    uint64_t value;
    const char* hex;
  } cases[] = {{0, "00"},         {1, "01"},         {127, "7f"},
               {128, "8001"},     {255, "ff01"},     {300, "ac02"},
               {16384, "808001"}, {(1ull << 63) - 1, "ffffffffffffffff7f"}};
  // Worked example: 300 is binary 10 0101100; the low seven bits 0x2c plus the continuation bit
  // give 0xac, then 300 >> 7 = 2 gives 0x02, so "ac02". The largest case, 2^63 - 1, takes nine
  // bytes.
  for (const auto& c : cases) {
    EXPECT_EQ(ToHex(EncodeUvarint(c.value)), c.hex) << c.value;
    EXPECT_EQ(UvarintSize(c.value), std::string(c.hex).size() / 2);
    auto d = DecodeUvarint(FromHex(std::string(c.hex) + "ff"));  // trailing bytes are not consumed
    ASSERT_TRUE(d) << c.hex;
    EXPECT_EQ(d->value, c.value);
    EXPECT_EQ(d->size, std::string(c.hex).size() / 2);
  }
}

TEST(Varint, RejectsBadInput) {
  // "80" and "ff" stop mid-number; "8100" and "808000" end in a zero group, a longer spelling of a
  // smaller value; the two ten-byte inputs show that nothing past nine bytes is accepted, even
  // 2^63.
  for (const char* hex : {"", "80", "ff", "8100", "808000", "80808080808080808001", "ffffffffffffffffff01"}) {
    auto d = DecodeUvarint(FromHex(hex));
    ASSERT_FALSE(d) << hex;
    EXPECT_TRUE(d.error().Is(kErrProtocolViolation)) << hex;
  }
}

TEST(Protobuf, WritesAndReadsFields) {
  ProtoWriter w;
  w.Varint(1, 1);
  w.String(3, "/ipfs/ping/1.0.0");
  w.Bytes(2, {});
  // Field 300 needs a multi-byte tag, since a protobuf tag is the field number shifted left by
  // three with the wire type in the low bits.
  w.Varint(300, 16384);
  ProtoReader r(w.Data());
  std::vector<std::tuple<uint32_t, WireType, uint64_t, std::string>> got;
  while (true) {
    auto f = r.Next();
    ASSERT_TRUE(f);
    // Next yields an empty optional at the clean end of input and an error on bad bytes; the loop
    // stops on the first, and the ASSERT on the second.
    if (!*f) break;
    got.emplace_back((*f)->number, (*f)->type, (*f)->varint, std::string((*f)->Text()));
  }
  decltype(got) want = {{1, WireType::Varint, 1, ""},
                        {3, WireType::Bytes, 0, "/ipfs/ping/1.0.0"},
                        {2, WireType::Bytes, 0, ""},
                        {300, WireType::Varint, 16384, ""}};
  EXPECT_EQ(got, want);
  // An empty writer produces no bytes at all.
  EXPECT_EQ(ToHex(ProtoWriter().Data()), "");
}

TEST(Protobuf, SkipsFixedFields) {
  // 0d is field 1 with wire type 5 (fixed32) and 11 is field 2 with wire type 1 (fixed64); the
  // values are little-endian, so 01000000 reads as 1 and bytes 01..08 as 0x0807060504030201, both
  // reported in the varint member.
  const Bytes msg = FromHex("0d01000000 110102030405060708");
  ProtoReader r(msg);
  auto a = r.Next();
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->type, WireType::Fixed32);
  EXPECT_EQ((*a)->varint, 1u);
  auto b = r.Next();
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->varint, 0x0807060504030201u);
}

TEST(Protobuf, RejectsMalformedMessages) {
  struct Case {
    const char* name;
    const char* hex;
  } cases[] = {{"truncated tag", "80"},          {"field zero", "0001"},
               {"truncated varint", "08"},       {"length past end", "0a05616263"},
               {"group wire type", "0b"},        {"wire type 7", "0f"},
               {"truncated fixed64", "090102"},  {"huge length", "0affffffffffffffff7f"}};
  for (const auto& c : cases) {
    const Bytes msg = FromHex(c.hex);
    ProtoReader r(msg);
    Result<std::optional<ProtoField>> f;
    // Reads until an error or a clean end; a case passes only if the error comes first.
    do f = r.Next(); while (f && *f);
    ASSERT_FALSE(f) << c.name;
    EXPECT_TRUE(f.error().Is(kErrProtocolViolation)) << c.name;
  }
}

}  // namespace
}  // namespace larkspan::p2p
