#include "feed/table_state_machine.h"

#include <utility>

#include "base/message_texts.h"
#include "base/text_tools.h"
#include "core/result_codes.h"
#include "core/sides.h"

namespace tablebot::feed {
namespace {

using base::LogLevel;
using store::CancelOutcome;
using store::OpenOutcome;
using store::RecordOutcome;

// One step in the making: the state as it changes and the effects in the order found.
struct Step {
  TableMachineState s;
  std::vector<TableEffect> effects;

  void Log(std::string line, LogLevel level = LogLevel::kInfo) {
    effects.emplace_back(LogLine{.level = level, .line = std::move(line)});
  }

  // The open row owed for `game` is not written any more (closed, dealt, or written).
  void ForgetOpenOwed(const std::string& game) {
    if (game.empty() || s.open_owed != game) return;
    s.open_owed.clear();
    effects.emplace_back(StopOpenRetry{});
  }

  // Betting closes; the game's row is closed for good in the database too, so that a bet
  // still in a queue is refused at booking.
  void CloseBetting() {
    s.window.closed = true;
    if (s.window.game.empty()) return;
    ForgetOpenOwed(s.window.game);
    effects.emplace_back(CloseGameRow{s.window.game});
  }

  // Betting reopens (a State 1). The window and the row reopen together so that intake and
  // booking agree; once a card of the game was dealt, neither does (members would bet on a
  // hand they have seen).
  void ReopenBetting() {
    const std::string& game = s.window.game;
    if (game.empty()) {
      s.window.closed = false;
      return;
    }
    if (!s.window.closed) return;
    const Cards& c = s.cards;
    const bool dealt = c.game == game && !(c.P1 + c.B1 + c.P2 + c.B2 + c.P3 + c.B3).empty();
    if (dealt) {
      Log("feed: betting on game " + game + " stays closed: its cards are being dealt",
          LogLevel::kWarn);
      return;
    }
    s.window.closed = false;
    effects.emplace_back(ReopenGameRow{game});
  }

  void ClearCurrentGame() { s.window.game.clear(); }

  void OnLogin(const FeedMessage& m);
  void OnBetting(const FeedMessage& m);
  void OnGameRowOpened(const GameRowOpened& e);
  void OpenWindow(const GameRowOpened& e);
  void OnDealing(const FeedMessage& m);
  void OnState(const FeedMessage& m);
  void OnChangeShoe(const FeedMessage& m);
  void OnDealerChange(const FeedMessage& m);
  void OnRoad(const FeedMessage& m);
  void OnResult(const FeedMessage& m);
  void OnEarlierResult(const FeedMessage& m);
  void OnResultSettled(const ResultSettled& e);
  void OnEarlierSettled(const ResultSettled& e);
  void OnCancel(const FeedMessage& m);
  void OnGameCancelled(const GameCancelled& e);
  void OnFeedMessage(const FeedMessageArrived& e);
  void OnPromptSent(const PromptSent& e);
  void OnFeedLost();
  void OnOpenRetryDue(const OpenRetryDue& e);

