#pragma once
// Local wall-clock time, the one place that asks the C library about the time zone.
#include <chrono>
#include <string>

namespace larkspan {

// "HH:MM:SS" of t in local time, 24-hour clock.
std::string LocalClockText(std::chrono::system_clock::time_point t);

// Offset of local time from UTC at t, in seconds east of Greenwich.
int LocalUtcOffsetSeconds(std::chrono::system_clock::time_point t);

}  // namespace larkspan
