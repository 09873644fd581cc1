// The time forms: RFC 3339, the database text form and its reading rules,
// and the HTTP date. Zones are set per test through TZ.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

#include "common/timefmt.h"

namespace {

using floe::SysTime;
using floe::ZonedTime;

// Sets the process-wide TZ variable for one scope and restores the earlier state at the end, so
// what toLocal returns depends on the test and not on the machine. Because the state is shared by
// the whole process, guards that overlap must be nested, and no other thread may read the
// environment meanwhile.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    const char* old = std::getenv("TZ");
    // The text is copied before setenv runs, since the pointer from getenv may no longer be good
    // once the variable changes.
    if (old) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // The C library caches the zone it has read, so tzset must run again after TZ is put back.
  ~ZoneGuard() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty means TZ was not set at all, which is restored with unsetenv and not by setting an empty
  // string.
  std::optional<std::string> old_;
};

// Seconds and nanoseconds since the epoch of a UTC civil time.
SysTime utc(int y, int mo, int d, int h, int mi, int s, int64_t ns = 0) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so January 2024 is stored as 124 and 0.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC whatever TZ says, so this helper gives the same instant under
  // any ZoneGuard. Nanoseconds are added forwards even before the epoch: 1969-12-31 23:59:59 with
  // 500000000 ns is -1 s + 0.5 s = -0.5 s.
  return SysTime(std::chrono::seconds(::timegm(&tm)) + std::chrono::nanoseconds(ns));
}

TEST(TimeFormat, LocalForms) {
  // POSIX zone strings count westwards, so EST5 is UTC-5. The rules start daylight time on the
  // second Sunday of March and end it on the first Sunday of November.
  ZoneGuard zone("EST5EDT,M3.2.0,M11.1.0");
  struct Case {
    SysTime t;
    const char* db;
    const char* rfc;
  };
  // 04:59:59 UTC on 1 March less five hours falls on the leap day, 29 February. Fractions lose
  // their trailing zeros (250000000 ns is .25) and a zero fraction leaves no dot. The 1969 row has
  // a negative count, so its seconds must round down, not towards zero, to give 59.5.
  const std::vector<Case> cases = {
      {utc(2024, 1, 15, 12, 0, 0), "2024-01-15 07:00:00 -0500 EST", "2024-01-15T07:00:00-05:00"},
      {utc(2024, 7, 1, 12, 30, 5, 250000000), "2024-07-01 08:30:05.25 -0400 EDT", "2024-07-01T08:30:05.25-04:00"},
      {utc(2024, 3, 1, 4, 59, 59, 1), "2024-02-29 23:59:59.000000001 -0500 EST",
       "2024-02-29T23:59:59.000000001-05:00"},
      {utc(2024, 3, 1, 0, 0, 0, 123456789), "2024-02-29 19:00:00.123456789 -0500 EST",
       "2024-02-29T19:00:00.123456789-05:00"},
      {utc(1969, 12, 31, 23, 59, 59, 500000000), "1969-12-31 18:59:59.5 -0500 EST", "1969-12-31T18:59:59.5-05:00"},
  };
  for (const auto& c : cases) {
    ZonedTime z = floe::toLocal(c.t);
    EXPECT_EQ(floe::formatDbTime(z), c.db);
    EXPECT_EQ(floe::formatRFC3339(z), c.rfc);
  }
}