  void operator()(const FeedMessageArrived& e) { OnFeedMessage(e); }
  void operator()(const PromptSent& e) { OnPromptSent(e); }
  void operator()(const FeedLost&) { OnFeedLost(); }
  void operator()(const DeadlineReached& e) {
    effects.emplace_back(SendVideo{.video = e.moment == CountdownMoment::kLastCall
                                                ? TableVideo::kLastCall
                                                : TableVideo::kClosing});
  }
  void operator()(const OpenRetryDue& e) { OnOpenRetryDue(e); }
  void operator()(const RefundWord& e) { effects.emplace_back(CancelGameRow{e.game}); }
  void operator()(const GameRowOpened& e) { OnGameRowOpened(e); }
  void operator()(const ResultSettled& e) { e.earlier ? OnEarlierSettled(e) : OnResultSettled(e); }
  void operator()(const GameCancelled& e) { OnGameCancelled(e); }
};

void Step::OnFeedMessage(const FeedMessageArrived& e) {
  const FeedMessage& m = e.message;
  const std::string& a = m.action;
  if (a == "Login") {
    OnLogin(m);
  } else if (a == "Betting") {
    OnBetting(m);
  } else if (a == "Dealing") {
    OnDealing(m);
  } else if (a == "state") {
    OnState(m);
  } else if (a == "ChangeShoe") {
    OnChangeShoe(m);
  } else if (a == "DealerChange") {
    OnDealerChange(m);
  } else if (a == "Road") {
    OnRoad(m);
  } else if (a == "Result") {
    OnResult(m);
  } else if (a == "Cancel") {
    OnCancel(m);
  }
  // HallMaintenance, TableMaintenance, PING and unknown actions: nothing.
}

void Step::OnLogin(const FeedMessage& m) {
  const bool accepted = m.msg == kLoginAccepted;
  effects.emplace_back(EnableFeedCommand{.enabled = !accepted});
  if (!accepted) return;
  s.window.feed_lost = false;
  CloseBetting();
}

void Step::OnBetting(const FeedMessage& m) {
  if (m.state != static_cast<int32_t>(TableState::kBetting) || m.rId.empty()) return;
  if (!base::IsPlainGameNumber(m.rId)) {
    // It would key rows, name a file and appear in messages: refused where it enters.
    Log("feed: betting for game \"" + base::ForLogLine(m.rId) +
            "\" refused: a game number is 1 to 64 of A-Z a-z 0-9 - _ .",
        LogLevel::kWarn);
    return;
  }
  const std::string& previous = s.window.game;
  if (!previous.empty() && previous != m.rId) {
    ForgetOpenOwed(previous);
    effects.emplace_back(CloseGameRow{previous});
  }
  // The window opens once the row's outcome is known: a game already played opens nothing.
  effects.emplace_back(OpenGameRow{.game = m.rId, .deadline = m.stopTime / 1000});
}

void Step::OnGameRowOpened(const GameRowOpened& e) {
  if (e.retry) {
    if (e.outcome == OpenOutcome::kFailed) return;  // tried again at the next retry
    ForgetOpenOwed(e.game);
    if (e.outcome == OpenOutcome::kOpened) {
      Log("database: game " + e.game + " recorded as open; its bets are taken");
    } else {
      Log("database: game " + e.game +
              " was already played (see its record); its bets stay refused",
          LogLevel::kWarn);
    }
    return;
  }
  switch (e.outcome) {
    case OpenOutcome::kOpened:
      break;
    case OpenOutcome::kAlreadyPlayed:
      // Its bets were closed, settled or refunded: taking more would mix two games' money.
      Log("feed: betting for game " + e.game +
              " refused: that game was already played (see its record)",
          LogLevel::kWarn);
      return;
    case OpenOutcome::kFailed:
      Log("database: game " + e.game +
              " could not be recorded as open; its bets are refused until it is (tried again "
              "while its betting is open)",
          LogLevel::kError);
      break;
  }
  OpenWindow(e);
}

void Step::OpenWindow(const GameRowOpened& e) {
  effects.emplace_back(ReloadSideLimit{});
  s.cards = Cards{.game = e.game};
  const core::BettingWindow previous = s.window;
  // The whole window at once: a bet is never checked against one game's deadline and
  // another game's number. `opening` tells this opening's prompt answer from a later one's.
  s.window = core::BettingWindow{.game = e.game,
                                 .opened_at = e.now,
                                 .deadline = e.deadline,
                                 .closed = false,
                                 .announcement_message_id = previous.announcement_message_id,
                                 .opening = previous.opening + 1,
                                 .telegram_clock_lead = previous.telegram_clock_lead};
  // Until the prompt's answer is in, reply bets are matched against the previous prompt.
  effects.emplace_back(Announce{.kind = AnnouncementKind::kBetPrompt,
                                .game = e.game,
                                .opening = s.window.opening,
                                .previous_prompt = previous.announcement_message_id});
  effects.emplace_back(
      Announce{.kind = AnnouncementKind::kBettingOpen,
               .text = base::BettingOpenNotice({.game = e.game, .closing_time = e.closing_time}),
               .game = e.game});
  effects.emplace_back(SendVideo{.video = TableVideo::kOpening, .game = e.game});
  effects.emplace_back(StartCountdown{e.deadline});
  if (e.outcome == OpenOutcome::kFailed) {
    s.open_owed = e.game;
    s.open_owed_deadline = e.deadline;
    effects.emplace_back(StartOpenRetry{e.game});
  }
  effects.emplace_back(RemoveLeftoverPicture{e.leftover});
  effects.emplace_back(VideoSignalUsed{});
}

void Step::OnOpenRetryDue(const OpenRetryDue& e) {
  if (s.open_owed != e.game) {
    effects.emplace_back(StopOpenRetry{});  // closed, or another game opened meanwhile
    return;
  }
  if (e.now >= s.open_owed_deadline) {
    ForgetOpenOwed(e.game);
    Log("database: game " + e.game +
            " was never recorded as open; its betting time ended before the database answered",
        LogLevel::kWarn);
    return;
  }
  effects.emplace_back(
      OpenGameRow{.game = e.game, .deadline = s.open_owed_deadline, .retry = true});
}

void Step::OnPromptSent(const PromptSent& e) {
  // Only the window this prompt opened: a late answer must not edit a later game's.
  core::BettingWindow& w = s.window;
  if (w.opening != e.opening) return;
  w.announcement_message_id = e.message_id;
  if (e.telegram_date > 0) {
    w.prompt_date = e.telegram_date;
    w.telegram_clock_lead = e.telegram_date - w.opened_at;
  }
}

void Step::OnDealing(const FeedMessage& m) {
  // No announcement and no state change; the card is kept for the Result step.
  if (m.rId.empty() || m.rId != s.cards.game || m.rId != s.window.game) return;
  auto keep = [](std::string& held, const std::string& card) {
    if (!card.empty()) held = card;
  };
  keep(s.cards.P1, m.P1);
  keep(s.cards.B1, m.B1);
  keep(s.cards.P2, m.P2);
  keep(s.cards.B2, m.B2);
  keep(s.cards.P3, m.P3);
  keep(s.cards.B3, m.B3);
}

void Step::OnState(const FeedMessage& m) {
  const std::optional<TableState> state = TableStateOf(m.state);
  if (!state) return;
  if (*state == TableState::kBetting) {
    ReopenBetting();
  } else {
    CloseBetting();
  }
}

void Step::OnChangeShoe(const FeedMessage& m) {
  if (TableStateOf(m.state) != TableState::kShuffling) return;
  CloseBetting();
  effects.emplace_back(StartShoe{});
  effects.emplace_back(Announce{.kind = AnnouncementKind::kNotice, .text = base::ShuffleNotice()});
}

void Step::OnDealerChange(const FeedMessage& m) {
  // The values come from the feed: escaped and encoded, so they reach the group as sent and
  // can never add a request parameter.
  const std::string state_name = StateName(m.state);
  effects.emplace_back(Announce{.kind = AnnouncementKind::kNotice,
                                .text = base::DealerChangeNotice({.name = m.dName,
                                                                  .phone = m.phone,
                                                                  .dealer_id = m.dealerId,
                                                                  .table_state = state_name})});
  CloseBetting();
}

void Step::OnRoad(const FeedMessage& m) {
  if (m.rId.empty() || m.rId != s.window.game) return;
  s.cards =
      Cards{.game = m.rId, .P1 = m.P1, .B1 = m.B1, .P2 = m.P2, .B2 = m.B2, .P3 = m.P3, .B3 = m.B3};
  effects.emplace_back(RecordCards{s.cards});
}

void Step::OnResult(const FeedMessage& m) {
  if (m.rId.empty() || m.result.empty()) {
    // The current game stays: a Result that names nothing settles nothing.
    Log("feed: Result without a game or codes ignored", LogLevel::kWarn);
    return;
  }
  const std::string current = s.window.game;
  if (m.rId != current) {
    // Never the current game's business: an earlier game's late result, or a stray one.
    OnEarlierResult(m);
    return;
  }
  ForgetOpenOwed(current);  // dealt: a row not yet written stays unwritten
  ClearCurrentGame();
  const std::vector<std::string> codes = core::ResultCodes(m.result);
  if (const std::string why = core::ContradictionIn(codes); !why.empty()) {
    // Paying it would pay sides that cannot win together; the bets stay unpaid for the
    // operator to settle.
    Log("result of game " + current + " refused (" + base::ForLogLine(m.result) + "): " + why +
            "; nothing paid, the bets stay open",
        LogLevel::kWarn);
    effects.emplace_back(CloseGameRow{current});
    return;
  }
  // Lucky 6 pays 20 when the banker wins with 6 on three cards.
  const bool banker_third_card = s.cards.game == current && !s.cards.B3.empty();
  const store::ResultRecord record = settlement::ResultRecordOf(m.result, banker_third_card);
  // The announced names make the result photo's key, in the order the feed gives them.
  std::string pattern;
  for (const std::string& code : codes) {
    if (const std::optional<core::Side> side = core::SideOfResultCode(code)) {
      pattern += std::string(core::InfoOf(*side).result_name) + " ";
    }
  }
  effects.emplace_back(SettleGame{.game = current, .record = record, .pattern = pattern});
}

void Step::OnResultSettled(const ResultSettled& e) {
  const std::string& game = e.game;
  switch (e.settled.recorded) {
    case RecordOutcome::kRecorded:
    case RecordOutcome::kAlreadyRecorded:
      break;
    case RecordOutcome::kFailed:
      Log("database: the result of game " + game + " (" + e.codes +
              ") could not be recorded; it is settled once the database answers",
          LogLevel::kError);
      return;
    case RecordOutcome::kCancelled:
    case RecordOutcome::kUnknownGame:
      Log("result of game " + game + " ignored: the game is cancelled or unknown", LogLevel::kWarn);
      return;
  }
  const settlement::SettlementSummary& summary = e.settled.summary;
  // The result's names ("闲 庄对") belong to this line, never one of their own.
  std::string names = e.pattern;
  while (!names.empty() && names.back() == ' ') names.pop_back();
  Log("settlement: game " + game + " (" + e.codes + "): " + std::to_string(summary.paid) +
      " bets paid, " + std::to_string(summary.credited) + " credited" +
      (summary.complete ? std::string()
                        : "; incomplete, will retry" + settlement::WhyIncomplete(summary)) +
      "; result \"" + names + "\"");
  // The photo of a three-card lucky 6 has a key of its own.
  effects.emplace_back(
      PostResultPhoto{.game = game, .key = e.three_cards ? e.pattern + "|3" : e.pattern});
  effects.emplace_back(PostResultTable{game});
  effects.emplace_back(PostRoadPicture{game});
}

void Step::OnEarlierResult(const FeedMessage& m) {
  const std::vector<std::string> codes = core::ResultCodes(m.result);
  if (const std::string why = core::ContradictionIn(codes); !why.empty()) {
    Log("result of game " + base::ForLogLine(m.rId) + " refused (" + base::ForLogLine(m.result) +
            "): " + why + "; nothing paid",
        LogLevel::kWarn);
    return;
  }
  if (!base::IsPlainGameNumber(m.rId)) {
    Log("feed: Result for game \"" + base::ForLogLine(m.rId) + "\" ignored", LogLevel::kWarn);
    return;
  }
  // The cards of an earlier game are not kept: lucky 6 is paid at its booked odds.
  effects.emplace_back(SettleGame{
      .game = m.rId, .record = settlement::ResultRecordOf(m.result, false), .earlier = true});
}

void Step::OnEarlierSettled(const ResultSettled& e) {
  const settlement::SettlementSummary& summary = e.settled.summary;
  switch (e.settled.recorded) {
    case RecordOutcome::kRecorded:
      Log("settlement: late result of earlier game " + e.game + " (" + e.codes +
          "): " + std::to_string(summary.paid) + " bets paid, " + std::to_string(summary.credited) +
          " credited");
      // The members of that game learn its outcome as after any other result.
      if (summary.complete) effects.emplace_back(PostResultTable{e.game});
      return;
    case RecordOutcome::kAlreadyRecorded:
      Log("feed: Result for game " + e.game + " ignored: its result is already in");
      return;
    case RecordOutcome::kCancelled:
    case RecordOutcome::kUnknownGame:
      Log("feed: Result for game " + base::ForLogLine(e.game) +
              " ignored: the game is unknown or cancelled",
          LogLevel::kWarn);
      return;
    case RecordOutcome::kFailed:
      Log("database: the result of earlier game " + e.game + " could not be recorded; it is " +
              "settled once the database answers",
          LogLevel::kError);
      return;
  }
}

void Step::OnCancel(const FeedMessage& m) {
  if (!base::IsPlainGameNumber(m.rId)) {
    Log("feed: Cancel for game \"" + base::ForLogLine(m.rId) + "\" ignored", LogLevel::kWarn);
    return;
  }
  if (m.rId == s.window.game) {
    CloseBetting();
    ClearCurrentGame();
  }
  effects.emplace_back(CancelGameRow{m.rId});
}

void Step::OnGameCancelled(const GameCancelled& e) {
  const std::string& game = e.game;
  switch (e.outcome) {
    case CancelOutcome::kCancelled:
      break;
    case CancelOutcome::kAlreadyCancelled:
      Log("cancel of game " + game + ": already cancelled; nothing changes");
      return;
    case CancelOutcome::kHasResult:
      Log("cancel of game " + game + " refused: its result is already recorded", LogLevel::kWarn);
      return;
    case CancelOutcome::kUnknownGame:
      Log("cancel of game " + game + " ignored: the game is unknown", LogLevel::kWarn);
      return;
    case CancelOutcome::kFailed:
      Log("database: game " + game +
              " could not be cancelled; refund it with the operator's refund command",
          LogLevel::kError);
      return;
  }
  const settlement::SettlementSummary& r = e.refunded;
  Log("game " + game + " cancelled: " + std::to_string(r.paid) + " stakes refunded, " +
      std::to_string(r.credited) + " credited" +
      (r.complete ? std::string() : "; incomplete, will retry" + settlement::WhyIncomplete(r)));
  effects.emplace_back(Announce{.kind = AnnouncementKind::kNotice,
                                .text = base::UrlEncodeText(base::CancelNoticeText(game)),
                                .game = game});
}

void Step::OnFeedLost() {
  // Bets typed until the table is back are told betting is closed, and why in the log.
  s.window.feed_lost = true;
  effects.emplace_back(StopCountdowns{});
  if (s.window.game.empty() || s.window.closed) return;
  Log("feed lost: betting on game " + s.window.game +
          " is closed (the table may not deal it); its bets wait for its result",
      LogLevel::kWarn);
  CloseBetting();
}

}  // namespace

std::optional<TableState> TableStateOf(int32_t code) {
  switch (code) {
    case 0:
      return TableState::kResting;
    case 1:
      return TableState::kBetting;
    case 2:
      return TableState::kDealing;
    case 3:
      return TableState::kShowingResult;
    case 4:
      return TableState::kShuffling;
    case 7:
      return TableState::kDealerLeft;
    default:
      return std::nullopt;
  }
}

std::string StateName(int32_t state) {
  const std::optional<TableState> known = TableStateOf(state);
  if (!known) return "";
  switch (*known) {
    case TableState::kResting:
      return "休息中";
    case TableState::kBetting:
      return "请投注";
    case TableState::kDealing:
      return "发牌中";
    case TableState::kShowingResult:
      return "显示开奖结果";
    case TableState::kShuffling:
      return "洗牌中";
    case TableState::kDealerLeft:
      return "荷官退出";
  }
  return "";
}

TableStep Advance(TableMachineState state, const TableEvent& event) {
  Step step{.s = std::move(state), .effects = {}};
  std::visit(step, event);
  return TableStep{.state = std::move(step.s), .effects = std::move(step.effects)};
}

}  // namespace tablebot::feed
