// The answers owed to members against a real MariaDB: a confirmation is written by the
// transaction that books it and by no other outcome, and the next holder of the lease takes
// over, once, what earlier holders still owe, leaving out what was sent and what is too old;
// what was settled long ago is pruned.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/lease_fence.h"
#include "base/operator_log.h"
#include "store/catalogue.h"
#include "tests/support/test_database.h"

namespace tablebot::store {
namespace {

using std::chrono::seconds;
using testing::ExecSql;
using testing::FreshDatabase;
using testing::QueryRows;
using testing::QueryValue;
using testing::SeedMember;

constexpr const char* kGroup = "-100888";

class AnswerOutboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_ = FreshDatabase("outbox");
    settings_.pool_size = 2;
    ASSERT_EQ(db_.ConnectPool(settings_), 2);
    ASSERT_TRUE(SeedMember(settings_, "m1", "1000"));
    ASSERT_TRUE(SeedMember(settings_, "m2", "30"));
    TakeLease("A", 1);
    ASSERT_EQ(catalogue_.OpenGame("G1"), OpenOutcome::kOpened);
  }

  // The lease taken (over) by `owner`, who must get fencing number `number`.
  void TakeLease(const std::string& owner, int64_t number) {
    ASSERT_TRUE(
        ExecSql(settings_, "UPDATE instance_lease SET expires_at = NOW(3) - INTERVAL 1 SECOND"));
    LeaseHolder holder;
    ASSERT_EQ(catalogue_.TakeLease(kGroup, owner, 30, &holder), LeaseOutcome::kTaken);
    ASSERT_EQ(holder.fence, number);
    fence_ = std::make_unique<base::LeaseFence>();
    fence_->Hold({kGroup, owner, number}, seconds(30), base::LeaseFence::Clock::now());
    catalogue_.SetFence(fence_.get());
  }

  static BookingRequest Booking(const std::string& member, int32_t stake, const std::string& key,
                                const std::string& game = "G1") {
    BookingRequest request{
        member, stake, {{game, member, stake, "庄", 0.95, "name " + member}}, key};
    ConfirmationToKeep keep;
    keep.answer.game = game;
    keep.answer.member_id = member;
    keep.answer.member_name = "name " + member;
    keep.answer.reply_to = key.substr(key.find(':') + 1);
    keep.answer.merge_text = "庄 " + std::to_string(stake);
    keep.before_balance = "booked, balance ";
    keep.after_balance = ".";
    request.confirmation = keep;
    return request;
  }

  // cause, fence, kind, form, body, balance, state of every kept answer, by cause.
  std::vector<std::vector<std::string>> Kept() {
    return QueryRows(settings_,
                     "SELECT cause, fence, kind, form, body, balance, state FROM answer_outbox "
                     "ORDER BY cause");
  }

  static StoredAnswer Refusal(const std::string& key) {
    StoredAnswer a;
    a.cause = RefusalCause(key);
    a.form = std::string(kAnswerText);
    a.game = "G1";
    a.member_id = key.substr(0, key.find(':'));
    a.reply_to = key.substr(key.find(':') + 1);
    a.text = "refused " + key;
    a.merge_text = a.text;
    return a;
  }

  base::DatabaseSettings settings_;
  base::OperatorLog log_;
  Database db_{log_};
  Catalogue catalogue_{db_};
  std::unique_ptr<base::LeaseFence> fence_;
};

TEST_F(AnswerOutboxTest, AConfirmationIsWrittenByItsBookingAndByNoOtherOutcome) {
  const std::vector<BookingResult> results = catalogue_.BookBatch({
      Booking("m1", 100, "m1:1"),
      Booking("m1", 100, "m1:1"),       // the same delivery again in the batch: booked once
      Booking("m2", 50, "m2:2"),        // more than the balance
      Booking("m1", 10, "m1:3", "G9"),  // a game that is not open
      Booking("m1", 200, "m1:4"),
  });
  ASSERT_EQ(results[0].outcome, BookingOutcome::kBooked);
  EXPECT_EQ(results[1].outcome, BookingOutcome::kDuplicate);
  EXPECT_EQ(results[2].outcome, BookingOutcome::kNotEnoughBalance);
  EXPECT_EQ(results[3].outcome, BookingOutcome::kGameClosed);
  ASSERT_EQ(results[4].outcome, BookingOutcome::kBooked);
  // Delivered again later, alone: already booked, nothing more kept.
  EXPECT_EQ(catalogue_.BookBatch({Booking("m1", 100, "m1:1")})[0].outcome,
            BookingOutcome::kDuplicate);

  using Row = std::vector<std::string>;
  EXPECT_EQ(Kept(), (std::vector<Row>{
                        {"confirm:m1:1", "1", "confirmation", "confirmation",
                         "booked, balance 900.", "900", "waiting"},
                        {"confirm:m1:4", "1", "confirmation", "confirmation",
                         "booked, balance 700.", "700", "waiting"},
                    }));
}

// A batch of marks is one statement (its list filled up to a fixed size by repeating the
// last cause) for any count up to 256, and several beyond: every cause is marked, once.
TEST_F(AnswerOutboxTest, MarksOfAnySizeOfBatchAreWrittenWhole) {
  std::vector<StoredAnswer> refusals;
  for (int i = 0; i < 300; ++i) refusals.push_back(Refusal("m2:" + std::to_string(1000 + i)));
  ASSERT_TRUE(catalogue_.KeepAnswers(refusals));
  size_t at = 0;
  for (size_t size : {1, 3, 5, 291}) {
    std::vector<std::string> causes;
    for (size_t i = at; i < at + size; ++i) causes.push_back(refusals[i].cause);
    ASSERT_TRUE(catalogue_.SettleAnswers(causes, /*sent=*/true));
    at += size;
    EXPECT_EQ(QueryValue(settings_, "SELECT COUNT(*) FROM answer_outbox WHERE state='sent'"),
              std::to_string(at));
  }
  // Five statements: one a batch, two for the one of 291 (two may share a millisecond).
  EXPECT_LE(
      std::stoi(QueryValue(settings_, "SELECT COUNT(DISTINCT settled_at) FROM answer_outbox")), 5);
}

