/*
 * Breaks a time point into local or UTC fields with each platform's reentrant C functions. The
 * local offset is derived by reading both breakdowns as if they were UTC and subtracting one from
 * the other.
 */
#include "util/localtime.h"

#include <cstdio>
#include <ctime>

namespace larkspan {

namespace {

std::tm localTm(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  return tm;
}

std::tm utcTm(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  return tm;
}

// Seconds since 1970 of a broken-down time read as UTC (timegm without the extension).
long long civilSeconds(const std::tm& tm) {
  using namespace std::chrono;
  // Days since 1970 come from chrono's civil calendar, so no platform timegm is needed.
  auto days = sys_days(year(tm.tm_year + 1900) / month(static_cast<unsigned>(tm.tm_mon + 1)) /
                       day(static_cast<unsigned>(tm.tm_mday)));
  return static_cast<long long>(days.time_since_epoch().count()) * 86400 + tm.tm_hour * 3600LL +
         tm.tm_min * 60LL + tm.tm_sec;
}

}  // namespace

std::string LocalClockText(std::chrono::system_clock::time_point t) {
  std::tm tm = localTm(std::chrono::system_clock::to_time_t(t));
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

int LocalUtcOffsetSeconds(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  // Both breakdowns of one instant are read as UTC, and their difference is the offset; e.g. local
  // 14:00 against UTC 12:00 gives 7200.
  return static_cast<int>(civilSeconds(localTm(tt)) - civilSeconds(utcTm(tt)));
}

}  // namespace larkspan
