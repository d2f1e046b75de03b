#pragma once
// A moment together with the UTC offset it is shown in, written as RFC 3339 text with up to
// nine fraction digits ("2025-03-01T09:05:07.25+02:00", "…Z" for a zero offset).
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace larkspan::settings {

struct Timestamp {
  // 0001-01-01T00:00:00Z, the zero value.
  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;

  std::int64_t unixSeconds = kZeroUnixSeconds;
  std::uint32_t nanos = 0;      // 0..999999999
  std::int32_t offsetSeconds = 0;  // east of UTC

  // The current time in the local time zone.
  static Timestamp Now();
  bool IsZero() const { return unixSeconds == kZeroUnixSeconds && nanos == 0; }
  bool operator==(const Timestamp&) const = default;

  // Fails for a year outside 0..9999, which RFC 3339 cannot write.
  Result<std::string> Format() const;
  static Result<Timestamp> Parse(std::string_view text);
};

}  // namespace larkspan::settings
