#include "common/timezone.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/strings.h"

namespace floe {

namespace {

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int64_t floorMod(int64_t a, int64_t b) { return a - floorDiv(a, b) * b; }

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Zoneinfo files are a few KiB; anything past this is not one.
constexpr size_t kMaxZoneFileBytes = 1 << 20;

Result<std::string> readSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(std::strerror(errno));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Error(std::strerror(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxZoneFileBytes) {
      ::close(fd);
      return Error("file too large for a zoneinfo file");
    }
  }
  ::close(fd);
  return out;
}

// A zone name as the tz database spells them: components of letters,
// digits and "_+-.", never "." or ".." and never an absolute path.
bool validZoneName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '/' || name.back() == '/') return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    std::string_view part = name.substr(start,
                                        slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part) {
      bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '+' ||
                c == '-' || c == '.';
      if (!ok) return false;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

// ---- reading TZif bytes ----

class Bytes {
 public:
  explicit Bytes(std::string_view s) : s_(s) {}
  bool has(size_t n) const { return s_.size() - pos_ >= n; }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v = (v << 8) | static_cast<unsigned char>(s_[pos_++]);
    return v;
  }
  int64_t i64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v = (v << 8) | static_cast<unsigned char>(s_[pos_++]);
    return static_cast<int64_t>(v);
  }
  uint8_t u8() { return static_cast<uint8_t>(s_[pos_++]); }
  std::string_view take(size_t n) {
    std::string_view v = s_.substr(pos_, n);
    pos_ += n;
    return v;
  }
  void skip(size_t n) { pos_ += n; }
  std::string_view rest() const { return s_.substr(pos_); }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

struct Header {
  char version = 0;
  uint32_t isutcnt = 0, isstdcnt = 0, leapcnt = 0, timecnt = 0, typecnt = 0, charcnt = 0;
};

Result<Header> readHeader(Bytes& in) {
  if (!in.has(44)) return Error("truncated header");
  if (in.take(4) != "TZif") return Error("not a TZif file");
  Header h;
  h.version = static_cast<char>(in.u8());
  in.skip(15);
  h.isutcnt = in.u32();
  h.isstdcnt = in.u32();
  h.leapcnt = in.u32();
  h.timecnt = in.u32();
  h.typecnt = in.u32();
  h.charcnt = in.u32();
  if (h.typecnt == 0 || h.typecnt > 256 || h.charcnt == 0) return Error("no local time types");
  if ((h.isutcnt != 0 && h.isutcnt != h.typecnt) || (h.isstdcnt != 0 && h.isstdcnt != h.typecnt)) {
    return Error("inconsistent indicator counts");
  }
  return h;
}

size_t dataSize(const Header& h, size_t timeBytes) {
  return h.timecnt * timeBytes + h.timecnt + h.typecnt * 6 + h.charcnt + h.leapcnt * (timeBytes + 4) + h.isstdcnt +
         h.isutcnt;
}

// ---- POSIX TZ rules ----

class RuleReader {
 public:
  explicit RuleReader(std::string_view s) : s_(s) {}
  bool done() const { return pos_ == s_.size(); }
  bool peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool eat(char c) {
    if (!peek(c)) return false;
    pos_++;
    return true;
  }

