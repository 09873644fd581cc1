#include "common/timefmt.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>

#include "common/strings.h"

namespace floe {

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

// A wall-clock reading in some offset that the struct itself does not carry; whoever fills or
// reads it must apply the offset.
struct Civil {
  int64_t year;
  int month, day, hour, minute, second;
  int64_t nanos;
};

// Rounds toward minus infinity where C++ division truncates toward zero, so times before 1970 land
// on the right day: second -1 over 86400 gives day -1, not day 0.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int m, int d) {
  // January and February count as the end of the previous year, which puts the leap day last and
  // keeps the month offsets below fixed.
  y -= m <= 2;
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // With March as month 0, (153 * month + 2) / 5 is the number of days before that month: April
  // gives 155 / 5 = 31, May 308 / 5 = 61.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year cycle has 146097 days, and 719468 moves day 0 from 0000-03-01 to 1970-01-01. For
  // 1970-01-01 the cycle is 4 and the day in it 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// The inverse of daysFromCivil, with the same years starting in March.
void civilFromDays(int64_t z, int64_t* y, int* m, int* d) {
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes out the leap days so that 365 divides evenly. The last term matters only on the final
  // day of a cycle: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must already be within 1 to 12, as it indexes the table.
int daysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && isLeap(year)) return 29;
  return kDays[month - 1];
}

// Whole seconds (floored) and the nanoseconds past them.
void splitInstant(SysTime t, int64_t* secs, int64_t* nanos) {
  // Flooring keeps the nanoseconds within 0 to 999999999 even before 1970: -1 ns becomes second -1
  // and 999999999 ns.
  int64_t ns = t.time_since_epoch().count();
  *secs = floorDiv(ns, kNanosPerSecond);
  *nanos = ns - *secs * kNanosPerSecond;
}

Civil civilOf(SysTime t, int offsetSeconds) {
  int64_t secs, nanos;
  splitInstant(t, &secs, &nanos);
  // The offset goes in before the split into days, so that it can move the date as well as the
  // hour.
  int64_t local = secs + offsetSeconds;
  int64_t days = floorDiv(local, 86400);
  int64_t rem = local - days * 86400;
  Civil c{};
  civilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  c.nanos = nanos;
  return c;
}

std::string dateTime(const Civil& c, char sep) {
  return strf("%04lld-%02d-%02d%c%02d:%02d:%02d", static_cast<long long>(c.year), c.month, c.day, sep, c.hour,
              c.minute, c.second);
}

// ".25" for 250ms: up to nine digits, trailing zeros dropped, nothing for zero.
std::string fraction(int64_t nanos) {
  if (nanos == 0) return "";
  // The padding keeps leading zeros significant: 5 ms is "005000000" and ends up as ".005".
  std::string digits = strf("%09lld", static_cast<long long>(nanos));
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return "." + digits;
}

std::string numericOffset(int offsetSeconds, bool colon) {
  int minutes = offsetSeconds / 60;
  char sign = '+';
  // The sign is taken off first so that the division and remainder work on a positive number:
  // -12600 s is -210 minutes, printed as "-0330".
  if (minutes < 0) {
    sign = '-';
    minutes = -minutes;
  }
  return strf(colon ? "%c%02d:%02d" : "%c%02d%02d", sign, minutes / 60, minutes % 60);
}

// ---- reading the layouts our records and clients use; rows written by
// earlier versions of the server must keep reading back ----

class Scanner {
 public:
  // Only a view is held, so the text must outlive the scanner. A successful read removes its bytes
  // from the front; one that returns false has taken nothing and left its output unset.
  explicit Scanner(std::string_view s) : s_(s) {}

  bool done() const { return s_.empty(); }
  std::string_view rest() const { return s_; }

  bool digit(size_t i) const { return i < s_.size() && s_[i] >= '0' && s_[i] <= '9'; }

  // A literal byte of the layout; a blank matches a run of one or more blanks.
  bool literal(char c) {
    if (c == ' ') {
      if (s_.empty() || s_[0] != ' ') return false;
      while (!s_.empty() && s_[0] == ' ') s_.remove_prefix(1);
      return true;
    }
    if (s_.empty() || s_[0] != c) return false;
    s_.remove_prefix(1);
    return true;
  }

