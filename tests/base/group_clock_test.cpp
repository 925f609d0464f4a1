#include "base/group_clock.h"

#include <gtest/gtest.h>

#include <ctime>
#include <map>

#include "base/settings.h"

namespace tablebot::base {
namespace {

// 2026-12-14 11:40:27 UTC.
constexpr int64_t kDecemberNoon = 1797248427;

TEST(GroupClockTest, WritesTimesInTheNamedZone) {
  struct Case {
    const char* zone;
    const char* text;
  };
  const Case cases[] = {
      {"Asia/Shanghai", "2026-12-14 19:40:27"},  // +8, no summer time
      {"UTC", "2026-12-14 11:40:27"},
      {"America/New_York", "2026-12-14 06:40:27"},  // -5 in winter
      {"Asia/Kolkata", "2026-12-14 17:10:27"},      // a half-hour offset
  };
  for (const Case& c : cases) {
    const auto clock = GroupClock::ForZone(c.zone);
    ASSERT_TRUE(clock) << c.zone;
    EXPECT_EQ(clock->LocalTimeText(kDecemberNoon), c.text) << c.zone;
    EXPECT_EQ(clock->LocalDateText(kDecemberNoon), std::string(c.text).substr(0, 10)) << c.zone;
    EXPECT_EQ(clock->zone_name(), c.zone);
  }
  // 16:00 UTC is midnight in Shanghai: the day turns there, not at the server's midnight.
  const auto shanghai = GroupClock::ForZone("Asia/Shanghai");
  EXPECT_EQ(shanghai->LocalDateText(1797264000 - 1), "2026-12-14");
  EXPECT_EQ(shanghai->LocalDateText(1797264000), "2026-12-15");
}

TEST(GroupClockTest, TheMachinesZoneReadsAsTheCLibraryDoes) {
  const GroupClock machine;
  const std::time_t t = kDecemberNoon;
  std::tm tm{};
  localtime_r(&t, &tm);
  char expected[32];
  std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &tm);
  EXPECT_EQ(machine.LocalTimeText(kDecemberNoon), expected);
  EXPECT_EQ(GroupClock::ForZone("")->LocalTimeText(kDecemberNoon), expected);
}

TEST(GroupClockTest, AnUnknownZoneIsRefusedByNameAndBySettings) {
  const auto clock = GroupClock::ForZone("Asia/Atlantis");
  ASSERT_FALSE(clock);
  EXPECT_EQ(clock.error().kind, ErrorKind::kInvalid);
  EXPECT_NE(clock.error().reason.find("Asia/Atlantis"), std::string::npos);

  const std::map<std::string, std::string> env = {{"TABLEBOT_BEHAVIOUR_TIME_ZONE", "Mars/Olympus"}};
  const SettingsLoad load = LoadSettings("", [&](const std::string& name) {
    const auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  });
  EXPECT_FALSE(load.ok);
  EXPECT_NE(load.error.find("behaviour.time_zone (TABLEBOT_BEHAVIOUR_TIME_ZONE)"),
            std::string::npos)
      << load.error;
}

TEST(GroupClockTest, ADayRunsFromLocalMidnightToTheNextAcrossClockChanges) {
  const auto shanghai = GroupClock::ForZone("Asia/Shanghai");
  const auto day = shanghai->DayBounds("2026-12-14");
  ASSERT_TRUE(day);
  EXPECT_EQ(day->first, 1797177600);  // 2026-12-13 16:00 UTC
  EXPECT_EQ(day->second - day->first, 86400);
  EXPECT_EQ(shanghai->LocalTimeText(day->first), "2026-12-14 00:00:00");

  // Berlin moves its clocks forward on 2026-03-29 and back on 2026-10-25.
  const auto berlin = GroupClock::ForZone("Europe/Berlin");
  EXPECT_EQ(berlin->DayBounds("2026-03-29")->second - berlin->DayBounds("2026-03-29")->first,
            23 * 3600);
  EXPECT_EQ(berlin->DayBounds("2026-10-25")->second - berlin->DayBounds("2026-10-25")->first,
            25 * 3600);

  for (const char* bad : {"2026-02-30", "2026-13-01", "2026-1-01", "20261214", "2026-12-14 ", "",
                          "yyyy-mm-dd", "2026-12-1x"}) {
    const auto bounds = shanghai->DayBounds(bad);
    ASSERT_FALSE(bounds) << bad;
    EXPECT_EQ(bounds.error().kind, ErrorKind::kInvalid) << bad;
  }
}

}  // namespace
}  // namespace tablebot::base
