#include "betting/bet_handler.h"

#include <limits>
#include <optional>

#include "betting/sides.h"
#include "base/message_texts.h"
#include "base/text_tools.h"
#include "platform/regex.h"

namespace tablebot::betting {

namespace {

constexpr int32_t kMinStake = 100;
constexpr int32_t kMainSideMax = 50000;  // banker, player
constexpr int32_t kOtherSideMax = 5000;  // tie, pairs, sanbao, lucky 6

constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();

// One bet item: the token (ASCII lower-cased) and the amount of its digit run.
struct Item {
  std::string token;
  int32_t amount = 0;
};

// A run of ASCII digits as a 32-bit value; too many digits give the largest value.
int32_t ParseDigitRun(std::string_view digits) {
  int64_t value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    if (value > kInt32Max) return kInt32Max;
  }
  return static_cast<int32_t>(value);
}

// Spaces and "/" removed (the betting-open notice tells members to separate several bets
// with a space or "/"), then every match of "(.*?\d+)" is one item: the shortest run before a
// digit run plus that whole run. Text after the last digit is ignored. Nullopt only
// when a pattern does not compile.
std::optional<std::vector<Item>> ReadItems(const std::string& text) {
  std::string compact;
  compact.reserve(text.size());
  for (char c : text) {
    if (c != ' ' && c != '/') compact += c;
  }
  auto item_pattern = platform::Regex::Create(R"((.*?\d+))");
  auto digit_pattern = platform::Regex::Create(R"(\d+)");
  if (!item_pattern || !digit_pattern) return std::nullopt;

  std::vector<Item> items;
  item_pattern->ForEachMatch(compact, [&](const std::string& match) {
    std::string digits = digit_pattern->FirstMatch(match).value_or("");
    // The part before the digits holds no digit, so the first digit run is the one at
    // the end and the token is what comes before it.
    size_t at = match.find(digits);
    std::string token = match;
    if (!digits.empty() && at != std::string::npos) token.erase(at, digits.size());
    items.push_back({LowerAscii(token), ParseDigitRun(digits)});
    return true;
  });
  return items;
}

int32_t SaturatingDouble(int32_t value) {
  int64_t doubled = static_cast<int64_t>(value) * 2;
  if (doubled > kInt32Max) return kInt32Max;
  if (doubled < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(doubled);
}

std::string FillSideExposure(std::string_view side, std::string_view other, int64_t limit,
                             int64_t side_sum, int64_t other_sum) {
  // Side names go in first so that "zzzzzz"/"xxxxxx" never meet the emoji table.
  std::string text = base::ReplaceAll(base::texts::kSideExposureRefusal, "zzzzzz", side);
  text = base::ReplaceAll(text, "xxxxxx", other);
  text = base::ReplaceAll(text, "qqqqqq", std::to_string(limit));
  text = base::ReplaceAll(text, "kkkkkk", std::to_string(side_sum));
  return base::ReplaceAll(text, "yyyyyy", std::to_string(other_sum));
}

std::string FillSideAllowance(std::string_view side, int64_t allowed) {
  std::string text = base::ReplaceAll(base::texts::kSideAllowanceRefusal, "zzzzzz", side);
  return base::ReplaceAll(text, "kkkkkk", std::to_string(allowed));
}

std::string FillSideStake(int64_t limit) {
  return base::ReplaceAll(base::texts::kSideStakeRefusal, "kkkkkk", std::to_string(limit));
}

std::string FillCustomerLimit(int64_t limit, int64_t member_total) {
  std::string text =
      base::ReplaceAll(base::texts::kCustomerLimitRefusal, "ssssss", std::to_string(limit));
  return base::ReplaceAll(text, "dddddd", std::to_string(member_total));
}

// The refusal flag and the pending text of one message: a later refusal replaces an
// earlier one.
struct PendingRefusal {
  bool refused = false;
  std::string text;

  void Set(std::string refusal) {
    refused = true;
    text = std::move(refusal);
  }
};

}  // namespace

BetHandler::BetHandler(store::Catalogue& catalogue, telegram::rg_bot8& bot,
                       base::SharedState& state, base::OperatorLog& log)
    : catalogue_(catalogue), bot_(bot), state_(state), log_(log) {}

void BetHandler::HandleBetMessage(const std::string& text, const std::string& member_id,
                                  const std::string& message_id, const std::string& member_name) {
  RunBetMessage(text, member_id, message_id, member_name, state_.CurrentGameNumber.Get());
}

void BetHandler::HandleRelayedBet(const RelayedBet& bet) {
  log_.AppendLog("传递内容：" + bet.text + "丨" + bet.member_id + "丨" + bet.message_id + "丨" +
                 bet.member_name + "丨" + bet.game_number);
  log_.AppendLog(bet.text + "-" + bet.member_id + "-" + bet.message_id + "-" + bet.member_name +
                 "-" + bet.game_number);
  RunBetMessage(bet.text, bet.member_id, bet.message_id, bet.member_name, bet.game_number);
}

int32_t BetHandler::ReloadSideLimit() {
  std::optional<store::ResultSet> row = catalogue_.ReadConfigRow();
  // A failed read, or a table without its row, keeps the limit in force.
  if (!row || !row->HasRow()) return state_.SingleSideLimit.load();
  int32_t limit = row->ColumnInt("danbianxiazhu");
  state_.SingleSideLimit.store(limit);
  return limit;
}

void BetHandler::RunBetMessage(const std::string& text, const std::string& member_id,
                               const std::string& message_id, const std::string& member_name,
                               const std::string& sum_game) {
  // Records and the banker/player exclusion belong to the game taking bets now.
  const std::string game = state_.CurrentGameNumber.Get();

  std::optional<std::vector<Item>> items = ReadItems(text);
  if (!items) {
    log_.AppendLog("下注解析失败：正则表达式无法创建");
    return;
  }

  // Item checks, in order. A refusal here is sent at once and ends the message.
  auto refuse_now = [&](const base::SharedText& encoded) {
    bot_.SendReplyEncoded(encoded.Get(), message_id);
  };
  bool unknown_token = false;
  std::vector<BetRecord> records;
  for (const Item& item : *items) {
    if (item.amount < kMinStake) return refuse_now(state_.MinStakeRefusalEncoded);
    std::span<const Side> sides = SidesOfToken(item.token);
    if (sides.empty()) {
      unknown_token = true;
      continue;
    }
    if (sides.size() == 1 && sides[0] == Side::kBanker) {
      if (catalogue_.FindMemberBetsOnSide(member_id, std::string(InfoOf(Side::kPlayer).fangwei))) {
        return refuse_now(state_.BothMainSidesRefusalEncoded);
      }
      if (item.amount > kMainSideMax) return refuse_now(state_.BankerMaxRefusalEncoded);
    } else if (sides.size() == 1 && sides[0] == Side::kPlayer) {
      if (catalogue_.FindMemberBetsOnSide(member_id, std::string(InfoOf(Side::kBanker).fangwei))) {
        return refuse_now(state_.BothMainSidesRefusalEncoded);
      }
      if (item.amount > kMainSideMax) return refuse_now(state_.PlayerMaxRefusalEncoded);
    } else if (item.amount > kOtherSideMax) {
      if (sides.size() == 3) return refuse_now(state_.SanbaoMaxRefusalEncoded);
      if (sides[0] == Side::kTie) return refuse_now(state_.TieMaxRefusalEncoded);
      if (sides[0] == Side::kLuckySix) return refuse_now(state_.LuckySixMaxRefusalEncoded);
      return refuse_now(state_.PairMaxRefusalEncoded);  // 庄对, 闲对, 对子
    }
    for (Side side : sides) {
      const SideInfo& info = InfoOf(side);
      records.push_back(
          {game, member_id, item.amount, std::string(info.fangwei), info.odds, member_name});
    }
  }

  PendingRefusal pending;
  if (unknown_token) pending.refused = true;

  // Exposure: the sums are of bets already stored for the game; this message's records
  // count only in its own side totals.
  SideTotals totals;
  if (!pending.refused && !records.empty()) {
    const std::string banker(InfoOf(Side::kBanker).fangwei);
    const std::string player(InfoOf(Side::kPlayer).fangwei);
    const std::string banker_pair(InfoOf(Side::kBankerPair).fangwei);
    const std::string player_pair(InfoOf(Side::kPlayerPair).fangwei);

    auto check_main = [&](const BetRecord& record, const std::string& side,
                          const std::string& other) {
      const int64_t limit = state_.SingleSideLimit.load();
      if (record.stake > limit) pending.Set(FillSideStake(limit));
      const int64_t side_sum = catalogue_.SumStakeOnSide(side, sum_game);
      const int64_t other_sum = catalogue_.SumStakeOnSide(other, sum_game);
      if (side_sum + record.stake <= limit) return;
      // Balanced book: both main sides equal, so the side may take more. The raise is
      // the configured limit doubled (the limit in force doubled when the read fails);
      // it holds until the next game opens and resets it.
      if (catalogue_.SumStakeOnSide(banker, sum_game) ==
          catalogue_.SumStakeOnSide(player, sum_game)) {
        state_.SingleSideLimit.store(SaturatingDouble(ReloadSideLimit()));
        return;
      }
      pending.Set(FillSideExposure(side, other, limit, side_sum, other_sum));
    };

    auto check_pair = [&](const BetRecord& record, const std::string& side,
                          const std::string& other) {
      const int64_t limit = state_.SingleSideLimit.load();
      if (record.stake > limit) pending.Set(FillSideStake(limit));
      const int64_t side_sum = catalogue_.SumStakeOnSide(side, sum_game);
      const int64_t other_sum = catalogue_.SumStakeOnSide(other, sum_game);
      if (side_sum < limit || side_sum == other_sum) return;
      if (side_sum > other_sum) {
        pending.Set(FillSideExposure(side, other, limit, side_sum, other_sum));
        return;
      }
      const int64_t allowed = other_sum - side_sum;
      if (record.stake > allowed) pending.Set(FillSideAllowance(side, allowed));
    };

    for (const BetRecord& record : records) {
      const Side side = *SideOfFangwei(record.side);
      totals[side] += record.stake;
      switch (side) {
        case Side::kBanker:
          check_main(record, banker, player);
          break;
        case Side::kPlayer:
          check_main(record, player, banker);
          break;
        case Side::kBankerPair:
          check_pair(record, banker_pair, player_pair);
          break;
        case Side::kPlayerPair:
          check_pair(record, player_pair, banker_pair);
          break;
        case Side::kTie:
        case Side::kLuckySix:
          break;
      }
    }
    if (totals[Side::kBanker] > 0 && totals[Side::kPlayer] > 0) {
      pending.Set(state_.BothMainSidesRefusal.Get());
    }
  }

  const int64_t total = totals.Total();
  if (total == 0) {
    // Nothing to book. A token that is no bet gets told so; a text without any bet
    // item (no digits) stays unanswered.
    if (unknown_token) bot_.SendReplyText(base::texts::kUnknownTokenRefusal, message_id);
    return;
  }
  if (total > catalogue_.FindMember(member_id)) pending.Set(state_.BalanceRefusal.Get());

  const int64_t member_total = catalogue_.SumMemberStake(member_id, sum_game) + total;
  const int64_t member_limit = state_.SingleMemberLimit.load();
  if (member_total > member_limit) {
    bot_.SendReplyText(FillCustomerLimit(member_limit, member_total), message_id);
    return;
  }
  if (pending.refused) {
    bot_.SendReplyText(pending.text, message_id);
    return;
  }
  // Not refused: the total is within the member's 32-bit balance.
  BookBets(records, totals, static_cast<int32_t>(total), member_id, message_id);
}

}  // namespace tablebot::betting
