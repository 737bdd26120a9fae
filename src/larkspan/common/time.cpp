/*
 * Formats clock readings as text, UTC in ISO form or local time by a strftime pattern, through the
 * reentrant calls so that threads do not share a result buffer.
 */
#include "larkspan/common/time.h"

#include <ctime>
#include <cstdio>

namespace larkspan {

std::string utc_iso(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(tp.time_since_epoch()).count();
  long long secs = us / 1000000;
  long long frac = us % 1000000;
  // Division truncates toward zero, so times before the epoch need a borrow: -1 microsecond
  // becomes second -1 with fraction 999999.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  if (frac == 0) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  }
  return buf;
}

std::string utc_now_iso() { return utc_iso(std::chrono::system_clock::now()); }

std::string local_time_format(const char* strftime_format) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[128];
  // Yields 0, and so an empty string, when the result does not fit in the buffer.
  size_t n = std::strftime(buf, sizeof buf, strftime_format, &tm);
  return std::string(buf, n);
}

std::string local_time_hms() { return local_time_format("%H:%M:%S"); }

}  // namespace larkspan
