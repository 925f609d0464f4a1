// The group's clock: every time a member or a staff member reads (the close of betting,
// a ledger entry, a report's day) is written in the group's own time zone, which need not
// be the server's. A server in UTC serving a group in China would otherwise show every
// time eight hours off.
//
// Immutable after construction: share it as const between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/outcome.h"

namespace date {
class time_zone;
}

namespace tablebot::base {

class GroupClock {
 public:
  // The machine's own zone (what the C library's local time reads, TZ included).
  GroupClock() = default;
  // An IANA name such as "Asia/Shanghai"; "" is the machine's zone. An unknown name is
  // kInvalid with the name in the reason.
  static Outcome<GroupClock> ForZone(const std::string& zone_name);

  // "%Y-%m-%d %H:%M:%S" in the group's zone.
  std::string LocalTimeText(int64_t unix_seconds) const;
  // "%Y-%m-%d" in the group's zone.
  std::string LocalDateText(int64_t unix_seconds) const;
  // The unix seconds [start, end) of the calendar day "YYYY-MM-DD" in the group's zone
  // (23 or 25 hours long on a day the clocks change); kInvalid for anything but a real date.
  Outcome<std::pair<int64_t, int64_t>> DayBounds(std::string_view yyyy_mm_dd) const;

  // The name as configured; "" for the machine's zone.
  const std::string& zone_name() const { return zone_name_; }

 private:
  std::string zone_name_;
  const date::time_zone* zone_ = nullptr;  // owned by the time zone database; null: machine's
};

}  // namespace tablebot::base
