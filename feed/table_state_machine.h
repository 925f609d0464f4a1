// The live table's life as a pure state machine: Advance(state, event) gives the next state
// and the effects to carry out, as values. It reads no clock (times come with the events),
// touches no database, sends nothing and starts no thread; GameLifecycle carries the
// effects out and hands their outcomes back as events. Pure: callable from any thread.
//
// A step's effects are carried out in order; an effect that has an outcome (opening a
// game's row, settling, cancelling) is answered with an outcome event before the next
// effect runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/operator_log.h"
#include "base/runtime_state.h"
#include "feed/feed_message.h"
#include "settlement/settlement.h"
#include "store/catalogue.h"

namespace tablebot::feed {

// Operator log lines of this part.
inline constexpr const char* kLoginAccepted = "登录成功";

// The table's state codes as the feed sends them.
enum class TableState : int32_t {
  kResting = 0,
  kBetting = 1,
  kDealing = 2,
  kShowingResult = 3,
  kShuffling = 4,
  kDealerLeft = 7,
};

// The state for a feed code; nullopt for a code the table does not define.
std::optional<TableState> TableStateOf(int32_t code);

// The table state's name as announced: 0 休息中, 1 请投注, 2 发牌中, 3 显示开奖结果,
// 4 洗牌中, 7 荷官退出; "" for any other code.
std::string StateName(int32_t state);

// --- Events

// One decoded feed message.
struct FeedMessageArrived {
  FeedMessage message;
};
// Telegram answered the betting prompt of opening `opening`.
struct PromptSent {
  std::string game;
  uint64_t opening = 0;
  int32_t message_id = 0;
  int64_t telegram_date = 0;  // 0 when the answer carried none
};
// The feed connection ended.
struct FeedLost {};
// A countdown reached one of its two moments.
enum class CountdownMoment { kLastCall, kClosing };
struct DeadlineReached {
  int64_t deadline = 0;
  CountdownMoment moment = CountdownMoment::kLastCall;
};
// The retry of an open row not yet written is due.
struct OpenRetryDue {
  std::string game;
  int64_t now = 0;
};
// The operator's repair word "refund GAME": cancel the game and refund its stakes.
struct RefundWord {
  std::string game;
};
// Outcomes of effects.
struct GameRowOpened {
  std::string game;
  int64_t deadline = 0;
  bool retry = false;  // the retry of a row not written at the game's opening
  store::OpenOutcome outcome = store::OpenOutcome::kFailed;
  std::string leftover;  // the latest game before this one (its picture may be left)
  int64_t now = 0;
  std::string closing_time;  // the deadline as the group's clock shows it
};
struct ResultSettled {
  std::string game;
  std::string codes;         // as the feed sent them
  std::string pattern;       // the announced side names, the result photo's key; "" if earlier
  bool three_cards = false;  // lucky 6 on three cards: the photo of its own
  bool earlier = false;      // not the current game
  settlement::ResultSettlement settled;
};
struct GameCancelled {
  std::string game;
  store::CancelOutcome outcome = store::CancelOutcome::kFailed;
  settlement::SettlementSummary refunded;  // when cancelled
};

using TableEvent =
    std::variant<FeedMessageArrived, PromptSent, FeedLost, DeadlineReached, OpenRetryDue,
                 RefundWord, GameRowOpened, ResultSettled, GameCancelled>;

// --- Effects

// Opens the game's row (reading first the latest game, for its leftover picture);
// answered by GameRowOpened.
struct OpenGameRow {
  std::string game;
  int64_t deadline = 0;
  bool retry = false;
};
struct CloseGameRow {
  std::string game;
};
// A closed game's row back to open (betting reopened before any card was dealt).
struct ReopenGameRow {
  std::string game;
};
// The cards of the current game, carried from its Road and Dealing messages to its Result.
struct Cards {
  std::string game;
  std::string P1, B1, P2, B2, P3, B3;
  bool operator==(const Cards&) const = default;
};
struct RecordCards {
  Cards cards;
};
enum class AnnouncementKind {
  kBetPrompt,    // the reply keyboard and "请投注"; its answer comes back as PromptSent
  kBettingOpen,  // `text` with the inline keyboard
  kNotice,       // `text` alone
};
struct Announce {
  AnnouncementKind kind = AnnouncementKind::kNotice;
  std::string text;             // URL-encoded; "" for the prompt (its text never changes)
  std::string game;             // the game it belongs to, "" for none
  uint64_t opening = 0;         // the prompt's opening
  int32_t previous_prompt = 0;  // the prompt id kept when the answer carries none
};
enum class TableVideo { kOpening, kLastCall, kClosing };
struct SendVideo {
  TableVideo video = TableVideo::kOpening;
  std::string game;
};
struct StartCountdown {
  int64_t deadline = 0;
};
struct StopCountdowns {};
struct StartOpenRetry {
  std::string game;
};
struct StopOpenRetry {};
// Records the result and pays the game; answered by ResultSettled.
struct SettleGame {
  std::string game;
  store::ResultRecord record;
  std::string pattern;  // the announced side names ("" for an earlier game)
  bool earlier = false;
};
// Cancels the game and refunds its stakes; answered by GameCancelled.
struct CancelGameRow {
  std::string game;
};
struct PostResultPhoto {
  std::string game;
  std::string key;
};
struct PostResultTable {
  std::string game;
};
struct RemoveLeftoverPicture {
  std::string game;
};
// The table shuffled: the shoe ends and the next games make a new one's roads.
struct StartShoe {};
// The roads of the shoe `game` was dealt from, as a picture (after its result table).
struct PostRoadPicture {
  std::string game;
};
struct LogLine {
  base::LogLevel level = base::LogLevel::kInfo;
  std::string line;
  bool operator==(const LogLine&) const = default;
};
struct EnableFeedCommand {
  bool enabled = false;
};
struct ReloadSideLimit {};
// The live-video signal was used by this opening: the next one waits for a new signal.
struct VideoSignalUsed {};

using TableEffect =
    std::variant<OpenGameRow, CloseGameRow, ReopenGameRow, RecordCards, Announce, SendVideo,
                 StartCountdown, StopCountdowns, StartOpenRetry, StopOpenRetry, SettleGame,
                 CancelGameRow, PostResultPhoto, PostResultTable, RemoveLeftoverPicture, LogLine,
                 EnableFeedCommand, ReloadSideLimit, VideoSignalUsed, StartShoe, PostRoadPicture>;

// --- The state

struct TableMachineState {
  core::BettingWindow window;  // published to the readers after every step
  Cards cards;
  // The game whose open row was not written when its betting opened (a database outage),
  // retried while its window lasts; "" for none.
  std::string open_owed;
  int64_t open_owed_deadline = 0;
};

struct TableStep {
  TableMachineState state;
  std::vector<TableEffect> effects;
};

TableStep Advance(TableMachineState state, const TableEvent& event);

}  // namespace tablebot::feed
