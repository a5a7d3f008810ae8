// Points in time with nanosecond precision and a fixed UTC offset.
//
// A default-constructed Time is the zero time, 0001-01-01T00:00:00Z, which
// stands for "no time" in records and files. Comparisons compare instants;
// the offset only affects formatting and civil fields.
#ifndef VARNEL_BASE_TIME_H_
#define VARNEL_BASE_TIME_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace varnel {

using Duration = std::chrono::nanoseconds;

struct CivilTime {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
  int hour, minute, second;
  int32_t nanos;
};

class Time {
 public:
  Time() = default;  // the zero time

  static Time Now();
  static Time FromUnix(int64_t seconds, int64_t nanos = 0);
  static Time FromUnixMillis(int64_t millis);
  static Time FromUnixNanos(int64_t nanos);
  // Civil time in the given offset (seconds east of UTC). Fields may be out
  // of range (e.g. hour 25) and are normalised.
  static Time FromCivil(int64_t year, int month, int day, int hour, int minute, int second,
                        int32_t nanos = 0, int32_t utc_offset_seconds = 0);

  bool IsZero() const { return seconds_ == 0 && nanos_ == 0; }
  int64_t UnixSeconds() const { return seconds_ - kUnixToInternal; }
  int32_t Nanos() const { return nanos_; }  // 0..999999999
  // Floor of milliseconds since the Unix epoch.
  int64_t UnixMillis() const;
  // Nanoseconds since the Unix epoch; saturates outside ~1678..2262.
  int64_t UnixNanos() const;
  int32_t utc_offset_seconds() const { return offset_; }

  Time UTC() const { return WithOffset(0); }
  // The same instant in the machine's local time zone.
  Time Local() const;
  Time WithOffset(int32_t utc_offset_seconds) const;

  CivilTime Civil() const;  // in this time's own offset

  Time Add(Duration d) const;
  Duration Sub(Time other) const;  // this - other, saturating
  Time Truncate(Duration d) const;  // rounds down to a multiple of d since the zero time (UTC)

  friend bool operator==(const Time& a, const Time& b) {
    return a.seconds_ == b.seconds_ && a.nanos_ == b.nanos_;
  }
  friend auto operator<=>(const Time& a, const Time& b) {
    if (auto c = a.seconds_ <=> b.seconds_; c != 0) return c;
    return a.nanos_ <=> b.nanos_;
  }

 private:
  // Seconds from 0001-01-01T00:00:00Z to 1970-01-01T00:00:00Z.
  static constexpr int64_t kUnixToInternal = 62135596800;

  int64_t seconds_ = 0;  // since 0001-01-01T00:00:00Z
  int32_t nanos_ = 0;
  int32_t offset_ = 0;
};

// RFC 3339 with up to nine fractional digits, trailing zeros dropped (no
// fraction when zero), then "Z" for UTC or "+hh:mm"/"-hh:mm".
std::string FormatRFC3339Nano(Time t);
// RFC 3339 with whole seconds.
std::string FormatRFC3339(Time t);
// Parses RFC 3339: "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)". The
// separator may be "T" or "t", the zone "Z" or "z". The result keeps the
// parsed offset.
Result<Time> ParseRFC3339(std::string_view text);

// Offset east of UTC, in seconds, of the machine's local zone at `t`.
int32_t LocalUTCOffsetSeconds(Time t);
// Local midnight at the start of t's local calendar day, in local time.
Time StartOfLocalDay(Time t);

// Human text of a duration in the style "1.5s", "250ms", "2m0s", "1h2m3s".
std::string FormatDuration(Duration d);

// A source of the current time, replaceable in tests.
using Clock = std::function<Time()>;
Clock SystemClock();

}  // namespace varnel

#endif  // VARNEL_BASE_TIME_H_