  // Two digits, or (when !fixed) one digit not followed by another.
  bool number(bool fixed, int* out) {
    if (!digit(0)) return false;
    if (!digit(1)) {
      if (fixed) return false;
      *out = s_[0] - '0';
      s_.remove_prefix(1);
      return true;
    }
    *out = (s_[0] - '0') * 10 + (s_[1] - '0');
    s_.remove_prefix(2);
    return true;
  }

  bool year(int64_t* out) {
    if (s_.size() < 4) return false;
    int64_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (!digit(static_cast<size_t>(i))) return false;
      v = v * 10 + (s_[static_cast<size_t>(i)] - '0');
    }
    *out = v;
    s_.remove_prefix(4);
    return true;
  }

  // An optional "." or "," and digits; any count is read, nine are kept.
  void fraction(int64_t* nanos) {
    // A separator without a digit after it is left in place, and the caller's next check then
    // refuses it.
    if (s_.size() < 2 || (s_[0] != '.' && s_[0] != ',') || !digit(1)) return;
    size_t n = 1;
    int64_t v = 0;
    int kept = 0;
    while (digit(n)) {
      // Digits past the ninth are consumed but dropped, so the value is cut off, not rounded.
      if (kept < 9) {
        v = v * 10 + (s_[n] - '0');
        ++kept;
      }
      ++n;
    }
    // Scales a short fraction to nanoseconds: ".25" reads as 25 and becomes 250000000.
    while (kept < 9) {
      v *= 10;
      ++kept;
    }
    *nanos = v;
    s_.remove_prefix(n);
  }

  // "-0700" or, with colon, "-07:00".
  bool offset(bool colon, int* out) {
    size_t need = colon ? 6 : 5;
    if (s_.size() < need) return false;
    char sign = s_[0];
    if (sign != '+' && sign != '-') return false;
    if (colon && s_[3] != ':') return false;
    size_t mpos = colon ? 4 : 3;
    if (!digit(1) || !digit(2) || !digit(mpos) || !digit(mpos + 1)) return false;
    int hh = (s_[1] - '0') * 10 + (s_[2] - '0');
    int mm = (s_[mpos] - '0') * 10 + (s_[mpos + 1] - '0');
    // Both bounds are inclusive, so 24 hours and 60 minutes still pass.
    if (hh > 24 || mm > 60) return false;
    int v = (hh * 60 + mm) * 60;
    *out = sign == '-' ? -v : v;
    s_.remove_prefix(need);
    return true;
  }

  // A zone abbreviation: three or more letters, or a plain offset such as
  // "+0530" (zones without a name), so stored rows in any zone read back.
  bool zoneName(std::string* out) {
    size_t n = zoneLength(s_);
    // Zones named only by their offset ("+0530", "-0330") are written that
    // way too and must read back.
    if (n == 0) n = numericNameLength(s_);
    // "+0530" gets here through the second attempt: signedOffsetLength reads it as 530, above its
    // limit of 23, while numericNameLength accepts its four digits.
    if (n == 0) return false;
    *out = std::string(s_.substr(0, n));
    s_.remove_prefix(n);
    return true;
  }

 private:
  // Length, sign included, of a signed number of hours from 0 to 23, or 0 if there is none.
  static size_t signedOffsetLength(std::string_view v) {
    if (v.empty() || (v[0] != '+' && v[0] != '-')) return 0;
    size_t i = 1;
    int64_t x = 0;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
      x = x * 10 + (v[i] - '0');
      // Stops long before a long run of digits could overflow x.
      if (x > 1000000) return 0;
      ++i;
    }
    if (i == 1 || x > 23) return 0;
    return i;
  }

  static size_t numericNameLength(std::string_view v) {
    if (v.empty() || (v[0] != '+' && v[0] != '-')) return 0;
    size_t i = 1;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    // The count includes the sign, so exactly two or four digits pass.
    return (i == 3 || i == 5) ? i : 0;
  }

  static size_t zoneLength(std::string_view v) {
    if (v.size() < 3) return 0;
    // These mixed-case names would fail the count of capitals below.
    if (v.size() >= 4 && (v.substr(0, 4) == "ChST" || v.substr(0, 4) == "MeST")) return 4;
    if (v.substr(0, 3) == "GMT") {
      std::string_view rest = v.substr(3);
      if (rest.empty()) return 3;
      // "GMT+3" has length 5. In "GMT+30" only "GMT" is taken, and the leftover "+30" makes the
      // parse fail.
      return 3 + signedOffsetLength(rest);
    }
    if (v[0] == '+' || v[0] == '-') return signedOffsetLength(v);
    // Counting up to six is enough to tell five capitals from too many.
    size_t upper = 0;
    while (upper < 6 && upper < v.size() && v[upper] >= 'A' && v[upper] <= 'Z') ++upper;
    switch (upper) {
      case 3: return 3;
      case 4: return (v[3] == 'T' || v.substr(0, 4) == "WITA") ? 4 : 0;
      case 5: return v[4] == 'T' ? 5 : 0;
      default: return 0;
    }
  }

  std::string_view s_;
};