  // "CET" or "<+0530>".
  bool name(std::string& out) {
    size_t start = pos_;
    if (eat('<')) {
      while (pos_ < s_.size() && s_[pos_] != '>') {
        char c = s_[pos_];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-')) {
          return false;
        }
        pos_++;
      }
      if (!eat('>')) return false;
      out = std::string(s_.substr(start + 1, pos_ - start - 2));
    } else {
      while (pos_ < s_.size() && ((s_[pos_] >= 'A' && s_[pos_] <= 'Z') || (s_[pos_] >= 'a' && s_[pos_] <= 'z'))) pos_++;
      out = std::string(s_.substr(start, pos_ - start));
    }
    return out.size() >= 3;
  }

  // [+-]hh[:mm[:ss]] with hours up to maxHours.
  bool seconds(int32_t& out, int maxHours) {
    int sign = 1;
    if (eat('-')) {
      sign = -1;
    } else {
      eat('+');
    }
    int parts[3] = {0, 0, 0};
    for (int i = 0; i < 3; i++) {
      if (i > 0 && !eat(':')) break;
      int v = 0, digits = 0;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9' && digits < 3) {
        v = v * 10 + (s_[pos_++] - '0');
        digits++;
      }
      if (digits == 0 || (i > 0 && (digits != 2 || v > 59))) return false;
      parts[i] = v;
    }
    if (parts[0] > maxHours) return false;
    out = sign * (parts[0] * 3600 + parts[1] * 60 + parts[2]);
    return true;
  }

  bool number(int& out, int lo, int hi) {
    int v = 0, digits = 0;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9' && digits < 4) {
      v = v * 10 + (s_[pos_++] - '0');
      digits++;
    }
    if (digits == 0 || v < lo || v > hi) return false;
    out = v;
    return true;
  }

  bool when(TimeZone::Rule::When& w) {
    using Form = TimeZone::Rule::DateForm;
    if (eat('J')) {
      w.form = Form::kJulianNoLeap;
      if (!number(w.day, 1, 365)) return false;
    } else if (eat('M')) {
      w.form = Form::kMonthWeekDay;
      if (!number(w.month, 1, 12) || !eat('.') || !number(w.week, 1, 5) || !eat('.') || !number(w.day, 0, 6)) {
        return false;
      }
    } else {
      w.form = Form::kZeroBased;
      if (!number(w.day, 0, 365)) return false;
    }
    w.time = 7200;
    if (eat('/')) return seconds(w.time, 167);
    return true;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

Result<TimeZone::Rule> parseRule(std::string_view text) {
  auto bad = [&] { return Error("invalid TZ rule " + quote(text)); };
  TimeZone::Rule rule;
  RuleReader in(text);
  int32_t west = 0;
  if (!in.name(rule.standard.abbreviation) || !in.seconds(west, 24)) return bad();
  rule.standard.offset = -west;
  if (in.done()) return rule;
  rule.hasDst = true;
  rule.daylight.dst = true;
  if (!in.name(rule.daylight.abbreviation)) return bad();
  rule.daylight.offset = rule.standard.offset + 3600;
  if (!in.done() && !in.peek(',')) {
    if (!in.seconds(west, 24)) return bad();
    rule.daylight.offset = -west;
  }
  if (in.done()) {
    // No dates: the rule POSIX leaves to the system; glibc's is the US one.
    rule.start = {TimeZone::Rule::DateForm::kMonthWeekDay, 0, 3, 2, 7200};
    rule.end = {TimeZone::Rule::DateForm::kMonthWeekDay, 0, 11, 1, 7200};
    return rule;
  }
  if (!in.eat(',') || !in.when(rule.start) || !in.eat(',') || !in.when(rule.end) || !in.done()) return bad();
  return rule;
}

// The local day (days since the epoch) a rule's date falls on in a year.
int64_t ruleDay(int64_t year, const TimeZone::Rule::When& w) {
  using Form = TimeZone::Rule::DateForm;
  int64_t jan1 = daysFromCivil(year, 1, 1);
  switch (w.form) {
    case Form::kJulianNoLeap: return jan1 + w.day - 1 + (isLeap(year) && w.day >= 60 ? 1 : 0);
    case Form::kZeroBased: return jan1 + w.day;
    case Form::kMonthWeekDay: break;
  }
  int64_t first = daysFromCivil(year, w.month, 1);
  int64_t next = w.month == 12 ? daysFromCivil(year + 1, 1, 1) : daysFromCivil(year, w.month + 1, 1);
  int64_t sunday0 = floorMod(first + 4, 7);  // 1970-01-01 was a Thursday
  int64_t day = first + floorMod(w.day - sunday0, 7) + (w.week - 1) * 7;
  while (day >= next) day -= 7;
  return day;
}

ZoneOffset offsetOf(const TimeZone::Type& t) { return ZoneOffset{t.offset, t.dst, t.abbreviation}; }

}  // namespace

int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilDate civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  CivilDate c;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2);
  return c;
}

int isoWeekday(int64_t days) { return static_cast<int>(floorMod(days + 3, 7)); }

TimeZone::TimeZone() { types_.push_back(Type{0, false, "UTC"}); }

Result<TimeZone> TimeZone::load(std::string_view name, const std::string& dir) {
  if (!validZoneName(name)) return Error("invalid time zone name " + quote(name));
  std::string path = dir + "/" + std::string(name);
  auto bytes = readSmallFile(path);
  if (!bytes.ok()) {
    if (name == "UTC") return TimeZone();
    return Error(
        strf("unknown time zone %s: %s: %s", quote(name).c_str(), path.c_str(), bytes.error().message().c_str()));
  }
  auto zone = fromTzif(*bytes, std::string(name));
  if (!zone.ok()) return zone.error().wrap(strf("time zone %s (%s)", quote(name).c_str(), path.c_str()));
  return zone;
}

