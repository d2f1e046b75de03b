/*
 * Converts Timestamp to and from RFC 3339 text. Format adds the offset to the Unix seconds, splits
 * the result into days and time of day with floor division, and turns the days into a civil date
 * with std::chrono. Parse checks the fixed-width fields, reads an optional fraction and the zone,
 * then subtracts the offset to get back Unix seconds.
 */
#include "settings/timestamp.h"

#include <chrono>
#include <cstdio>

#include "util/localtime.h"

namespace larkspan::settings {

namespace {

using namespace std::chrono;

// Division rounding toward negative infinity: floorDiv(-1, 86400) is -1, where plain / gives 0, so
// times before 1970 land on the previous day.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  // Checks bounds first, so a short string fails instead of being read past its end.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Timestamp Timestamp::Now() {
  auto now = system_clock::now();
  auto ns = duration_cast<nanoseconds>(now.time_since_epoch()).count();
  Timestamp t;
  t.unixSeconds = floorDiv(ns, 1'000'000'000);
  // Because the seconds were floored, nanos stays within 0..999999999 even before 1970: -1.5 s
  // gives -2 s and 500000000 ns.
  t.nanos = static_cast<std::uint32_t>(ns - t.unixSeconds * 1'000'000'000);
  t.offsetSeconds = LocalUtcOffsetSeconds(now);
  return t;
}

Result<std::string> Timestamp::Format() const {
  std::int64_t local = unixSeconds + offsetSeconds;
  std::int64_t days = floorDiv(local, 86400);
  std::int64_t secs = local - days * 86400;
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  int y = static_cast<int>(ymd.year());
  if (y < 0 || y > 9999) return Fail("Time.MarshalJSON: year outside of range [0,9999]");
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", y, static_cast<unsigned>(ymd.month()),
                        static_cast<unsigned>(ymd.day()), static_cast<int>(secs / 3600),
                        static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  std::string out(buf, static_cast<size_t>(n));
  if (nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09u", nanos);
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  int off = offsetSeconds / 60;  // minutes; seconds of an offset are not written
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // An offset of -90 minutes writes "-01:30".
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 60, off % 60);
    out += buf;
  }
  return out;
}

Result<Timestamp> Timestamp::Parse(std::string_view s) {
  auto bad = [&] { return Fail("parsing time \"" + std::string(s) + "\" as RFC 3339"); };
  int y, mo, d, h, mi, se;
  // Twenty characters are the minimum: 19 for date and time plus at least one for the zone.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return bad();
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return bad();
  size_t i = 19;
  std::uint32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    std::uint64_t frac = 0;
    int count = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are consumed but ignored, truncating to nanoseconds.
      if (count < 9) {
        frac = frac * 10 + static_cast<std::uint64_t>(s[i] - '0');
        ++count;
      }
      ++i;
    }
    if (i == start) return bad();
    // Scales to nine digits: ".25" reads 25 with count 2 and becomes 250000000.
    while (count < 9) {
      frac *= 10;
      ++count;
    }
    nanos = static_cast<std::uint32_t>(frac);
  }
  if (i >= s.size()) return bad();
  int offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    // A numeric offset is exactly ±HH:MM, six characters; "+05:30" gives (5*60+30)*60 = 19800
    // seconds.
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
        om > 59)
      return bad();
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  Timestamp t;
  std::int64_t localSecs = static_cast<std::int64_t>(sys_days(ymd).time_since_epoch().count()) * 86400 +
                           h * 3600 + mi * 60 + se;
  // Subtracting the offset turns local time into UTC: 09:00+02:00 becomes 07:00Z.
  t.unixSeconds = localSecs - offset;
  t.nanos = nanos;
  t.offsetSeconds = offset;
  return t;
}

}  // namespace larkspan::settings