// What follows the time: nothing (read as UTC), a blank, "+0100", a blank and a zone name, or
// "+01:00" directly after it.
enum class Zone { kNone, kOwn, kColon };

// Parses "date<sep>time" with the given parts; `withSeconds` false means hh:mm.
bool parseForm(std::string_view text, bool dateOnly, char sep, bool withSeconds, Zone zone, ZonedTime* out) {
  // The result is written only after the whole text has matched, so a caller can try several forms
  // on the same output.
  Scanner sc(text);
  Civil c{};
  c.year = 0;
  c.nanos = 0;
  if (!sc.year(&c.year) || !sc.literal('-') || !sc.number(true, &c.month) || !sc.literal('-') ||
      !sc.number(true, &c.day)) {
    return false;
  }
  // The month is checked before daysIn uses it as an index; a date such as April 31 is refused,
  // not carried into May.
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > daysIn(c.month, c.year)) return false;
  if (!dateOnly) {
    if (!sc.literal(sep) || !sc.number(false, &c.hour) || !sc.literal(':') || !sc.number(true, &c.minute)) {
      return false;
    }
    if (c.hour > 23 || c.minute > 59) return false;
    if (withSeconds) {
      if (!sc.literal(':') || !sc.number(true, &c.second) || c.second > 59) return false;
    }
    // A fraction after the last time field is read whether or not the form names one.
    if (withSeconds) sc.fraction(&c.nanos);
  }
  int offset = 0;
  std::string name = "UTC";
  if (zone == Zone::kOwn) {
    if (!sc.literal(' ') || !sc.offset(false, &offset) || !sc.literal(' ') || !sc.zoneName(&name)) return false;
  } else if (zone == Zone::kColon) {
    if (!sc.offset(true, &offset)) return false;
    // An empty name makes formatDbTime print the offset in its place.
    name = offset == 0 ? "UTC" : "";
  }
  if (!sc.done()) return false;
  // The offset counts seconds east, so it is subtracted: 14:05:09 at +0100 is 13:05:09 UTC.
  int64_t secs = daysFromCivil(c.year, c.month, c.day) * 86400 + c.hour * 3600 + c.minute * 60 + c.second - offset;
  out->instant = SysTime(std::chrono::nanoseconds(secs * kNanosPerSecond + c.nanos));
  out->offsetSeconds = offset;
  out->zoneName = std::move(name);
  return true;
}

}  // namespace

namespace {

// The clock tests can set: FLOE_TEST_CLOCK_FILE names a file holding a number
// of seconds added to the system's clock (negative steps it back). It is
// read again when it changes (looked at no more than every 50 ms), so a test
// can move a running server through days, or back, or over a change of
// daylight saving time. Without the variable the system's clock is used as it is.
class TestClock {
 public:
  std::chrono::nanoseconds offset() {
    static const char* path = std::getenv("FLOE_TEST_CLOCK_FILE");
    if (!path || !*path) return std::chrono::nanoseconds(0);
    auto mono = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> l(mu_);
    if (mono - checked_ > std::chrono::milliseconds(50) || !read_) {
      checked_ = mono;
      read_ = true;
      std::ifstream in(path);
      double seconds = 0;
      if (in >> seconds) offset_ = std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
    }
    return offset_;
  }

 private:
  std::mutex mu_;
  std::chrono::steady_clock::time_point checked_{};
  bool read_ = false;
  std::chrono::nanoseconds offset_{0};
};

}  // namespace

SysTime now() {
  static TestClock* clock = new TestClock();
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) + clock->offset();
}

ZonedTime toLocal(SysTime t) {
  // Picks up a TZ changed since the last call (the .env file may set it).
  ::tzset();
  int64_t secs, nanos;
  // localtime_r needs floored seconds: half a second before 1970 is second -1, not 0.
  splitInstant(t, &secs, &nanos);
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  ZonedTime z;
  z.instant = t;
  if (::localtime_r(&tt, &tm) == nullptr) return z;  // out of range: UTC
  // The offset in force at this very instant, daylight saving included.
  z.offsetSeconds = static_cast<int>(tm.tm_gmtoff);
  z.zoneName = tm.tm_zone ? tm.tm_zone : "";
  return z;
}