Result<TimeZone> TimeZone::fromTzif(std::string_view data, std::string name) {
  Bytes in(data);
  FLOE_ASSIGN_OR_RETURN(Header h, readHeader(in));
  size_t timeBytes = 4;
  if (h.version >= '2') {
    // The version 1 block holds 32-bit times only; the second block is whole.
    if (!in.has(dataSize(h, 4))) return Error("truncated data");
    in.skip(dataSize(h, 4));
    FLOE_ASSIGN_OR_RETURN(h, readHeader(in));
    timeBytes = 8;
  }
  if (!in.has(dataSize(h, timeBytes))) return Error("truncated data");

  TimeZone z;
  z.name_ = std::move(name);
  z.types_.clear();
  z.transitions_.reserve(h.timecnt);
  for (uint32_t i = 0; i < h.timecnt; i++) {
    int64_t t = timeBytes == 8 ? in.i64() : static_cast<int32_t>(in.u32());
    if (!z.transitions_.empty() && t <= z.transitions_.back()) return Error("transition times out of order");
    z.transitions_.push_back(t);
  }
  for (uint32_t i = 0; i < h.timecnt; i++) {
    uint8_t type = in.u8();
    if (type >= h.typecnt) return Error("transition to an unknown type");
    z.transitionType_.push_back(type);
  }
  struct Raw {
    int32_t offset;
    bool dst;
    uint8_t abbr;
  };
  std::vector<Raw> raw;
  for (uint32_t i = 0; i < h.typecnt; i++) {
    Raw r{static_cast<int32_t>(in.u32()), in.u8() != 0, in.u8()};
    if (r.abbr >= h.charcnt || r.offset < -89999 || r.offset > 93599) return Error("invalid local time type");
    raw.push_back(r);
  }
  std::string_view chars = in.take(h.charcnt);
  for (const Raw& r : raw) {
    std::string_view a = chars.substr(r.abbr);
    a = a.substr(0, a.find('\0'));
    z.types_.push_back(Type{r.offset, r.dst, std::string(a)});
  }
  // Leap second records and the standard/UT indicators do not change the
  // local time of an instant.
  in.skip(h.leapcnt * (timeBytes + 4) + h.isstdcnt + h.isutcnt);

  if (timeBytes == 8) {
    std::string_view footer = in.rest();
    if (footer.size() < 2 || footer.front() != '\n') return Error("missing TZ rule footer");
    size_t end = footer.find('\n', 1);
    if (end == std::string_view::npos) return Error("unterminated TZ rule footer");
    std::string_view text = footer.substr(1, end - 1);
    if (!text.empty()) {
      FLOE_ASSIGN_OR_RETURN(z.rule_, parseRule(text));
      z.hasRule_ = true;
    }
  }
  return z;
}

Result<TimeZone> TimeZone::fromRule(std::string_view text) {
  FLOE_ASSIGN_OR_RETURN(Rule rule, parseRule(text));
  TimeZone z;
  z.name_ = std::string(text);
  z.types_ = {rule.standard};
  z.rule_ = std::move(rule);
  z.hasRule_ = true;
  return z;
}

ZoneOffset TimeZone::byRule(int64_t t) const {
  if (!rule_.hasDst) return offsetOf(rule_.standard);
  // The year as standard time counts it; the two transitions of that year.
  int64_t year = civilFromDays(floorDiv(t + rule_.standard.offset, 86400)).year;
  int64_t start = ruleDay(year, rule_.start) * 86400 + rule_.start.time - rule_.standard.offset;
  int64_t end = ruleDay(year, rule_.end) * 86400 + rule_.end.time - rule_.daylight.offset;
  // Southern zones keep daylight time across the new year: start after end.
  bool dst = start < end ? (t >= start && t < end) : !(t >= end && t < start);
  return offsetOf(dst ? rule_.daylight : rule_.standard);
}

ZoneOffset TimeZone::at(int64_t t) const {
  if (transitions_.empty()) return hasRule_ ? byRule(t) : offsetOf(types_.front());
  if (t < transitions_.front()) return offsetOf(types_.front());
  if (t > transitions_.back() && hasRule_) return byRule(t);
  size_t i = static_cast<size_t>(std::upper_bound(transitions_.begin(), transitions_.end(), t) - transitions_.begin());
  return offsetOf(types_[transitionType_[i - 1]]);
}

}  // namespace floe