TEST(TimeFormat, UtcAndOffsetOnlyZones) {
  {
    // A zero offset is written as Z in the RFC 3339 form, while the database form keeps +0000 and
    // the name.
    ZoneGuard zone("UTC0");
    ZonedTime z = floe::toLocal(utc(2024, 3, 1, 13, 5, 9, 100000000));
    EXPECT_EQ(floe::formatRFC3339(z), "2024-03-01T13:05:09.1Z");
    EXPECT_EQ(floe::formatDbTime(z), "2024-03-01 13:05:09.1 +0000 UTC");
  }
  {
    // Angle brackets allow a zone name with digits and signs, and -5:30 means east of UTC:
    // 13:05:09 becomes 18:35:09. The name equals the offset, so the database form shows +0530
    // twice.
    ZoneGuard zone("<+0530>-5:30");
    ZonedTime z = floe::toLocal(utc(2024, 3, 1, 13, 5, 9));
    EXPECT_EQ(floe::formatDbTime(z), "2024-03-01 18:35:09 +0530 +0530");
    EXPECT_EQ(floe::formatRFC3339(z), "2024-03-01T18:35:09+05:30");
    // A zone named only by its offset reads back.
    auto back = floe::parseDbTime(floe::formatDbTime(z));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->instant, z.instant);
  }
  // With an empty zone name the formatter writes the offset again in its place.
  ZonedTime noName{utc(2024, 3, 1, 13, 5, 9), 3600, ""};
  EXPECT_EQ(floe::formatDbTime(noName), "2024-03-01 14:05:09 +0100 +0100");
}

