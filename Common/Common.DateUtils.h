// Date-times as the system stores them: TDateTime is a double counting days
// since 1899-12-30 00:00, the fraction being the time of day. Before that
// day the integer part counts days backwards and the fraction is still the
// time of day, so -1.5 is 1899-12-29 12:00 (and -0.5 is the same moment as
// 0.5). Server time stamps are UTC; local time appears only where a storage
// keeps it. All functions are thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kz {

using TDateTime = double;

// Stands for a missing date; like 0.0 it counts as no date wherever a date
// is tested or written.
inline constexpr TDateTime NullDate = -700000.0;

inline constexpr int64_t MSecsPerDay = 86'400'000;
inline constexpr int64_t SecsPerDay = 86'400;
// Day count of 1970-01-01, the Unix epoch.
inline constexpr int64_t UnixDateDelta = 25'569;

// The broken-down form of a date-time. Years run from 1 to 9999 for the
// encoders; decoding works for any value.
struct TDateTimeParts {
  int Year = 0, Month = 0, Day = 0;
  int Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
};

bool IsLeapYear(int year) noexcept;
// 0 for a month outside 1..12.
int DaysInMonth(int year, int month) noexcept;

// The Try forms answer false for a component out of range (month 13, hour
// 24, 30 February ...); the others raise kz::Exception then.
bool TryEncodeDate(int year, int month, int day, TDateTime& result) noexcept;
bool TryEncodeTime(int hour, int minute, int second, int millisecond, TDateTime& result) noexcept;
bool TryEncodeDateTime(const TDateTimeParts& parts, TDateTime& result) noexcept;
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int millisecond);
// The date plus the time of day; for a day count below 0 the time of day is
// subtracted, following the representation described above.
TDateTime EncodeDateTime(const TDateTimeParts& parts);

// Breaks a date-time down to the nearest millisecond.
TDateTimeParts DecodeDateTime(TDateTime value) noexcept;

// Milliseconds since 1899-12-30 00:00 on a linear time line (negative
// before), rounded to the nearest millisecond; and back. These are the
// forms in which date-times can be added to and compared.
int64_t DateTimeToMilliseconds(TDateTime value) noexcept;
TDateTime MillisecondsToDateTime(int64_t milliseconds) noexcept;

// Unix time in milliseconds and back.
int64_t DateTimeToUnixMilliseconds(TDateTime value) noexcept;
TDateTime UnixMillisecondsToDateTime(int64_t milliseconds) noexcept;

// "yyyy-mm-ddThh:nn:ss.zzzZ" of a UTC date-time.
std::string DateToISO8601(TDateTime utc);
// Reads an ISO 8601 date ("yyyy-mm-dd") or date-time ("yyyy-mm-ddThh:nn",
// optionally ":ss" and a fraction of any length, rounded to milliseconds;
// "T" may also be "t" or a blank) with an optional zone: "Z", "+hh:mm",
// "+hhmm" or "+hh" (and "-"). A text without a zone is taken as UTC; an
// offset is converted to UTC. Answers false for anything else, leaving
// `utc` untouched.
bool ISO8601ToDate(std::string_view text, TDateTime& utc) noexcept;

// Offset of the local time zone from UTC, in seconds (east positive), in
// force at a UTC moment / at a local wall-clock time. For a local time that
// a daylight-saving change skips or repeats, the zone's answer for the
// moment just found is taken; daylight saving is not forced either way.
int32_t LocalUtcOffsetAtUtc(TDateTime utc) noexcept;
int32_t LocalUtcOffsetAtLocal(TDateTime local) noexcept;
TDateTime UtcToLocal(TDateTime utc) noexcept;
TDateTime LocalToUtc(TDateTime local) noexcept;

// The current UTC time, to the millisecond.
TDateTime NowUtc() noexcept;

}  // namespace kz
