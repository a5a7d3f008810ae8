/*
 * Time keeps seconds on an internal epoch, shifted from Unix by kUnixToInternal, plus nanoseconds
 * kept in 0..999999999 by floor division, and a UTC offset that only changes how it is shown.
 * Calendar fields come from DaysFromCivil and CivilFromDays, which convert between day counts and
 * year-month-day. FromCivil and ParseRFC3339 build Times from wall-clock fields, while Civil, the
 * RFC 3339 formatters and FormatDuration render them back as text.
 */
#include "base/time.h"

#include <ctime>
#include <limits>

#include "base/platform.h"

namespace varnel {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm,
// valid for all int64 years we can represent).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Moving January and February into the previous year starts each year in March, so the leap day
  // falls last. Worked example for 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080, and
  // 4*146097+135080-719468=0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Inverse of DaysFromCivil. Adding 719468 counts days from 0000-03-01, and floor division by the
// 146097-day era keeps negative day counts correct.
void CivilFromDays(int64_t z, int64_t* y, int* m, int* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

// Rounds toward negative infinity, unlike `/`: FloorDiv(-1, 1000000000) is -1 where -1/1000000000
// is 0. This is what lets negative nanos borrow a whole second.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The zero padding goes after the sign, so -5 at width 2 becomes "-05".
void AppendPadded(std::string* out, int64_t v, int width) {
  std::string digits = std::to_string(v < 0 ? -v : v);
  if (v < 0) out->push_back('-');
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out->push_back('0');
  out->append(digits);
}

std::string Format(Time t, bool with_fraction) {
  CivilTime c = t.Civil();
  std::string out;
  out.reserve(36);
  AppendPadded(&out, c.year, 4);
  out.push_back('-');
  AppendPadded(&out, c.month, 2);
  out.push_back('-');
  AppendPadded(&out, c.day, 2);
  out.push_back('T');
  AppendPadded(&out, c.hour, 2);
  out.push_back(':');
  AppendPadded(&out, c.minute, 2);
  out.push_back(':');
  AppendPadded(&out, c.second, 2);
  // Trailing zeros are trimmed, so 500000000 ns prints as ".5", and a zero fraction is left out
  // entirely.
  if (with_fraction && c.nanos != 0) {
    std::string frac;
    AppendPadded(&frac, c.nanos, 9);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out.push_back('.');
    out.append(frac);
  }
  // The offset is printed as ±hh:mm and any leftover seconds are dropped, for example -19800
  // becomes "-05:30".
  int32_t off = t.utc_offset_seconds();
  if (off == 0) {
    out.push_back('Z');
  } else {
    out.push_back(off < 0 ? '-' : '+');
    int32_t a = off < 0 ? -off : off;
    AppendPadded(&out, a / 3600, 2);
    out.push_back(':');
    AppendPadded(&out, (a / 60) % 60, 2);
  }
  return out;
}

// Accepts exactly n decimal digits with no sign, and fails rather than reading past the end of s.
bool ParseDigits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian leap rule: 2000 and 2024 get 29 days, while 1900 gets 28.
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

}  // namespace

Time Time::Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return FromUnixNanos(ns);
}

// Normalises nanos into 0..999999999 by moving whole seconds into seconds: FromUnix(10, -1) gives
// 9 s and 999999999 ns.
Time Time::FromUnix(int64_t seconds, int64_t nanos) {
  seconds += FloorDiv(nanos, kNanosPerSecond);
  nanos -= FloorDiv(nanos, kNanosPerSecond) * kNanosPerSecond;
  Time t;
  t.seconds_ = seconds + kUnixToInternal;
  t.nanos_ = static_cast<int32_t>(nanos);
  return t;
}

Time Time::FromUnixMillis(int64_t millis) {
  // Floor-splits millis so that -1 ms becomes second -1 plus 999000000 ns.
  return FromUnix(FloorDiv(millis, 1000), (millis - FloorDiv(millis, 1000) * 1000) * 1'000'000);
}

Time Time::FromUnixNanos(int64_t nanos) {
  return FromUnix(FloorDiv(nanos, kNanosPerSecond), nanos - FloorDiv(nanos, kNanosPerSecond) * kNanosPerSecond);
}

