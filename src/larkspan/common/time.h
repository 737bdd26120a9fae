// Time texts.
#pragma once

#include <chrono>
#include <string>

namespace larkspan {

// Current UTC time as ISO 8601 with microseconds and "+00:00":
// "2026-04-13T10:30:00.123456+00:00"; the fraction is left out when it is zero
// ("2026-04-13T10:30:00+00:00").
std::string utc_now_iso();
std::string utc_iso(std::chrono::system_clock::time_point tp);

// Local wall-clock texts for logs and file names.
std::string local_time_hms();                         // "12:34:56"
std::string local_time_format(const char* strftime_format);  // e.g. "%Y%m%d_%H%M%S"

}  // namespace larkspan
