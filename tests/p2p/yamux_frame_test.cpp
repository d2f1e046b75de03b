/*
 * Checks the yamux frame header codec and the ByteRing buffer. Headers are twelve big-endian
 * bytes: version, type, a 16-bit flags word, a 32-bit stream ID and a 32-bit length. Each vector
 * must encode to its hex and decode back to an equal header. ByteRing is checked against a plain
 * vector that replays the same appends and reads.
 */
#include <gtest/gtest.h>

#include "p2p/core/errors.h"
#include "p2p/muxer/yamux/byte_ring.h"
#include "p2p/muxer/yamux/yamux_frame.h"
#include "testing/hex.h"

namespace larkspan::p2p::yamux {
namespace {

using testing::FromHex;
using testing::ToHex;

struct HeaderCase {
  const char* name;
  FrameHeader header;
  const char* hex;
};

TEST(YamuxFrame, EncodesAndDecodesHeaders) {
  // For example "open" is version 00, type 01 (window update), flags 0001 (SYN), stream 1 and
  // length 0; the vectors show FIN as 0004 and RST | ACK as 000a. For Ping and GoAway the length
  // field carries the ping value or the go-away code.
  const HeaderCase cases[] = {
      {"open", {FrameType::WindowUpdate, kFlagSyn, 1, 0}, "000100010000000100000000"},
      {"data", {FrameType::Data, 0, 2, 65536}, "000000000000000200010000"},
      {"fin", {FrameType::WindowUpdate, kFlagFin, 3, 0}, "000100040000000300000000"},
      {"rst with ack", {FrameType::Data, kFlagRst | kFlagAck, 0xfffffffe, 7}, "0000000afffffffe00000007"},
      {"ping answer", {FrameType::Ping, kFlagAck, 0, 0xdeadbeef}, "0002000200000000deadbeef"},
      {"go away", {FrameType::GoAway, 0, 0, kGoAwayProtocolError}, "000300000000000000000001"},
  };
  for (const auto& c : cases) {
    Bytes out;
    AppendHeader(out, c.header);
    EXPECT_EQ(ToHex(out), c.hex) << c.name;
    auto back = DecodeHeader(FromHex(c.hex));
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(*back, c.header) << c.name;
  }
}

TEST(YamuxFrame, RejectsBadHeaders) {
  // Version must be 0 and type at most 3, the GoAway value in the vectors above; the short case
  // has only eleven bytes.
  const std::pair<const char*, const char*> cases[] = {
      {"version 1", "010000000000000100000000"},
      {"type 4", "000400000000000100000000"},
      {"type 255", "00ff00000000000100000000"},
      {"short", "0000000000000001000000"},
  };
  for (const auto& [name, hex] : cases) {
    auto r = DecodeHeader(FromHex(hex));
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().Is(kErrProtocolViolation)) << name;
  }
}

TEST(ByteRing, KeepsOrderAcrossWrapAndGrowth) {
  ByteRing ring;
  Bytes expect;
  uint8_t next = 0;
  size_t readPos = 0;
  Bytes out(3000);
  // Interleaved appends and reads of odd sizes wrap the ring and make it grow.
  for (int round = 0; round < 200; ++round) {
    // Chunk sizes cycle through 1..5000 and read requests through 0..2999, so a read may find less
    // than it asks for: in round 1 the ring holds 1 + 38 bytes, and the 53-byte read returns 39.
    Bytes chunk(static_cast<size_t>(round * 37 % 5000 + 1));
    // Byte values count up modulo 256, so any reordering or loss shows in the comparison.
    for (auto& b : chunk) b = next++;
    ring.Append(chunk);
    expect.insert(expect.end(), chunk.begin(), chunk.end());
    size_t n = ring.Read(std::span(out).first(static_cast<size_t>(round * 53 % 3000)));
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], expect[readPos + i]) << round;
    readPos += n;
    ASSERT_EQ(ring.Size(), expect.size() - readPos);
  }
  // Drains the rest and checks that nothing was lost or duplicated.
  while (!ring.Empty()) {
    size_t n = ring.Read(out);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], expect[readPos + i]);
    readPos += n;
  }
  EXPECT_EQ(readPos, expect.size());
}

}  // namespace
}  // namespace larkspan::p2p::yamux
