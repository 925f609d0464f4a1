#include "base/group_clock.h"

#include <date/date.h>
#include <date/tz.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <stdexcept>

namespace tablebot::base {
namespace {

using Seconds = std::chrono::seconds;

// Broken-down local time as the two zone sources give it.
struct LocalFields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

LocalFields MachineLocal(int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

LocalFields ZoneLocal(const date::time_zone& zone, int64_t unix_seconds) {
  const date::sys_seconds at{Seconds(unix_seconds)};
  const auto local = zone.to_local(at);
  const auto day = date::floor<date::days>(local);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<Seconds> time{local - day};
  return {static_cast<int>(ymd.year()),
          static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day())),
          static_cast<int>(time.hours().count()),
          static_cast<int>(time.minutes().count()),
          static_cast<int>(time.seconds().count())};
}

// "YYYY-MM-DD" with every field in range, or nullopt.
std::optional<date::year_month_day> ParseDate(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int fields[3] = {0, 0, 0};
  const size_t starts[3] = {0, 5, 8}, lengths[3] = {4, 2, 2};
  for (int f = 0; f < 3; ++f) {
    for (size_t i = starts[f]; i < starts[f] + lengths[f]; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      fields[f] = fields[f] * 10 + (text[i] - '0');
    }
  }
  const date::year_month_day ymd{date::year{fields[0]},
                                 date::month{static_cast<unsigned>(fields[1])},
                                 date::day{static_cast<unsigned>(fields[2])}};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

// Midnight starting `day` on the machine's clock (the first second of the day where a
// change of clocks skips midnight).
int64_t MachineMidnight(date::year_month_day day) {
  std::tm tm{};
  tm.tm_year = static_cast<int>(day.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(day.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(day.day()));
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

int64_t ZoneMidnight(const date::time_zone& zone, date::year_month_day day) {
  const date::local_seconds midnight{date::local_days{day}};
  return zone.to_sys(midnight, date::choose::earliest).time_since_epoch().count();
}

}  // namespace

Outcome<GroupClock> GroupClock::ForZone(const std::string& zone_name) {
  GroupClock clock;
  if (zone_name.empty()) return clock;
  try {
    clock.zone_ = date::locate_zone(zone_name);
  } catch (const std::exception&) {
    return Error{ErrorKind::kInvalid, "\"" + zone_name + "\" is not a time zone name known to " +
                                          "this machine (an IANA name such as Asia/Shanghai)"};
  }
  clock.zone_name_ = zone_name;
  return clock;
}

std::string GroupClock::LocalTimeText(int64_t unix_seconds) const {
  const LocalFields f = zone_ ? ZoneLocal(*zone_, unix_seconds) : MachineLocal(unix_seconds);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", f.year, f.month, f.day, f.hour,
                f.minute, f.second);
  return text;
}

std::string GroupClock::LocalDateText(int64_t unix_seconds) const {
  return LocalTimeText(unix_seconds).substr(0, 10);
}

Outcome<std::pair<int64_t, int64_t>> GroupClock::DayBounds(std::string_view yyyy_mm_dd) const {
  const std::optional<date::year_month_day> day = ParseDate(yyyy_mm_dd);
  if (!day) {
    return Error{ErrorKind::kInvalid,
                 "\"" + std::string(yyyy_mm_dd) + "\" is not a date of the form YYYY-MM-DD"};
  }
  const date::year_month_day next{date::sys_days{*day} + date::days{1}};
  if (zone_) return std::pair{ZoneMidnight(*zone_, *day), ZoneMidnight(*zone_, next)};
  return std::pair{MachineMidnight(*day), MachineMidnight(next)};
}

}  // namespace tablebot::base