TEST(TimeFormat, ReadingRules) {
  // The local zone is deliberately not UTC, so a reader that used it for texts without a zone
  // would miss the expected instants by hours.
  ZoneGuard zone("EST5EDT,M3.2.0,M11.1.0");
  struct Case {
    const char* text;
    std::optional<SysTime> instant;  // nullopt: the read fails
    // The defaults describe a text that names no zone, which is read as UTC.
    int offset = 0;
    const char* name = "UTC";
  };
  // The instant is the written time less its offset: 14:05:09 +0100 is 13:05:09 UTC. Digits past
  // the ninth are cut off, a comma may start the fraction, and the hour may have one digit but the
  // month may not. An offset with a colon leaves the name empty, whereas one set off by a space
  // needs an upper-case abbreviation after it.
  const std::vector<Case> cases = {
      {"2024-03-01 14:05:09.25 +0100 CET m=+12.5", utc(2024, 3, 1, 13, 5, 9, 250000000), 3600, "CET"},
      {"2024-03-01 14:05:09.25 +0100 CET", utc(2024, 3, 1, 13, 5, 9, 250000000), 3600, "CET"},
      {"  2024-03-01 14:05:09 +0100 CET  ", utc(2024, 3, 1, 13, 5, 9), 3600, "CET"},
      {"2024-07-01 08:30:05 -0400 EDT", utc(2024, 7, 1, 12, 30, 5), -4 * 3600, "EDT"},
      // the offset wins over what the abbreviation names locally
      {"2024-03-01 14:05:09 +0100 EST", utc(2024, 3, 1, 13, 5, 9), 3600, "EST"},
      {"2024-03-01 14:05:09 +0000 GMT", utc(2024, 3, 1, 14, 5, 9), 0, "GMT"},
      {"2024-03-01 13:05:09", utc(2024, 3, 1, 13, 5, 9)},
      {"2024-03-01 13:05:09Z", utc(2024, 3, 1, 13, 5, 9)},
      {"2024-03-01T13:05:09.5Z", utc(2024, 3, 1, 13, 5, 9, 500000000)},
      {"2024-03-01 13:05:09.123456789123", utc(2024, 3, 1, 13, 5, 9, 123456789)},
      {"2024-03-01 13:05:09,5", utc(2024, 3, 1, 13, 5, 9, 500000000)},
      {"2024-03-01 14:05:09+01:00", utc(2024, 3, 1, 13, 5, 9), 3600, ""},
      {"2024-03-01T08:05:09.75-05:00", utc(2024, 3, 1, 13, 5, 9, 750000000), -5 * 3600, ""},
      {"2024-03-01T13:05:09+00:00Z", utc(2024, 3, 1, 13, 5, 9)},
      {"2024-03-01 13:05", utc(2024, 3, 1, 13, 5, 0)},
      {"2024-03-01T13:05", utc(2024, 3, 1, 13, 5, 0)},
      {"2024-03-01", utc(2024, 3, 1, 0, 0, 0)},
      {"2024-03-01Z", utc(2024, 3, 1, 0, 0, 0)},
      {"2024-03-01 3:05:09", utc(2024, 3, 1, 3, 5, 9)},
      {"2024-02-29", utc(2024, 2, 29, 0, 0, 0)},
      {"", std::nullopt},
      {"garbage", std::nullopt},
      {"2023-02-29", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"2024-03-01 24:00:00", std::nullopt},
      {"2024-03-01 13:60", std::nullopt},
      {"2024-3-01", std::nullopt},
      {"2024-03-01 13:05:09 +0100", std::nullopt},
      {"2024-03-01 13:05:09 +0100 cet", std::nullopt},
      {"2024-03-01 13:05:09+0100", std::nullopt},
      {"2024-03-01 13:05:09ZZ", std::nullopt},
      {"2024-03-01 13:05:09 junk", std::nullopt},
      {"2024-03-01T13:05:09.5 m=+1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = floe::parseDbTime(c.text);
    // Rows that must fail stop here, because there is neither a parsed value nor an expected
    // instant to read.
    if (!c.instant) {
      EXPECT_FALSE(r.ok());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->instant, *c.instant);
    EXPECT_EQ(r->offsetSeconds, c.offset);
    EXPECT_EQ(r->zoneName, c.name);
  }
}

TEST(TimeFormat, WrittenFormReadsBackInEveryZone) {
  // The list mixes east and west, a half-hour offset, numeric names and a southern zone, where
  // daylight time falls in January.
  for (const char* tz : {"EST5EDT,M3.2.0,M11.1.0", "UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "<+0530>-5:30",
                         "<-03>3", "NZST-12NZDT,M9.5.0,M4.1.0/3"}) {
    ZoneGuard zone(tz);
    for (SysTime t : {utc(2024, 1, 1, 0, 0, 0), utc(2024, 7, 15, 23, 59, 59, 999999999),
                      utc(2000, 2, 29, 12, 0, 0, 10)}) {
      ZonedTime z = floe::toLocal(t);
      std::string text = floe::formatDbTime(z);
      // The added m= reading must be ignored.
      auto back = floe::parseDbTime(text + " m=+0.000000001");
      ASSERT_TRUE(back.ok()) << tz << " " << text;
      EXPECT_EQ(back->instant, t) << text;
      // Equal instants alone would not reveal a lost offset or zone name, so the parsed value is
      // formatted again and compared as text.
      EXPECT_EQ(floe::formatDbTime(*back), text);
    }
  }
}

TEST(TimeFormat, HttpDate) {
  // The fraction is dropped, not rounded: 5.999999999 seconds still prints as 05.
  EXPECT_EQ(floe::formatHttpDate(utc(2006, 1, 2, 15, 4, 5, 999999999)), "Mon, 02 Jan 2006 15:04:05 GMT");
  EXPECT_EQ(floe::formatHttpDate(utc(2024, 2, 29, 0, 0, 0)), "Thu, 29 Feb 2024 00:00:00 GMT");
  EXPECT_EQ(floe::formatHttpDate(SysTime(std::chrono::seconds(-1))), "Wed, 31 Dec 1969 23:59:59 GMT");
  ZoneGuard zone("CET-1CEST,M3.5.0,M10.5.0/3");  // the local zone plays no part
  // In this zone the local time would be 01:30 on Tuesday 2 July, so both day and hour would give
  // away a local conversion.
  EXPECT_EQ(floe::formatHttpDate(utc(2024, 7, 1, 23, 30, 0)), "Mon, 01 Jul 2024 23:30:00 GMT");
}

TEST(TimeFormat, NowIsTheSystemClock) {
  auto before = std::chrono::system_clock::now();
  SysTime n = floe::now();
  auto after = std::chrono::system_clock::now();
  // Both bounds are cast to the nanosecond type that now() returns. The check assumes the system
  // clock is not set back between the three readings.
  EXPECT_GE(n, std::chrono::time_point_cast<std::chrono::nanoseconds>(before));
  EXPECT_LE(n, std::chrono::time_point_cast<std::chrono::nanoseconds>(after));
}

}  // namespace
