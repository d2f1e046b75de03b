/*
 * Checks both percent decoders against one table: PercentDecode leaves a plus sign as is while
 * PercentDecodeQuery turns it into a space. Both decode a single level only, and both refuse the
 * whole input when any percent sign lacks two hex digits after it, even after valid escapes.
 */
#include "util/percent.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace larkspan {
namespace {

struct DecodeCase {
  const char* name;
  std::string_view in;
  std::optional<std::string> plain;  // PercentDecode; nullopt: refused
  std::optional<std::string> query;  // PercentDecodeQuery
};

// %2541 gives %41, not A, showing one decoding pass; %2B yields a literal plus in both decoders.
const DecodeCase kCases[] = {
    {"empty", "", "", ""},
    {"no escapes", "/files/a.txt", "/files/a.txt", "/files/a.txt"},
    {"upper and lower hex", "%2F%2f%41", "//A", "//A"},
    {"plus", "a+b", "a+b", "a b"},
    {"escaped plus stays a plus", "a%2Bb", "a+b", "a+b"},
    {"space and utf-8", "%20%C3%A9", std::string(" \xC3\xA9"), std::string(" \xC3\xA9")},
    {"nul byte", "a%00b", std::string("a\0b", 3), std::string("a\0b", 3)},
    {"escaped percent is not decoded twice", "%2541", "%41", "%41"},
    {"percent at the end", "abc%", std::nullopt, std::nullopt},
    {"one hex digit at the end", "abc%4", std::nullopt, std::nullopt},
    {"not hex", "%zz", std::nullopt, std::nullopt},
    {"second digit not hex", "%4g", std::nullopt, std::nullopt},
    {"bad escape after good ones", "%41%4", std::nullopt, std::nullopt},
};

TEST(PercentDecode, DecodesOrRefusesEachCase) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PercentDecode(c.in), c.plain);
    EXPECT_EQ(PercentDecodeQuery(c.in), c.query);
  }
}

}  // namespace
}  // namespace larkspan
