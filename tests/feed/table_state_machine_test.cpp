#include "feed/table_state_machine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text_tools.h"

namespace tablebot::feed {
namespace {

// One effect as a short word and its subject, so that a case reads as the list of what
// the table does; a log line shows its level only (the runner's tests read the wording).
std::string Describe(const TableEffect& effect) {
  struct Describer {
    std::string operator()(const OpenGameRow& e) {
      return (e.retry ? "retry-open " : "open ") + e.game;
    }
    std::string operator()(const CloseGameRow& e) { return "close " + e.game; }
    std::string operator()(const ReopenGameRow& e) { return "reopen " + e.game; }
    std::string operator()(const RecordCards& e) { return "cards " + e.cards.game; }
    std::string operator()(const Announce& e) {
      switch (e.kind) {
        case AnnouncementKind::kBetPrompt:
          return "prompt " + e.game;
        case AnnouncementKind::kBettingOpen:
          return "betting-open " + e.game;
        case AnnouncementKind::kNotice:
          break;
      }
      return "notice " + e.game;
    }
    std::string operator()(const SendVideo& e) {
      const char* names[] = {"opening", "last-call", "closing"};
      return std::string("video ") + names[static_cast<int>(e.video)];
    }
    std::string operator()(const StartCountdown& e) {
      return "countdown " + std::to_string(e.deadline);
    }
    std::string operator()(const StopCountdowns&) { return "stop-countdowns"; }
    std::string operator()(const StartOpenRetry& e) { return "start-retry " + e.game; }
    std::string operator()(const StopOpenRetry&) { return "stop-retry"; }
    std::string operator()(const SettleGame& e) {
      return (e.earlier ? "settle-earlier " : "settle ") + e.game + " " + e.record.codes;
    }
    std::string operator()(const CancelGameRow& e) { return "cancel " + e.game; }
    std::string operator()(const PostResultPhoto& e) { return "photo " + e.key; }
    std::string operator()(const PostResultTable& e) { return "table " + e.game; }
    std::string operator()(const RemoveLeftoverPicture& e) { return "remove-picture " + e.game; }
    std::string operator()(const LogLine& e) {
      switch (e.level) {
        case base::LogLevel::kWarn:
          return "log-warn";
        case base::LogLevel::kError:
          return "log-error";
        default:
          return "log";
      }
    }
    std::string operator()(const EnableFeedCommand& e) {
      return e.enabled ? "feed-command on" : "feed-command off";
    }
    std::string operator()(const ReloadSideLimit&) { return "reload-side-limit"; }
    std::string operator()(const VideoSignalUsed&) { return "video-signal-used"; }
    std::string operator()(const StartShoe&) { return "start-shoe"; }
    std::string operator()(const PostRoadPicture& e) { return "roads " + e.game; }
  };
  return std::visit(Describer{}, effect);
}

std::vector<std::string> Describe(const std::vector<TableEffect>& effects) {
  std::vector<std::string> out;
  for (const TableEffect& e : effects) out.push_back(Describe(e));
  return out;
}

FeedMessage Message(std::string action, int32_t state = 0, std::string game = "") {
  FeedMessage m;
  m.action = std::move(action);
  m.state = state;
  m.rId = std::move(game);
  return m;
}

FeedMessage ResultOf(std::string game, std::string codes) {
  FeedMessage m = Message("Result", 0, std::move(game));
  m.result = std::move(codes);
  return m;
}

// Game G1 open for bets until 1000, its prompt answered (opening 3).
TableMachineState Open() {
  TableMachineState s;
  s.window = core::BettingWindow{.game = "G1",
                                 .opened_at = 900,
                                 .deadline = 1000,
                                 .closed = false,
                                 .announcement_message_id = 77,
                                 .opening = 3,
                                 .prompt_date = 905,
                                 .telegram_clock_lead = 5};
  s.cards.game = "G1";
  return s;
}

TableMachineState ClosedAfter(TableMachineState s) {
  s.window.closed = true;
  return s;
}

TableMachineState Dealt(TableMachineState s) {
  s.window.closed = true;
  s.cards.P1 = "S2";
  s.cards.B1 = "H3";
  return s;
}

TableMachineState Owed(TableMachineState s) {
  s.open_owed = "G1";
  s.open_owed_deadline = 1000;
  return s;
}

settlement::ResultSettlement Settled(store::RecordOutcome outcome, bool complete = true) {
  return {.recorded = outcome, .summary = {.complete = complete, .paid = 2, .credited = 300}};
}

struct Case {
  const char* name;
  TableMachineState before;
  TableEvent event;
  std::vector<std::string> effects;
  // The window after the step: its game and whether it is closed.
  std::string game;
  bool closed;
};

TEST(TableStateMachine, EveryEventAndItsEffects) {
  using store::CancelOutcome;
  using store::OpenOutcome;
  using store::RecordOutcome;
  FeedMessage betting_g2 = Message("Betting", 1, "G2");
  betting_g2.stopTime = 2000999;
  FeedMessage login = Message("Login");
  login.msg = kLoginAccepted;
  FeedMessage road = Message("Road", 3, "G1");
  road.P1 = "S2";
  road.B3 = "D6";
  const GameRowOpened opened{.game = "G2",
                             .deadline = 2000,
                             .outcome = OpenOutcome::kOpened,
                             .leftover = "G0",
                             .now = 1500};
  GameRowOpened failed = opened;
  failed.outcome = OpenOutcome::kFailed;
  GameRowOpened played = opened;
  played.outcome = OpenOutcome::kAlreadyPlayed;

  const std::vector<Case> cases = {
      {"login accepted closes betting",
       Open(),
       FeedMessageArrived{login},
       {"feed-command off", "close G1"},
       "G1",
       true},
      {"login refused enables the feed command",
       Open(),
       FeedMessageArrived{Message("Login")},
       {"feed-command on"},
       "G1",
       false},
      {"betting for a new game closes the previous row and opens the new one",
       Open(),
       FeedMessageArrived{betting_g2},
       {"close G1", "open G2"},
       "G1",
       false},
      {"betting in another state opens nothing",
       Open(),
       FeedMessageArrived{Message("Betting", 2, "G2")},
       {},
       "G1",
       false},
      {"a game number that is not plain is refused",
       Open(),
       FeedMessageArrived{Message("Betting", 1, "G 2")},
       {"log-warn"},
       "G1",
       false},
      {"the row opened: window, prompt, announcement, video, countdown",
       Open(),
       opened,
       {"reload-side-limit", "prompt G2", "betting-open G2", "video opening", "countdown 2000",
        "remove-picture G0", "video-signal-used"},
       "G2",
       false},
      {"the row not written: opened all the same, and retried",
       Open(),
       failed,
       {"log-error", "reload-side-limit", "prompt G2", "betting-open G2", "video opening",
        "countdown 2000", "start-retry G2", "remove-picture G0", "video-signal-used"},
       "G2",
       false},
      {"a game already played opens nothing", Open(), played, {"log-warn"}, "G1", false},
      {"dealing keeps the card only",
       Open(),
       FeedMessageArrived{Message("Dealing", 2, "G1")},
       {},
       "G1",
       false},
      {"state 2 closes betting",
       Open(),
       FeedMessageArrived{Message("state", 2)},
       {"close G1"},
       "G1",
       true},
      {"state 7 closes betting",
       Open(),
       FeedMessageArrived{Message("state", 7)},
       {"close G1"},
       "G1",
       true},
      {"an unknown state changes nothing",
       Open(),
       FeedMessageArrived{Message("state", 5)},
       {},
       "G1",
       false},
      {"state 1 reopens the closed game in the window and the store",
       ClosedAfter(Open()),
       FeedMessageArrived{Message("state", 1)},
       {"reopen G1"},
       "G1",
       false},
      {"state 1 after the cards were dealt keeps betting closed",
       Dealt(Open()),
       FeedMessageArrived{Message("state", 1)},
       {"log-warn"},
       "G1",
       true},
      {"state 1 with betting open changes nothing",
       Open(),
       FeedMessageArrived{Message("state", 1)},
       {},
       "G1",
       false},
      {"a shoe change closes betting, starts a shoe and tells the group",
       Open(),
       FeedMessageArrived{Message("ChangeShoe", 4)},
       {"close G1", "start-shoe", "notice "},
       "G1",
       true},
      {"a shoe change in another state is nothing",
       Open(),
       FeedMessageArrived{Message("ChangeShoe", 3)},
       {},
       "G1",
       false},
      {"a dealer change tells the group and closes betting",
       Open(),
       FeedMessageArrived{Message("DealerChange", 1)},
       {"notice ", "close G1"},
       "G1",
       true},
      {"the road of the current game records its cards",
       Open(),
       FeedMessageArrived{road},
       {"cards G1"},
       "G1",
       false},
      {"the road of another game is not recorded",
       Open(),
       FeedMessageArrived{Message("Road", 3, "G9")},
       {},
       "G1",
       false},
      {"a result settles the current game and clears it",
       ClosedAfter(Open()),
       FeedMessageArrived{ResultOf("G1", "1,4")},
       {"settle G1 1,4"},
       "",
       true},
      {"a result with empty codes keeps the current game",
       Open(),
       FeedMessageArrived{ResultOf("G1", "")},
       {"log-warn"},
       "G1",
       false},
      {"a contradictory result pays nothing and closes the row",
       Open(),
       FeedMessageArrived{ResultOf("G1", "1,2")},
       {"log-warn", "close G1"},
       "",
       false},
      {"a result for an earlier game settles it and keeps the current one",
       Open(),
       FeedMessageArrived{ResultOf("G0", "2")},
       {"settle-earlier G0 2"},
       "G1",
       false},
      {"a result for a game whose row is owed forgets the debt",
       Owed(Open()),
       FeedMessageArrived{ResultOf("G1", "1")},
       {"stop-retry", "settle G1 1"},
       "",
       false},
      {"a cancel of the current game closes and clears it",
       Open(),
       FeedMessageArrived{Message("Cancel", 0, "G1")},
       {"close G1", "cancel G1"},
       "",
       true},
      {"a cancel of another game leaves the window",
       Open(),
       FeedMessageArrived{Message("Cancel", 0, "G0")},
       {"cancel G0"},
       "G1",
       false},
      {"a cancel naming no plain game is ignored",
       Open(),
       FeedMessageArrived{Message("Cancel", 0, "")},
       {"log-warn"},
       "G1",
       false},
      {"a message of no interest is nothing",
       Open(),
       FeedMessageArrived{Message("PING")},
       {},
       "G1",
       false},
      {"the feed lost closes betting and stops the countdowns",
       Open(),
       FeedLost{},
       {"stop-countdowns", "log-warn", "close G1"},
       "G1",
       true},
      {"the feed lost with betting closed stops the countdowns only",
       ClosedAfter(Open()),
       FeedLost{},
       {"stop-countdowns"},
       "G1",
       true},
      {"the last call",
       Open(),
       DeadlineReached{1000, CountdownMoment::kLastCall},
       {"video last-call"},
       "G1",
       false},
      {"the deadline",
       Open(),
       DeadlineReached{1000, CountdownMoment::kClosing},
       {"video closing"},
       "G1",
       false},
      {"a retry while the row is owed opens it",
       Owed(Open()),
       OpenRetryDue{"G1", 990},
       {"retry-open G1"},
       "G1",
       false},
      {"a retry at the deadline gives up",
       Owed(Open()),
       OpenRetryDue{"G1", 1000},
       {"stop-retry", "log-warn"},
       "G1",
       false},
      {"a retry for a game no longer owed stops",
       Open(),
       OpenRetryDue{"G1", 990},
       {"stop-retry"},
       "G1",
       false},
      {"a retried row written",
       Owed(Open()),
       GameRowOpened{.game = "G1", .retry = true, .outcome = OpenOutcome::kOpened},
       {"stop-retry", "log"},
       "G1",
       false},
      {"a retried row still not written",
       Owed(Open()),
       GameRowOpened{.game = "G1", .retry = true, .outcome = OpenOutcome::kFailed},
       {},
       "G1",
       false},
      {"closing a game whose row is owed stops the retry",
       Owed(Open()),
       FeedMessageArrived{Message("state", 3)},
       {"stop-retry", "close G1"},
       "G1",
       true},
      {"the refund word cancels the game", Open(), RefundWord{"G0"}, {"cancel G0"}, "G1", false},
      {"a cancelled game is told to the group",
       Open(),
       GameCancelled{.game = "G0", .outcome = CancelOutcome::kCancelled},
       {"log", "notice G0"},
       "G1",
       false},
      {"a game that could not be cancelled is logged",
       Open(),
       GameCancelled{.game = "G0", .outcome = CancelOutcome::kHasResult},
       {"log-warn"},
       "G1",
       false},
      {"a settled result posts its photo and table",
       Open(),
       ResultSettled{.game = "G1",
                     .codes = "1",
                     .pattern = "庄 ",
                     .settled = Settled(RecordOutcome::kRecorded)},
       {"log", "photo 庄 ", "table G1", "roads G1"},
       "G1",
       false},
      {"a three-card lucky 6 has its own photo",
       Open(),
       ResultSettled{.game = "G1",
                     .codes = "1,6",
                     .pattern = "庄 幸运6 ",
                     .three_cards = true,
                     .settled = Settled(RecordOutcome::kAlreadyRecorded)},
       {"log", "photo 庄 幸运6 |3", "table G1", "roads G1"},
       "G1",
       false},
      {"a result the database did not take posts nothing",
       Open(),
       ResultSettled{.game = "G1", .codes = "1", .settled = Settled(RecordOutcome::kFailed)},
       {"log-error"},
       "G1",
       false},
      {"an earlier game settled in full posts its table",
       Open(),
       ResultSettled{.game = "G0",
                     .codes = "2",
                     .earlier = true,
                     .settled = Settled(RecordOutcome::kRecorded)},
       {"log", "table G0"},
       "G1",
       false},
      {"an earlier game settled in part posts nothing yet",
       Open(),
       ResultSettled{.game = "G0",
                     .codes = "2",
                     .earlier = true,
                     .settled = Settled(RecordOutcome::kRecorded, false)},
       {"log"},
       "G1",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TableStep step = Advance(c.before, c.event);
    EXPECT_EQ(Describe(step.effects), c.effects);
    EXPECT_EQ(step.state.window.game, c.game);
    EXPECT_EQ(step.state.window.closed, c.closed);
  }
}

// The opening carries the previous prompt and clock lead over, counts the opening, and the
// prompt's answer dates only the window it opened.
TEST(TableStateMachine, OpeningAndItsPromptAnswer) {
  TableStep step = Advance(
      Open(),
      GameRowOpened{
          .game = "G2", .deadline = 2000, .outcome = store::OpenOutcome::kOpened, .now = 1500});
  const core::BettingWindow& w = step.state.window;
  EXPECT_EQ(w, (core::BettingWindow{.game = "G2",
                                    .opened_at = 1500,
                                    .deadline = 2000,
                                    .closed = false,
                                    .announcement_message_id = 77,
                                    .opening = 4,
                                    .prompt_date = 0,
                                    .telegram_clock_lead = 5}));
  EXPECT_EQ(step.state.cards, Cards{.game = "G2"});
  const auto& prompt = std::get<Announce>(step.effects[1]);
  EXPECT_EQ(prompt.opening, 4u);
  EXPECT_EQ(prompt.previous_prompt, 77);

  const TableStep stale = Advance(step.state, PromptSent{"G1", 3, 88, 1490});
  EXPECT_EQ(stale.state.window, step.state.window) << "an earlier opening's answer";
  const TableStep answered = Advance(step.state, PromptSent{"G2", 4, 99, 1510});
  EXPECT_EQ(answered.state.window.announcement_message_id, 99);
  EXPECT_EQ(answered.state.window.prompt_date, 1510);
  EXPECT_EQ(answered.state.window.telegram_clock_lead, 10);
  EXPECT_TRUE(answered.effects.empty());
  const TableStep undated = Advance(step.state, PromptSent{"G2", 4, 99, 0});
  EXPECT_EQ(undated.state.window.prompt_date, 0);
  EXPECT_EQ(undated.state.window.telegram_clock_lead, 5);
}

// The cards ride from Road and Dealing to the Result: lucky 6 on three cards needs the
// banker's third card of this game.
TEST(TableStateMachine, CardsReachTheResult) {
  FeedMessage dealing = Message("Dealing", 2, "G1");
  dealing.B3 = "D6";
  TableMachineState s = Advance(Open(), FeedMessageArrived{dealing}).state;
  EXPECT_EQ(s.cards.B3, "D6");
  const TableStep step = Advance(s, FeedMessageArrived{ResultOf("G1", "1,6")});
  ASSERT_EQ(step.effects.size(), 1u);
  EXPECT_TRUE(std::get<SettleGame>(step.effects[0]).record.lucky_six_three_cards);
  EXPECT_FALSE(
      std::get<SettleGame>(Advance(Open(), FeedMessageArrived{ResultOf("G1", "1,6")}).effects[0])
          .record.lucky_six_three_cards);
}

TEST(TableStateMachine, LoginClearsTheFeedLoss) {
  TableMachineState lost = Advance(Open(), FeedLost{}).state;
  EXPECT_TRUE(lost.window.feed_lost);
  FeedMessage login = Message("Login");
  login.msg = kLoginAccepted;
  EXPECT_FALSE(Advance(lost, FeedMessageArrived{login}).state.window.feed_lost);
}

}  // namespace
}  // namespace tablebot::feed
