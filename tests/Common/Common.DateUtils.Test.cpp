/*
 * Pins down the conversions between calendar parts, ISO 8601 text, Unix milliseconds and
 * TDateTime, a count of days from 1899-12-30 whose fraction is the time of day. Text cases go
 * through the parser and back through the formatter, so a few raw values are compared as well to
 * anchor the encoding itself. The local-time tests depend on a fixture that replaces the
 * process-wide TZ while each one runs.
 */
#include "Common.DateUtils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <tuple>

#include "Common.System.h"

using namespace kz;

namespace {

// The sign belongs to the day number only, and the fraction's magnitude always counts forward. So
// -1.5 is day -1 plus 12 hours, while -0.5 falls on day 0 and means the same noon as 0.5.
TEST(DateToISO8601, WritesUtcWithMillisecondsAndZ) {
  const struct {
    TDateTime value;
    const char* text;
  } cases[] = {
      {45000.5, "2023-03-15T12:00:00.000Z"},
      {0.0, "1899-12-30T00:00:00.000Z"},
      {-1.5, "1899-12-29T12:00:00.000Z"},  // before 1899: days back, time forward
      {-0.5, "1899-12-30T12:00:00.000Z"},
      {25569.0 + 0.25 / 86400.0, "1970-01-01T00:00:00.250Z"},
      {45000.0 + (86400000 - 0.4) / 86400000.0, "2023-03-16T00:00:00.000Z"},  // rounds into the next day
      {2958465.99999, "9999-12-31T23:59:59.136Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(DateToISO8601(c.value), c.text) << c.value;
}

// An offset is subtracted to reach UTC: 13:45 at +02:00 gives 11:45, and 13:45 at -05:30 gives
// 19:15.
TEST(ISO8601ToDate, ReadsZonesAndConvertsToUtc) {
  const struct {
    const char* text;
    const char* utc;
  } cases[] = {
      {"2023-03-15T12:00:00.000Z", "2023-03-15T12:00:00.000Z"},
      {"2024-05-17T13:45:00.250+02:00", "2024-05-17T11:45:00.250Z"},
      {"2024-05-17T13:45:00.250-05:30", "2024-05-17T19:15:00.250Z"},
      {"2024-05-17T13:45:00+0200", "2024-05-17T11:45:00.000Z"},
      {"2024-05-17T13:45+02", "2024-05-17T11:45:00.000Z"},
      {"2024-01-01T01:00:00+02:00", "2023-12-31T23:00:00.000Z"},  // back across midnight and year
      {"2024-05-17t13:45:00z", "2024-05-17T13:45:00.000Z"},
      {"2024-05-17 13:45:00", "2024-05-17T13:45:00.000Z"},  // no zone: UTC
      {"2024-05-17", "2024-05-17T00:00:00.000Z"},
      {"2024-05-17T13:45:00.1", "2024-05-17T13:45:00.100Z"},
      {"2024-05-17T13:45:59.9996Z", "2024-05-17T13:46:00.000Z"},  // fraction rounded, carried
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00.000Z"},
      {"1899-12-29T12:00:00Z", "1899-12-29T12:00:00.000Z"},
  };
  for (const auto& c : cases) {
    TDateTime value = -1;
    ASSERT_TRUE(ISO8601ToDate(c.text, value)) << c.text;
    EXPECT_EQ(DateToISO8601(value), c.utc) << c.text;
  }
  TDateTime value;
  ASSERT_TRUE(ISO8601ToDate("1899-12-29T12:00:00Z", value));
  // The loop compares text only, which would miss an error shared by parser and formatter; this
  // checks the number directly.
  EXPECT_DOUBLE_EQ(value, -1.5);
}

TEST(ISO8601ToDate, RejectsMalformedTextWithoutTouchingTheResult) {
  const char* cases[] = {
      "",
      "abc",
      "2024-5-17",
      "2024-13-01",
      "2023-02-29",
      "2024-05-17T",
      "2024-05-17T25:00:00Z",
      "2024-05-17T13:60:00Z",
      "2024-05-17T13:45:60Z",
      "2024-05-17T13:45:00.Z",
      "2024-05-17T13:45:00Zjunk",
      "2024-05-17T13:45:00+2",
      "2024-05-17T13:45:00+02:0",
      "2024-05-17T13:45:00+24:00",
      "2024-05-17T13",
      "0000-01-01",
      " 2024-05-17",
      "2024-05-17T13:45:00 Z",
      "2024-05-17X13:45",
  };
  for (const char* text : cases) {
    // A sentinel no parse should leave behind, so that a result cleared or half written before the
    // failure is noticed.
    TDateTime value = 123.0;
    EXPECT_FALSE(ISO8601ToDate(text, value)) << '"' << text << '"';
    EXPECT_EQ(value, 123.0) << text;
  }
}

TEST(EncodeDateTime, CarriesTheTimeTowardThePastBefore1899) {
  // Adding day -1 and 0.5 plainly would give -0.5, which decodes as noon on the 30th; before day 0
  // the time has to be subtracted instead.
  EXPECT_DOUBLE_EQ(EncodeDateTime({1899, 12, 29, 12, 0, 0, 0}), -1.5);
  EXPECT_DOUBLE_EQ(EncodeDateTime({1899, 12, 30, 6, 0, 0, 0}), 0.25);
  EXPECT_DOUBLE_EQ(EncodeDateTime({2023, 3, 15, 12, 0, 0, 0}), 45000.5);

  const TDateTimeParts p = DecodeDateTime(-1.5);
  EXPECT_EQ(std::tuple(p.Year, p.Month, p.Day, p.Hour), std::tuple(1899, 12, 29, 12));
  // Year 1 is the earliest one accepted, and its large negative day number must still keep the
  // last millisecond of a day.
  const TDateTimeParts q = DecodeDateTime(EncodeDateTime({1, 1, 1, 23, 59, 59, 999}));
  EXPECT_EQ(std::tuple(q.Year, q.Month, q.Day, q.Hour, q.Minute, q.Second, q.Millisecond),
            std::tuple(1, 1, 1, 23, 59, 59, 999));
}

TEST(EncodeDateTime, RefusesComponentsOutOfRange) {
  // Each row breaks a single component, and trailing members left out take their defaults. The
  // 24:00 and second 60 rows show that neither end-of-day notation nor leap seconds are accepted.
  const TDateTimeParts cases[] = {
      {2024, 13, 1},       {2023, 2, 29},          {2024, 4, 31},
      {0, 1, 1},           {10000, 1, 1},          {2024, 1, 1, 24},
      {2024, 1, 1, 0, 60}, {2024, 1, 1, 0, 0, 60}, {2024, 1, 1, 0, 0, 0, 1000},
  };
  for (const auto& c : cases) {
    TDateTime value = 7;
    EXPECT_FALSE(TryEncodeDateTime(c, value)) << c.Year << '-' << c.Month << '-' << c.Day << ' ' << c.Hour;
    EXPECT_THROW(EncodeDateTime(c), Exception);
  }
  EXPECT_THROW(EncodeDate(2023, 2, 29), Exception);
  EXPECT_THROW(EncodeTime(0, 0, 0, -1), Exception);
}

// Runs in a zone given as a POSIX rule (one hour east, two in summer), so
// no time-zone database is needed; restores the process's zone afterwards.
class LocalTimeZone : public testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because the pointer from getenv may no longer be valid once setenv
    // replaces the variable.
    if (const char* tz = std::getenv("TZ")) fSaved = tz;
    // POSIX offsets count westward, hence -1 for one hour east. Summer time runs from the last
    // Sunday in March to the last Sunday in October.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    // The C library keeps its own parsed copy of the zone, so it has to be told to read TZ again.
    tzset();
  }
  void TearDown() override {
    if (fSaved)
      setenv("TZ", fSaved->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  // Empty when TZ was not set at all, which differs from TZ set to an empty string, so TearDown
  // must unset it in that case.
  std::optional<std::string> fSaved;
};

TEST_F(LocalTimeZone, OffsetsFollowDaylightSaving) {
  const TDateTime summer = EncodeDateTime({2024, 7, 1, 10, 0, 0, 0});
  const TDateTime winter = EncodeDateTime({2024, 1, 15, 10, 0, 0, 0});
  EXPECT_EQ(LocalUtcOffsetAtUtc(summer), 7200);
  EXPECT_EQ(LocalUtcOffsetAtUtc(winter), 3600);
  EXPECT_EQ(DateToISO8601(UtcToLocal(summer)), "2024-07-01T12:00:00.000Z");
  EXPECT_EQ(DateToISO8601(LocalToUtc(EncodeDateTime({2024, 7, 1, 12, 0, 0, 0}))), "2024-07-01T10:00:00.000Z");
  EXPECT_EQ(DateToISO8601(LocalToUtc(EncodeDateTime({2024, 1, 15, 11, 0, 0, 0}))), "2024-01-15T10:00:00.000Z");

  // 2024-03-31: local 01:30 is still winter time, 03:30 already summer time,
  // although both are within two hours of the change at 01:00 UTC.
  EXPECT_EQ(LocalUtcOffsetAtLocal(EncodeDateTime({2024, 3, 31, 1, 30, 0, 0})), 3600);
  // Local 01:30 less 3600 s is 00:30 UTC, before the change, and 03:30 less 7200 s is 01:30 UTC,
  // after it. Looking up 01:30 as though it were already UTC would give 7200.
  EXPECT_EQ(LocalUtcOffsetAtLocal(EncodeDateTime({2024, 3, 31, 3, 30, 0, 0})), 7200);
}

// Against the precise system clock: std::time reads the coarse one, which
// may still show the last second a few milliseconds after it has ended.
TEST(NowUtc, AgreesWithTheSystemClock) {
  const auto unixMilliseconds = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // The clock is read on both sides of the call, so the bounds hold however long the test is
  // suspended in between.
  const int64_t before = unixMilliseconds();
  const int64_t now = DateTimeToUnixMilliseconds(NowUtc());
  const int64_t after = unixMilliseconds();
  // One millisecond either way for the rounding of a day fraction.
  EXPECT_GE(now, before - 1);
  EXPECT_LE(now, after + 1);
}

}  // namespace