Time Time::FromCivil(int64_t year, int month, int day, int hour, int minute, int second,
                     int32_t nanos, int32_t utc_offset_seconds) {
  // Normalise the month first so that DaysFromCivil sees 1..12.
  int64_t m0 = static_cast<int64_t>(month) - 1;
  // Month 13 becomes January of the next year, and month 0 becomes December of the previous year.
  // Day, hour, minute and second are not range-checked but are added linearly, so January 32 lands
  // on February 1.
  year += FloorDiv(m0, 12);
  m0 -= FloorDiv(m0, 12) * 12;
  int64_t days = DaysFromCivil(year, static_cast<int>(m0) + 1, 1) + (day - 1);
  // Subtracting the offset turns the local wall time into UTC seconds.
  int64_t secs = days * 86400 + static_cast<int64_t>(hour) * 3600 + static_cast<int64_t>(minute) * 60 + second -
                 utc_offset_seconds;
  return FromUnix(secs, nanos).WithOffset(utc_offset_seconds);
}

// nanos_ is never negative, so this is floor division: Unix -0.5 s is second -1 plus 500 ms, which
// gives -500.
int64_t Time::UnixMillis() const { return UnixSeconds() * 1000 + nanos_ / 1'000'000; }

int64_t Time::UnixNanos() const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t s = UnixSeconds();
  // Clamps instead of overflowing; the one-second margin leaves room for adding nanos_.
  if (s > kMax / kNanosPerSecond - 1) return kMax;
  if (s < kMin / kNanosPerSecond + 1) return kMin;
  return s * kNanosPerSecond + nanos_;
}

Time Time::WithOffset(int32_t utc_offset_seconds) const {
  Time t = *this;
  t.offset_ = utc_offset_seconds;
  return t;
}

Time Time::Local() const { return WithOffset(LocalUTCOffsetSeconds(*this)); }

CivilTime Time::Civil() const {
  // Floor-splitting after applying the offset keeps rem in 0..86399 even for times before 1970.
  int64_t local = UnixSeconds() + offset_;
  int64_t days = FloorDiv(local, 86400);
  int64_t rem = local - days * 86400;
  CivilTime c{};
  CivilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>((rem / 60) % 60);
  c.second = static_cast<int>(rem % 60);
  c.nanos = nanos_;
  return c;
}

Time Time::Add(Duration d) const {
  int64_t n = d.count();
  Time t = *this;
  // n % 1e9 keeps the sign of n, and FloorDiv then carries or borrows. With nanos_ 200 and d of
  // -300 ns, total is -100, so seconds drops by 1 and nanos becomes 999999900.
  int64_t total_nanos = static_cast<int64_t>(nanos_) + n % kNanosPerSecond;
  t.seconds_ = seconds_ + n / kNanosPerSecond + FloorDiv(total_nanos, kNanosPerSecond);
  t.nanos_ = static_cast<int32_t>(total_nanos - FloorDiv(total_nanos, kNanosPerSecond) * kNanosPerSecond);
  return t;
}

Duration Time::Sub(Time other) const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t ds = seconds_ - other.seconds_;
  if (ds > kMax / kNanosPerSecond - 1) return Duration(kMax);
  if (ds < kMin / kNanosPerSecond + 1) return Duration(kMin);
  return Duration(ds * kNanosPerSecond + (nanos_ - other.nanos_));
}

Time Time::Truncate(Duration d) const {
  // A zero or negative d returns the time unchanged; otherwise the remainder is cut off measured
  // from Time(), and the offset is restored.
  if (d.count() <= 0) return *this;
  Duration since_zero = Sub(Time());
  Time t = Time().Add(since_zero - Duration(since_zero.count() % d.count()));
  return t.WithOffset(offset_);
}

