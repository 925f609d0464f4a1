// The JSON texts the simulated table sends, one function per action. Each message is one
// object with "action", "data" and "timestamp" (Unix milliseconds); Login also carries
// "msg" and "status" at the top level, its "data" being an array.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/simulator/baccarat.h"

namespace tablebot::sim {

// Table state codes as the feed writes them.
inline constexpr int kStateResting = 0;
inline constexpr int kStateBetting = 1;
inline constexpr int kStateDealing = 2;
inline constexpr int kStateResult = 3;
inline constexpr int kStateShuffling = 4;

inline constexpr std::string_view kLoginOk = "登录成功";
inline constexpr std::string_view kLoginRefused = "登录失败";

struct TableIds {
  int hall_id = 1;
  int table_id = 1;
};

struct Dealer {
  std::string name;
  std::string phone;
  int id = 0;
};

std::string LoginMessage(bool accepted, const TableIds& ids, std::int64_t now_ms);
std::string BettingMessage(const TableIds& ids, const std::string& round_id,
                           std::int64_t stop_time_ms, std::int64_t now_ms);
std::string StateMessage(const TableIds& ids, const std::string& round_id, int state,
                         std::int64_t now_ms);
// One card: `position` is "P1", "B1", "P2", "B2", "P3" or "B3".
std::string DealingMessage(const TableIds& ids, const std::string& round_id,
                           std::string_view position, Card card, std::int64_t now_ms);
// All six card fields under data.trends.cards; a third card not dealt is "".
std::string RoadMessage(const TableIds& ids, const std::string& round_id, const Coup& coup,
                        std::int64_t now_ms);
std::string ResultMessage(const TableIds& ids, const std::string& round_id,
                          const std::vector<int>& codes, std::int64_t now_ms);
// The table calls the game off: no cards, no result.
std::string CancelMessage(const TableIds& ids, const std::string& round_id, std::int64_t now_ms);
std::string ChangeShoeMessage(const TableIds& ids, int state, std::int64_t now_ms);
std::string DealerChangeMessage(const TableIds& ids, const Dealer& dealer, int state,
                                std::int64_t now_ms);
// The answer to a client's "PING".
std::string PingAnswer(std::int64_t now_ms);

// The cards of a coup in dealing order with their positions.
std::vector<std::pair<std::string, Card>> DealingOrder(const Coup& coup);

}  // namespace tablebot::sim
