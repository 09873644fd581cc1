// The time forms of the system: RFC 3339 for JSON and the database's text form.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace floe {

using SysTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// A point in time with the UTC offset (seconds east) and zone abbreviation it
// was written or read with, so that it prints back in its own offset.
struct ZonedTime {
  SysTime instant{};
  int offsetSeconds = 0;
  std::string zoneName = "UTC";
};

SysTime now();
// The instant in the process's local zone (TZ honoured).
ZonedTime toLocal(SysTime t);

// "2024-03-01T14:05:09.25+01:00", "…Z" for offset 0; up to nine fraction
// digits, trailing zeros dropped.
std::string formatRFC3339(const ZonedTime& t);
// "2024-03-01 14:05:09.25 +0100 CET"
std::string formatDbTime(const ZonedTime& t);
// Reads a DATETIME column by the database's reading rules ("m=" suffix, the
// program's own form, then the fallback forms; no offset means UTC).
Result<ZonedTime> parseDbTime(std::string_view text);
// "Mon, 02 Jan 2006 15:04:05 GMT" (cookie Expires).
std::string formatHttpDate(SysTime t);

// The duration settings of both programs: "90", "90s", "500ms", "5m", "1h";
// nothing for anything else (negative, empty, other units, overflow).
std::optional<std::chrono::milliseconds> parseDuration(const std::string& text);
// A duration as settings write it, in its largest whole unit: "30m", "90s",
// "1500ms", "0s".
std::string formatDuration(std::chrono::milliseconds d);

}  // namespace floe
