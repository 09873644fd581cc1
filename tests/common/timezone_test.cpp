// Zones read from the system's zoneinfo: offsets across daylight saving
// changes (the skipped and the repeated hour), the TZ rule that governs
// instants after a file's last transition, and glibc's own reading of the
// same files as the oracle for many instants.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>
#include <string>

#include "common/timezone.h"

namespace floe {
namespace {

int64_t utc(int y, int mo, int d, int h, int mi, int s = 0) { return daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s; }

TimeZone zone(const char* name) {
  auto z = TimeZone::load(name);
  EXPECT_TRUE(z.ok()) << z.error().message();
  return z.ok() ? *z : TimeZone();
}

TEST(TimeZone, OffsetsAroundDaylightSavingChanges) {
  struct Case {
    const char* zone;
    int64_t at;
    int offset;
    const char* abbreviation;
  } cases[] = {
      // Berlin skips 02:00-03:00 on 2026-03-29 (01:00 UTC) and repeats 02:00-03:00 on 2026-10-25.
      {"Europe/Berlin", utc(2026, 3, 29, 0, 59, 59), 3600, "CET"},
      {"Europe/Berlin", utc(2026, 3, 29, 1, 0), 7200, "CEST"},
      {"Europe/Berlin", utc(2026, 10, 25, 0, 59, 59), 7200, "CEST"},
      {"Europe/Berlin", utc(2026, 10, 25, 1, 0), 3600, "CET"},
      // New York skips 02:00 on 2026-03-08 (07:00 UTC) and repeats 01:00 on 2026-11-01 (06:00 UTC).
      {"America/New_York", utc(2026, 3, 8, 6, 59, 59), -18000, "EST"},
      {"America/New_York", utc(2026, 3, 8, 7, 0), -14400, "EDT"},
      {"America/New_York", utc(2026, 11, 1, 5, 59, 59), -14400, "EDT"},
      {"America/New_York", utc(2026, 11, 1, 6, 0), -18000, "EST"},
      // Past the files' listed transitions (2037) their TZ rule decides.
      {"Europe/Berlin", utc(2040, 3, 25, 0, 59, 59), 3600, "CET"},
      {"Europe/Berlin", utc(2040, 3, 25, 1, 0), 7200, "CEST"},
      {"America/New_York", utc(2040, 3, 11, 7, 0), -14400, "EDT"},
      {"America/New_York", utc(2040, 11, 4, 6, 0), -18000, "EST"},
      // Southern summer time spans the new year.
      {"Australia/Sydney", utc(2041, 1, 1, 0, 0), 39600, "AEDT"},
      {"Australia/Sydney", utc(2041, 7, 1, 0, 0), 36000, "AEST"},
      {"Asia/Kolkata", utc(2026, 6, 1, 0, 0), 19800, "IST"},
      {"UTC", utc(2026, 6, 1, 0, 0), 0, "UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.at));
    ZoneOffset o = zone(c.zone).at(c.at);
    EXPECT_EQ(o.seconds, c.offset);
    EXPECT_EQ(o.abbreviation, c.abbreviation);
  }
}

class ProcessZone {
 public:
  explicit ProcessZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ProcessZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(TimeZone, AgreesWithTheCLibraryOnTheSameFiles) {
  const char* zones[] = {"Europe/Berlin",   "America/New_York", "Australia/Sydney", "Australia/Lord_Howe",
                         "Asia/Kolkata",    "America/Sao_Paulo", "Pacific/Chatham", "Africa/Casablanca",
                         "Europe/Dublin",   "America/Nuuk",     "Asia/Jerusalem",   "America/St_Johns"};
  std::mt19937_64 rng(7);
  // 1901 to 2100: the 32-bit era, the listed transitions and the rule beyond.
  std::uniform_int_distribution<int64_t> when(utc(1901, 12, 14, 0, 0), utc(2100, 1, 1, 0, 0));
  for (const char* name : zones) {
    SCOPED_TRACE(name);
    TimeZone z = zone(name);
    ProcessZone pz(name);
    std::vector<int64_t> instants;
    for (int i = 0; i < 3000; i++) instants.push_back(when(rng));
    // Either side of each change the C library sees in 2020-2045.
    for (int64_t t = utc(2020, 1, 1, 0, 0); t < utc(2045, 1, 1, 0, 0); t += 3600) {
      instants.push_back(t);
    }
    for (int64_t t : instants) {
      std::time_t tt = static_cast<std::time_t>(t);
      std::tm tm{};
      ASSERT_NE(::localtime_r(&tt, &tm), nullptr);
      ZoneOffset o = z.at(t);
      ASSERT_EQ(o.seconds, tm.tm_gmtoff) << t;
      ASSERT_EQ(o.abbreviation, tm.tm_zone) << t;
      ASSERT_EQ(o.dst, tm.tm_isdst > 0) << t;
    }
  }
}

TEST(TimeZone, Rules) {
  struct Case {
    const char* rule;
    int64_t at;
    int offset;  // unused when refused
    bool valid;
  } cases[] = {
      {"UTC0", utc(2030, 1, 1, 0, 0), 0, true},
      {"<+0530>-5:30", utc(2030, 1, 1, 0, 0), 19800, true},
      {"<-03>3<-02>,M3.5.0/-2,M10.5.0/-1", utc(2030, 7, 1, 0, 0), -7200, true},
      {"EST5EDT", utc(2030, 7, 1, 0, 0), -14400, true},  // no dates: the US rule
      {"EST5EDT", utc(2030, 1, 1, 0, 0), -18000, true},
      {"IST-2IDT,M3.4.4/26,M10.5.0", utc(2030, 3, 29, 0, 0), 10800, true},  // hours past 24
      {"EST5EDT,0/0,J365/25", utc(2030, 1, 1, 0, 0), -14400, true},        // daylight time all year
      {"XXX3YYY,J60,J300", utc(2032, 3, 1, 12, 0), -7200, true},           // Jn never counts 29 February
      {"XXX3YYY,59,300", utc(2032, 2, 29, 12, 0), -7200, true},            // n does
      {"", 0, 0, false},
      {"C", 0, 0, false},
      {"CET", 0, 0, false},
      {"CET-1CEST,M3.5.0", 0, 0, false},
      {"<+0530-5:30", 0, 0, false},
      {"CET-25", 0, 0, false},
      {"CET-1CEST,M13.1.0,M10.5.0", 0, 0, false},
      {"CET-1:5", 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    auto z = TimeZone::fromRule(c.rule);
    ASSERT_EQ(z.ok(), c.valid);
    if (c.valid) {
      EXPECT_EQ(z->at(c.at).seconds, c.offset);
    }
  }
}

TEST(TimeZone, NamesAndFiles) {
  for (const char* bad : {"", "/etc/localtime", "../etc/passwd", "Europe/../../x", "Europe//Berlin", "a b"}) {
    SCOPED_TRACE(bad);
    auto z = TimeZone::load(bad);
    ASSERT_FALSE(z.ok());
    EXPECT_NE(z.error().message().find("invalid time zone name"), std::string::npos);
  }
  auto missing = TimeZone::load("No/Such_Zone");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("unknown time zone"), std::string::npos);
  // UTC needs no tzdata.
  auto utcZone = TimeZone::load("UTC", "/nonexistent");
  ASSERT_TRUE(utcZone.ok());
  EXPECT_EQ(utcZone->at(0).seconds, 0);
  // A file that is not TZif, and one cut short.
  EXPECT_FALSE(TimeZone::fromTzif("not a zone file at all, but long enough to hold a header", "x").ok());
  auto whole = TimeZone::load("Europe/Berlin");
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->name(), "Europe/Berlin");
  EXPECT_FALSE(TimeZone::fromTzif(std::string(60, '\0').replace(0, 5, "TZif2"), "x").ok());
}

TEST(TimeZone, CivilDates) {
  struct Case {
    int64_t y;
    int m, d, weekday;
  } cases[] = {{1970, 1, 1, 3}, {2000, 2, 29, 1}, {2026, 12, 31, 3}, {2027, 1, 4, 0}, {1900, 3, 1, 3}, {2100, 3, 1, 0}};
  for (const auto& c : cases) {
    int64_t days = daysFromCivil(c.y, c.m, c.d);
    CivilDate back = civilFromDays(days);
    EXPECT_EQ(back.year, c.y);
    EXPECT_EQ(back.month, c.m);
    EXPECT_EQ(back.day, c.d);
    EXPECT_EQ(isoWeekday(days), c.weekday) << c.y << "-" << c.m << "-" << c.d;
  }
}

}  // namespace
}  // namespace floe