TEST_F(AnswerOutboxTest, TheNextHolderTakesOverWhatIsStillOwedOnce) {
  ASSERT_EQ(catalogue_.BookBatch({Booking("m1", 100, "m1:1")})[0].outcome, BookingOutcome::kBooked);
  ASSERT_EQ(catalogue_.BookBatch({Booking("m1", 100, "m1:2")})[0].outcome, BookingOutcome::kBooked);
  ASSERT_TRUE(catalogue_.KeepAnswers({Refusal("m2:3"), Refusal("m2:4"), Refusal("m2:5")}));
  // Kept again (a repeated delivery refused again): the row stays as it is.
  ASSERT_TRUE(catalogue_.KeepAnswers({Refusal("m2:3")}));
  ASSERT_TRUE(catalogue_.SettleAnswers({"confirm:m1:2"}, /*sent=*/true));
  ASSERT_TRUE(catalogue_.SettleAnswers({"refuse:m2:4"}, /*sent=*/false));
  ASSERT_TRUE(ExecSql(settings_,
                      "UPDATE answer_outbox SET created_at = NOW(3) - INTERVAL 2 HOUR "
                      "WHERE cause='refuse:m2:5'"));

  // The holder that owes them does not take its own answers: its queue has them.
  base::Outcome<Catalogue::ClaimedAnswers> own = catalogue_.ClaimWaitingAnswers(3600);
  ASSERT_TRUE(own) << own.error().reason;
  EXPECT_TRUE(own->answers.empty());
  EXPECT_EQ(own->expired, 0);

  TakeLease("B", 2);
  // B's own answer, owed by B already: its queue has it, so the claim leaves it alone.
  ASSERT_TRUE(catalogue_.KeepAnswers({Refusal("m2:9")}));
  base::Outcome<Catalogue::ClaimedAnswers> claimed = catalogue_.ClaimWaitingAnswers(3600);
  ASSERT_TRUE(claimed) << claimed.error().reason;
  ASSERT_EQ(claimed->answers.size(), 2u);
  EXPECT_EQ(claimed->answers[0].cause, "confirm:m1:1");
  EXPECT_TRUE(claimed->answers[0].confirmation);
  EXPECT_EQ(claimed->answers[0].text, "booked, balance 900.");
  EXPECT_EQ(claimed->answers[0].reply_to, "1");
  EXPECT_EQ(claimed->answers[0].merge_text, "庄 100");
  EXPECT_EQ(claimed->answers[1].cause, "refuse:m2:3");
  EXPECT_EQ(claimed->answers[1].text, "refused m2:3");
  EXPECT_EQ(claimed->expired, 1);
  EXPECT_EQ(QueryValue(settings_, "SELECT state FROM answer_outbox WHERE cause='refuse:m2:5'"),
            "expired");

  // Taken over: B owes them now, and asking again takes nothing twice.
  base::Outcome<Catalogue::ClaimedAnswers> again = catalogue_.ClaimWaitingAnswers(3600);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->answers.empty());
  EXPECT_EQ(QueryValue(settings_,
                       "SELECT GROUP_CONCAT(DISTINCT fence) FROM answer_outbox "
                       "WHERE state='waiting'"),
            "2");

  // Settled long ago: pruned; settled lately or still waiting: kept.
  ASSERT_TRUE(ExecSql(settings_,
                      "UPDATE answer_outbox SET settled_at = NOW(3) - INTERVAL 31 DAY "
                      "WHERE cause IN ('confirm:m1:2', 'refuse:m2:5')"));
  base::Outcome<int64_t> pruned = catalogue_.PruneSettledAnswers(30);
  ASSERT_TRUE(pruned) << pruned.error().reason;
  EXPECT_EQ(*pruned, 2);
  EXPECT_EQ(QueryValue(settings_, "SELECT GROUP_CONCAT(cause ORDER BY cause) FROM answer_outbox"),
            "confirm:m1:1,refuse:m2:3,refuse:m2:4,refuse:m2:9");
}

TEST_F(AnswerOutboxTest, AHolderThatLostTheLeaseTakesNothingOver) {
  ASSERT_TRUE(catalogue_.KeepAnswers({Refusal("m2:3")}));  // owed by A (1)
  TakeLease("B", 2);
  TakeLease("C", 3);
  // B, still believing it holds number 2, asks after C took over.
  auto stale = std::make_unique<base::LeaseFence>();
  stale->Hold({kGroup, "B", 2}, seconds(30), base::LeaseFence::Clock::now());
  catalogue_.SetFence(stale.get());
  ASSERT_TRUE(catalogue_.KeepAnswers({Refusal("m2:6")}));  // it may still leave what it owes
  base::Outcome<Catalogue::ClaimedAnswers> claimed = catalogue_.ClaimWaitingAnswers(3600);
  EXPECT_FALSE(claimed);
  EXPECT_EQ(QueryValue(settings_,
                       "SELECT GROUP_CONCAT(cause, '@', fence ORDER BY cause) "
                       "FROM answer_outbox WHERE state='waiting'"),
            "refuse:m2:3@1,refuse:m2:6@2");
}

}  // namespace
}  // namespace tablebot::store
