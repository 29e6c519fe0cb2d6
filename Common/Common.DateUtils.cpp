/*
 * Converts between calendar dates, ISO 8601 text, Unix time, local time and the TDateTime double.
 * Encoding checks the components, turns the date into a day number and the time into milliseconds,
 * and joins both in Combine. Adding to a TDateTime below zero would move the time of day the wrong
 * way, so arithmetic uses a linear millisecond count: DateTimeToMilliseconds enters that form and
 * MillisecondsToDateTime leaves it. Decoding, parsing and the zone conversions build on one or
 * both of them.
 */
#include "Common.DateUtils.h"

#include <fmt/format.h>

#include <cmath>
#include <ctime>

#include "Common.System.h"

namespace kz {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back (the
// well-known era-based algorithms; valid for any year).
int64_t DaysFromCivil(int64_t y, int m, int d) noexcept {
  // Years are counted from March here, so January and February belong to the year before and a
  // leap day comes last, where it shifts no other month. For 1970-01-01 this gives y = 1969, era
  // 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int& year, int& month, int& day) noexcept {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The corrections take the leap days out before dividing by 365. On the last day of an era, doe
  // = 146096, they give (146096 - 100 + 4 - 1) / 365 = 399; without the last term the result would
  // be 400, outside the era.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

// Rounds down where C++ division rounds toward zero: FloorDiv(-1, 1000) is -1, not 0. With a
// positive divisor the remainder left over is then never negative.
int64_t FloorDiv(int64_t a, int64_t b) noexcept { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Far beyond year 9999 either way; keeps the millisecond arithmetic finite
// for any double, NaN included.
constexpr double kDayLimit = 1e8;

// The encoders run for every date a database hands back: their steps are
// inlined into them.

[[gnu::always_inline]] inline bool IsLeap(int year) noexcept {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// Days of a month 1..12.
[[gnu::always_inline]] inline int MonthDays(int year, int month) noexcept {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return kDays[month - 1] + (month == 2 && IsLeap(year));
}

// Day count of a valid date, or false.
[[gnu::always_inline]] inline bool DayNumber(int year, int month, int day, int64_t& result) noexcept {
  // The month is tested before MonthDays is called, since that uses it as a table index without a
  // check.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > MonthDays(year, month)) return false;
  result = DaysFromCivil(year, month, day) + UnixDateDelta;
  return true;
}

[[gnu::always_inline]] inline bool TimeMilliseconds(int hour, int minute, int second, int millisecond,
                                                    int64_t& result) noexcept {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || millisecond < 0 ||
      millisecond > 999)
    return false;
  result = ((hour * 60 + minute) * 60 + second) * int64_t{1000} + millisecond;
  return true;
}

// The time counts forward from midnight in both cases, but below day 0 it has to be subtracted.
// Day -1 at 12:00 gives -1 - 0.5 = -1.5; adding would give -0.5, which reads as noon of day 0.
[[gnu::always_inline]] inline TDateTime Combine(int64_t dayNumber, int64_t timeMilliseconds) noexcept {
  const double time = static_cast<double>(timeMilliseconds) / MSecsPerDay;
  const auto date = static_cast<double>(dayNumber);
  return dayNumber >= 0 ? date + time : date - time;
}

[[gnu::always_inline]] inline bool EncodeParts(const TDateTimeParts& p, TDateTime& result) noexcept {
  int64_t days, ms;
  if (!DayNumber(p.Year, p.Month, p.Day, days) || !TimeMilliseconds(p.Hour, p.Minute, p.Second, p.Millisecond, ms))
    return false;
  result = Combine(days, ms);
  return true;
}

int32_t OffsetAtUnixSeconds(time_t seconds) noexcept {
  std::tm local{};
  if (!localtime_r(&seconds, &local)) return 0;
  return static_cast<int32_t>(local.tm_gmtoff);
}

time_t UnixSeconds(TDateTime value) noexcept {
  return static_cast<time_t>(FloorDiv(DateTimeToUnixMilliseconds(value), 1000));
}

// A cursor over ISO 8601 text.
class TIsoReader {
 public:
  explicit TIsoReader(std::string_view text) : fText(text) {}

  bool AtEnd() const noexcept { return fPos == fText.size(); }
  char Peek() const noexcept { return AtEnd() ? '\0' : fText[fPos]; }
  bool Accept(char c) noexcept {
    if (Peek() != c) return false;
    ++fPos;
    return true;
  }
  // Exactly `count` decimal digits.
  bool Digits(int count, int& value) noexcept {
    // On failure the digits read so far stay consumed and value holds a partial number, so a
    // caller has to give up instead of trying another reading.
    value = 0;
    for (int i = 0; i < count; ++i) {
      const char c = Peek();
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
      ++fPos;
    }
    return true;
  }
  // One or more digits after a decimal separator, as milliseconds rounded to
  // the nearest (may give 1000).
  bool FractionMilliseconds(int64_t& milliseconds) noexcept {
    double fraction = 0, scale = 0.1;
    bool any = false;
    while (Peek() >= '0' && Peek() <= '9') {
      fraction += (Peek() - '0') * scale;
      scale /= 10;
      any = true;
      ++fPos;
    }
    // Digits past the third still count: "9996" adds up to 0.9996 and becomes 1000, a full second
    // for the caller to carry.
    milliseconds = std::llround(fraction * 1000);
    return any;
  }

 private:
  std::string_view fText;
  std::size_t fPos = 0;
};

}  // namespace

bool IsLeapYear(int year) noexcept { return IsLeap(year); }

int DaysInMonth(int year, int month) noexcept { return month < 1 || month > 12 ? 0 : MonthDays(year, month); }

bool TryEncodeDate(int year, int month, int day, TDateTime& result) noexcept {
  int64_t days;
  if (!DayNumber(year, month, day, days)) return false;
  result = static_cast<double>(days);
  return true;
}

bool TryEncodeTime(int hour, int minute, int second, int millisecond, TDateTime& result) noexcept {
  int64_t ms;
  if (!TimeMilliseconds(hour, minute, second, millisecond, ms)) return false;
  result = static_cast<double>(ms) / MSecsPerDay;
  return true;
}

bool TryEncodeDateTime(const TDateTimeParts& p, TDateTime& result) noexcept { return EncodeParts(p, result); }

TDateTime EncodeDate(int year, int month, int day) {
  TDateTime result;
  if (!TryEncodeDate(year, month, day, result)) throw Exception("Invalid argument to date encode");
  return result;
}

TDateTime EncodeTime(int hour, int minute, int second, int millisecond) {
  TDateTime result;
  if (!TryEncodeTime(hour, minute, second, millisecond, result)) throw Exception("Invalid argument to time encode");
  return result;
}

TDateTime EncodeDateTime(const TDateTimeParts& parts) {
  TDateTime result;
  if (!EncodeParts(parts, result)) throw Exception("Invalid argument to date encode");
  return result;
}

int64_t DateTimeToMilliseconds(TDateTime value) noexcept {
  // Written as a negated range test so that NaN, which fails both comparisons, is caught too; it
  // becomes -kDayLimit. At the limit the product is 8.64e15, which int64_t holds easily.
  if (!(value > -kDayLimit && value < kDayLimit)) value = value > 0 ? kDayLimit : -kDayLimit;
  // The integer part counts whole days toward the past for negative values,
  // while the time of day always counts forward from midnight.
  const int64_t total = std::llround(value * MSecsPerDay);
  // Division toward zero yields the stored integer part. For -1.5 the total is -129,600,000, so
  // days = -1, time = 43,200,000 and the result is -43,200,000, twelve hours before day 0; the
  // plain total would mean 36 hours.
  const int64_t days = total / MSecsPerDay;
  const int64_t time = (total < 0 ? -total : total) % MSecsPerDay;
  return days * MSecsPerDay + time;
}

TDateTime MillisecondsToDateTime(int64_t milliseconds) noexcept {
  const int64_t days = FloorDiv(milliseconds, MSecsPerDay);
  return Combine(days, milliseconds - days * MSecsPerDay);
}

int64_t DateTimeToUnixMilliseconds(TDateTime value) noexcept {
  return DateTimeToMilliseconds(value) - UnixDateDelta * MSecsPerDay;
}

TDateTime UnixMillisecondsToDateTime(int64_t milliseconds) noexcept {
  return MillisecondsToDateTime(milliseconds + UnixDateDelta * MSecsPerDay);
}

TDateTimeParts DecodeDateTime(TDateTime value) noexcept {
  const int64_t linear = DateTimeToMilliseconds(value);
  const int64_t days = FloorDiv(linear, MSecsPerDay);
  int64_t ms = linear - days * MSecsPerDay;
  TDateTimeParts p;
  CivilFromDays(days - UnixDateDelta, p.Year, p.Month, p.Day);
  p.Millisecond = static_cast<int>(ms % 1000);
  ms /= 1000;
  p.Second = static_cast<int>(ms % 60);
  ms /= 60;
  p.Minute = static_cast<int>(ms % 60);
  p.Hour = static_cast<int>(ms / 60);
  return p;
}

std::string DateToISO8601(TDateTime utc) {
  const TDateTimeParts p = DecodeDateTime(utc);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", p.Year, p.Month, p.Day, p.Hour, p.Minute,
                     p.Second, p.Millisecond);
}

bool ISO8601ToDate(std::string_view text, TDateTime& utc) noexcept {
  TIsoReader in(text);
  int year, month, day;
  if (!in.Digits(4, year) || !in.Accept('-') || !in.Digits(2, month) || !in.Accept('-') || !in.Digits(2, day))
    return false;
  int64_t dayNumber;
  if (!DayNumber(year, month, day, dayNumber)) return false;
  int64_t timeMs = 0, offsetMinutes = 0;
  if (!in.AtEnd()) {
    if (!in.Accept('T') && !in.Accept('t') && !in.Accept(' ')) return false;
    int hour, minute, second = 0;
    int64_t fractionMs = 0;
    if (!in.Digits(2, hour) || !in.Accept(':') || !in.Digits(2, minute)) return false;
    if (in.Accept(':')) {
      if (!in.Digits(2, second)) return false;
      if ((in.Accept('.') || in.Accept(',')) && !in.FractionMilliseconds(fractionMs)) return false;
    }
    if (!TimeMilliseconds(hour, minute, second, 0, timeMs)) return false;
    // Added after the check because a fraction may have rounded up to 1000, which TimeMilliseconds
    // would refuse. 23:59:59.9996 gives 86,399,000 + 1000, midnight of the next day.
    timeMs += fractionMs;
    if (in.Accept('Z') || in.Accept('z')) {
    } else if (in.Peek() == '+' || in.Peek() == '-') {
      const bool east = in.Accept('+');
      if (!east) in.Accept('-');
      int offsetHours, offsetMins = 0;
      if (!in.Digits(2, offsetHours)) return false;
      if (in.Accept(':')) {
        if (!in.Digits(2, offsetMins)) return false;
      } else if (!in.AtEnd() && !in.Digits(2, offsetMins)) {
        return false;
      }
      if (offsetHours > 23 || offsetMins > 59) return false;
      offsetMinutes = (offsetHours * 60 + offsetMins) * (east ? 1 : -1);
    }
    if (!in.AtEnd()) return false;
  }
  // Local time east of UTC is ahead of it, so the offset is subtracted: 12:00+02:00 is 10:00 UTC,
  // and 01:00+02:00 falls on the day before.
  utc = MillisecondsToDateTime(dayNumber * MSecsPerDay + timeMs - offsetMinutes * 60'000);
  return true;
}

int32_t LocalUtcOffsetAtUtc(TDateTime utc) noexcept { return OffsetAtUnixSeconds(UnixSeconds(utc)); }

int32_t LocalUtcOffsetAtLocal(TDateTime local) noexcept {
  // Read the wall-clock time as if it were UTC, step back by the offset in
  // force there and ask again: that lands on the moment whose local time it
  // is, except inside a skipped or repeated hour.
  const time_t asIfUtc = UnixSeconds(local);
  // The second lookup matters near a change. Where the clock goes from +1 h to +2 h at 01:00 UTC,
  // local 01:30 first finds 7200, as 01:30 UTC is past the change; stepping back to 23:30 UTC
  // finds 3600, the offset in force.
  const int32_t first = OffsetAtUnixSeconds(asIfUtc);
  return OffsetAtUnixSeconds(asIfUtc - first);
}

TDateTime UtcToLocal(TDateTime utc) noexcept {
  return MillisecondsToDateTime(DateTimeToMilliseconds(utc) + int64_t{LocalUtcOffsetAtUtc(utc)} * 1000);
}

TDateTime LocalToUtc(TDateTime local) noexcept {
  return MillisecondsToDateTime(DateTimeToMilliseconds(local) - int64_t{LocalUtcOffsetAtLocal(local)} * 1000);
}

TDateTime NowUtc() noexcept {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Nanoseconds are cut to milliseconds, not rounded, so 999,999,999 ns gives 999 and does not
  // spill into the next second.
  return UnixMillisecondsToDateTime(int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1'000'000);
}

}  // namespace kz
