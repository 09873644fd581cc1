// Time zones read from the system's zoneinfo files (TZif, RFC 8536), for the
// rules that group instants into local hours, days, weeks and months.
//
// The process's own zone (TZ, localtime_r) is never changed: the log lines
// keep the local time the server runs with, while retention periods follow
// the zone the server is configured with. libstdc++ 12 has no usable
// std::chrono time zone database, hence this small reader.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace floe {

// A proleptic Gregorian date.
struct CivilDate {
  int64_t year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
};

// Days since 1970-01-01 of a date, and back.
int64_t daysFromCivil(int64_t year, int month, int day);
CivilDate civilFromDays(int64_t days);
// 0 for Monday to 6 for Sunday (ISO 8601).
int isoWeekday(int64_t days);

// The offset from UTC in force at an instant.
struct ZoneOffset {
  int32_t seconds = 0;       // east of UTC: local time = UTC + seconds
  bool dst = false;          // daylight saving time
  std::string abbreviation;  // "CET", "EDT", "+0530"
};

class TimeZone {
 public:
  TimeZone();  // UTC

  // Reads the zone named like "Europe/Berlin" from `dir`. "UTC" is known
  // without a file, so a machine without tzdata still runs with the default.
  static Result<TimeZone> load(std::string_view name, const std::string& dir = "/usr/share/zoneinfo");
  // A zone from the bytes of a TZif file (version 1 to 4).
  static Result<TimeZone> fromTzif(std::string_view bytes, std::string name);
  // A zone from a POSIX TZ rule such as "CET-1CEST,M3.5.0,M10.5.0/3" (the
  // form TZif files end with, which governs every instant after their last
  // listed transition).
  static Result<TimeZone> fromRule(std::string_view rule);

  const std::string& name() const { return name_; }
  ZoneOffset at(int64_t utcSeconds) const;
  // Seconds since the epoch of the wall-clock time the zone shows.
  int64_t toLocal(int64_t utcSeconds) const { return utcSeconds + at(utcSeconds).seconds; }

  struct Type {
    int32_t offset = 0;
    bool dst = false;
    std::string abbreviation;
  };
  // A POSIX TZ rule: standard time, and optionally daylight saving time
  // between two yearly transitions.
  struct Rule {
    enum class DateForm { kJulianNoLeap, kZeroBased, kMonthWeekDay };
    struct When {
      DateForm form = DateForm::kMonthWeekDay;
      int day = 0;          // Jn: 1..365; n: 0..365; M: day of week 0 (Sunday)..6
      int month = 0;        // M only: 1..12
      int week = 0;         // M only: 1..5, 5 being the last
      int32_t time = 7200;  // local seconds after midnight, -167h..167h
    };
    Type standard;
    bool hasDst = false;
    Type daylight;
    When start, end;
  };

 private:
  std::string name_ = "UTC";
  std::vector<int64_t> transitions_;     // UTC instants, ascending
  std::vector<uint8_t> transitionType_;  // the type in force from each transition
  std::vector<Type> types_;              // types_[0]: before the first transition
  bool hasRule_ = false;
  Rule rule_;

  ZoneOffset byRule(int64_t utcSeconds) const;
};

}  // namespace floe
