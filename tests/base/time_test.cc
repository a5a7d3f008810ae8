/*
 * Checks the Time value type. It covers RFC 3339 formatting and parsing with offsets and
 * nanosecond fractions, the zero value, Unix conversions and arithmetic, the start of the local
 * day under a chosen zone, and duration formatting.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace varnel {
namespace {

TEST(TimeTest, FormatsRfc3339WithTrimmedFraction) {
  struct Case {
    Time t;
    const char* want;
  } cases[] = {
      {Time(), "0001-01-01T00:00:00Z"},
      {Time::FromUnix(0), "1970-01-01T00:00:00Z"},
      {Time::FromCivil(2025, 3, 4, 5, 6, 7, 120'000'000), "2025-03-04T05:06:07.12Z"},
      {Time::FromCivil(2025, 3, 4, 5, 6, 7, 1), "2025-03-04T05:06:07.000000001Z"},
      {Time::FromCivil(2025, 3, 4, 5, 6, 7, 0, -(5 * 3600 + 30 * 60)), "2025-03-04T05:06:07-05:30"},
      {Time::FromUnix(-1, 500'000'000), "1969-12-31T23:59:59.5Z"},
  };
  // Trailing zeros of the fraction are dropped, so 120'000'000 ns prints as .12, while 1 ns keeps
  // all nine digits. A whole second prints no fraction, and a -5:30 offset prints as -05:30
  // instead of Z.
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339Nano(c.t), c.want);
}

TEST(TimeTest, ParsesOffsetsAndFractions) {
  auto t = ParseRFC3339("2026-12-10T10:00:00.123+01:00");
  ASSERT_TRUE(t.ok());
  // 10:00 at +01:00 is 09:00 UTC. The parsed value keeps its offset, yet it equals the Z form of
  // the same instant.
  EXPECT_EQ(FormatRFC3339Nano(t->UTC()), "2026-12-10T09:00:00.123Z");
  EXPECT_EQ(t->utc_offset_seconds(), 3600);
  EXPECT_EQ(*ParseRFC3339("2026-12-10T09:00:00.123Z"), *t);
  // These are refused: empty input, a date alone, no offset, month 13, February 30, a dot with no
  // digits, trailing text, and a space in place of T.
  for (const char* bad : {"", "2026-12-10", "2026-12-10T10:00:00", "2026-13-10T10:00:00Z", "2026-02-30T10:00:00Z",
                          "2026-12-10T10:00:00.Z", "2026-12-10T10:00:00Zjunk", "2026-12-10 10:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad).ok()) << bad;
  }
}

TEST(TimeTest, ZeroTimeAndUnixConversions) {
  EXPECT_TRUE(Time().IsZero());
  // The zero Time lies before the Unix epoch, so its millisecond count is negative.
  EXPECT_LT(Time().UnixMillis(), 0);
  Time t = Time::FromUnixMillis(-1);
  // -1 ms floors to second -1 plus 999'000'000 ns, which keeps the nanosecond part non-negative.
  EXPECT_EQ(t.UnixSeconds(), -1);
  EXPECT_EQ(t.Nanos(), 999'000'000);
  // 1.5 s plus 600 ms is 2.1 s, or 2100 ms.
  EXPECT_EQ(Time::FromUnixNanos(1'500'000'000).Add(std::chrono::milliseconds(600)).UnixMillis(), 2100);
  // 10 s minus 7 s and 500 ns leaves 2'999'999'500 ns.
  EXPECT_EQ(Time::FromUnix(10).Sub(Time::FromUnix(7, 500)), Duration(2'999'999'500));
}

TEST(TimeTest, LocalDayFollowsTimeZone) {
  testing::ScopedEnv tz("TZ", "Asia/Tokyo");
  tzset();
  Time t = ParseRFC3339("2026-12-10T20:00:00Z").value();  // 05:00 on the 11th in Tokyo
  // The local day starts at midnight Tokyo time, which is 15:00 UTC on the previous day.
  EXPECT_EQ(FormatRFC3339(StartOfLocalDay(t)), "2026-12-11T00:00:00+09:00");
  EXPECT_EQ(FormatRFC3339Nano(StartOfLocalDay(t).UTC()), "2026-12-10T15:00:00Z");
}

TEST(TimeTest, FormatsDurations) {
  EXPECT_EQ(FormatDuration(Duration(0)), "0s");
  EXPECT_EQ(FormatDuration(std::chrono::milliseconds(250)), "250ms");
  EXPECT_EQ(FormatDuration(std::chrono::milliseconds(1500)), "1.5s");
  EXPECT_EQ(FormatDuration(std::chrono::seconds(300)), "5m0s");
  EXPECT_EQ(FormatDuration(std::chrono::seconds(3723)), "1h2m3s");
}

}  // namespace
}  // namespace varnel