std::string FormatRFC3339Nano(Time t) { return Format(t, true); }
std::string FormatRFC3339(Time t) { return Format(t, false); }

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Error::New("parsing time \"" + std::string(s) + "\": invalid RFC 3339 time"); };
  int year, month, day, hour, minute, second;
  // Short-circuit order matters, because the size check (20 is the shortest valid form,
  // "YYYY-MM-DDTHH:MM:SSZ") must pass before any fixed index is read.
  if (!ParseDigits(s, 0, 4, &year) || s.size() < 20 || s[4] != '-' || !ParseDigits(s, 5, 2, &month) ||
      s[7] != '-' || !ParseDigits(s, 8, 2, &day) || (s[10] != 'T' && s[10] != 't') ||
      !ParseDigits(s, 11, 2, &hour) || s[13] != ':' || !ParseDigits(s, 14, 2, &minute) || s[16] != ':' ||
      !ParseDigits(s, 17, 2, &second)) {
    return bad();
  }
  // Checks day against the real month length including leap years; a leap second of 60 is
  // rejected.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return bad();
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // Each digit gets the next lower decimal scale, so ".5" gives 500000000. Digits past the ninth
    // are accepted, but they add nothing once scale reaches 0.
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 0) nanos += static_cast<int32_t>((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  // A zone designator is required, and a bare date-time with no zone is rejected.
  if (pos >= s.size()) return bad();
  int32_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    // Only ±hh:mm is accepted. Each ParseDigits call and the pos+3 check bound the indexes that
    // follow them.
    if (!ParseDigits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !ParseDigits(s, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  // Any trailing characters after the zone make the input invalid.
  if (pos != s.size()) return bad();
  return Time::FromCivil(year, month, day, hour, minute, second, nanos, offset);
}

int32_t LocalUTCOffsetSeconds(Time t) { return platform::LocalUTCOffsetSeconds(t.UnixSeconds()); }

Time StartOfLocalDay(Time t) {
  CivilTime c = t.Local().Civil();
  // Resolve local midnight; the offset at midnight may differ from the
  // offset at t across a daylight-saving change.
  Time guess = Time::FromCivil(c.year, c.month, c.day, 0, 0, 0, 0, t.Local().utc_offset_seconds());
  // A second pass uses the offset in effect at the guessed midnight, not at t.
  int32_t off = LocalUTCOffsetSeconds(guess);
  return Time::FromCivil(c.year, c.month, c.day, 0, 0, 0, 0, off);
}

std::string FormatDuration(Duration d) {
  // Same shape as the common "1h2m3.5s" notation.
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Computing the magnitude as -(n+1)+1 in unsigned form avoids overflow for INT64_MIN.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  auto frac = [](uint64_t v, int digits) {
    std::string s = std::to_string(v);
    while (static_cast<int>(s.size()) < digits) s.insert(s.begin(), '0');
    while (!s.empty() && s.back() == '0') s.pop_back();
    return s;
  };
  // Below one second a single unit is used, chosen by size, with a trimmed fraction: 999 gives
  // "999ns", and 1500000 gives "1.5ms".
  if (u < 1'000'000'000ULL) {
    const char* unit;
    uint64_t whole, rest;
    int digits;
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
      return neg ? "-" + out : out;
    } else if (u < 1'000'000ULL) {
      unit = "\xC2\xB5s";
      whole = u / 1000;
      rest = u % 1000;
      digits = 3;
    } else {
      unit = "ms";
      whole = u / 1'000'000;
      rest = u % 1'000'000;
      digits = 6;
    }
    out = std::to_string(whole);
    if (rest) out += "." + frac(rest, digits);
    out += unit;
    return neg ? "-" + out : out;
  }
  // At one second and above, seconds come with a fraction, and minutes and hours are prefixed only
  // when non-zero: 3723.5 s gives "1h2m3.5s", and 3600 s gives "1h0m0s".
  uint64_t secs = u / 1'000'000'000ULL;
  uint64_t rest = u % 1'000'000'000ULL;
  std::string s = std::to_string(secs % 60);
  if (rest) s += "." + frac(rest, 9);
  s += "s";
  uint64_t mins = secs / 60;
  if (mins > 0) {
    s = std::to_string(mins % 60) + "m" + s;
    uint64_t hours = mins / 60;
    if (hours > 0) s = std::to_string(hours) + "h" + s;
  }
  return neg ? "-" + s : s;
}

Clock SystemClock() {
  // Each call of the returned Clock reads the system clock again.
  return [] { return Time::Now(); };
}

}  // namespace varnel