std::string formatRFC3339(const ZonedTime& t) {
  Civil c = civilOf(t.instant, t.offsetSeconds);
  std::string out = dateTime(c, 'T') + fraction(c.nanos);
  // The offset decides, not the zone name, so a zone such as GMT also ends in "Z".
  if (t.offsetSeconds == 0) {
    out += "Z";
  } else {
    out += numericOffset(t.offsetSeconds, true);
  }
  return out;
}

std::string formatDbTime(const ZonedTime& t) {
  Civil c = civilOf(t.instant, t.offsetSeconds);
  std::string out = dateTime(c, ' ') + fraction(c.nanos) + " " + numericOffset(t.offsetSeconds, false) + " ";
  // A zone without an abbreviation prints its offset in its place.
  out += t.zoneName.empty() ? numericOffset(t.offsetSeconds, false) : t.zoneName;
  return out;
}

Result<ZonedTime> parseDbTime(std::string_view text) {
  ZonedTime z;
  std::string_view own = text;
  size_t m = own.find("m=");
  // Cuts the monotonic clock reading that Go appends to a printed time, as in "... +0100 CET
  // m=+0.5"; the trim then removes the blank before it.
  if (m != std::string_view::npos) own = own.substr(0, m);
  own = trimSpace(own);
  if (parseForm(own, false, ' ', true, Zone::kOwn, &z)) return z;

  // The fallback forms start again from the full text, neither cut nor trimmed. Dropping a final
  // "Z" lets such a time match a form without an offset, which means UTC.
  std::string_view s = text;
  if (!s.empty() && s.back() == 'Z') s.remove_suffix(1);
  struct Form {
    bool dateOnly;
    char sep;
    bool withSeconds;
    Zone zone;
  };
  // Since parseForm must consume the whole text, at most one of these can match. The separator of
  // the date-only form is not used.
  static constexpr Form kForms[] = {
      {false, ' ', true, Zone::kColon}, {false, 'T', true, Zone::kColon}, {false, ' ', true, Zone::kNone},
      {false, 'T', true, Zone::kNone},  {false, ' ', false, Zone::kNone}, {false, 'T', false, Zone::kNone},
      {true, ' ', false, Zone::kNone},
  };
  for (const Form& f : kForms) {
    if (parseForm(s, f.dateOnly, f.sep, f.withSeconds, f.zone, &z)) return z;
  }
  return Error(strf("cannot parse %s as a point in time", quote(text).c_str()));
}

std::string formatHttpDate(SysTime t) {
  static constexpr const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  Civil c = civilOf(t, 0);
  int64_t secs, nanos;
  splitInstant(t, &secs, &nanos);
  int64_t days = floorDiv(secs, 86400);
  // The added 7 keeps the index positive before 1970: day -1 gives -1 + 7 = 6, "Wed".
  int64_t wd = ((days % 7) + 7) % 7;  // 1970-01-01 was a Thursday
  return strf("%s, %02d %s %04lld %02d:%02d:%02d GMT", kDays[wd], c.day, kMonths[c.month - 1],
              static_cast<long long>(c.year), c.hour, c.minute, c.second);
}

std::optional<std::chrono::milliseconds> parseDuration(const std::string& text) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || digits > 12) return std::nullopt;
  long long n = std::atoll(text.substr(0, digits).c_str());
  std::string unit = text.substr(digits);
  long long ms = 0;
  if (unit.empty() || unit == "s") ms = n * 1000;
  else if (unit == "ms") ms = n;
  else if (unit == "m") ms = n * 60 * 1000;
  else if (unit == "h") ms = n * 3600 * 1000;
  else if (unit == "d" && n <= 100000000) ms = n * 24 * 3600 * 1000;
  else return std::nullopt;
  return std::chrono::milliseconds(ms);
}

std::string formatDuration(std::chrono::milliseconds d) {
  long long ms = d.count();
  if (ms != 0 && ms % 86400000 == 0) return std::to_string(ms / 86400000) + "d";
  if (ms != 0 && ms % 3600000 == 0) return std::to_string(ms / 3600000) + "h";
  if (ms != 0 && ms % 60000 == 0) return std::to_string(ms / 60000) + "m";
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

}  // namespace floe
