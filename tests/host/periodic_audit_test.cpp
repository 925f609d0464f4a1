// The audit while the bot runs: its outcome as metrics for alerting, from a real database
// that agrees, then disagrees, then cannot be read.
#include "host/periodic_audit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/test_database.h"

namespace tablebot::host {
namespace {

using std::chrono::seconds;

// The value of one unlabelled sample in the exposition, or "" when it is not there.
std::string Sample(const base::Metrics& metrics, const std::string& name) {
  const std::string text = metrics.RenderPrometheus();
  const size_t at = text.find("\n" + name + " ");
  if (at == std::string::npos) return "";
  const size_t start = at + name.size() + 2;
  return text.substr(start, text.find('\n', start) - start);
}

class PeriodicAuditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_ = testing::FreshDatabase("periodic_audit");
    ASSERT_GT(db_.ConnectPool(settings_), 0);
    ASSERT_EQ(catalogue_.AddMember("1001", "500", "opening", "opening:1001").outcome,
              store::AdjustOutcome::kDone);
  }
  base::DatabaseSettings settings_;
  base::OperatorLog log_;
  base::Metrics metrics_;
  store::Database db_{log_};
  store::Catalogue catalogue_{db_};
};

TEST_F(PeriodicAuditTest, ExportsWhetherTheMoneyHoldsAndWhenItWasChecked) {
  // Before any run the timestamp says "never" and nothing claims the money holds.
  EXPECT_EQ(Sample(metrics_, "tablebot_audit_last_run_timestamp_seconds"), "0");
  EXPECT_EQ(Sample(metrics_, "tablebot_audit_holds"), "");

  PeriodicAudit audit(catalogue_, metrics_, log_, seconds(3600));
  const auto before =
      std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  EXPECT_TRUE(audit.RunOnce());
  EXPECT_EQ(Sample(metrics_, "tablebot_audit_holds"), "1");
  EXPECT_EQ(Sample(metrics_, "tablebot_audit_disagreements"), "0");
  EXPECT_GE(std::stoll(Sample(metrics_, "tablebot_audit_last_run_timestamp_seconds")), before);

  // A balance changed without its ledger row: the next run says so, in the log as a warning.
  ASSERT_TRUE(testing::ExecSql(settings_, "UPDATE user SET yue = yue + 5 WHERE userid = '1001'"));
  const size_t logged = log_.StampedLines().size();
  EXPECT_FALSE(audit.RunOnce());
  EXPECT_EQ(Sample(metrics_, "tablebot_audit_holds"), "0");
  EXPECT_EQ(Sample(metrics_, "tablebot_audit_disagreements"), "1");
  const std::vector<std::string> lines = log_.StampedLines();
  ASSERT_GT(lines.size(), logged);
  EXPECT_NE(lines[logged].find(" WARN audit: DISAGREES: member 1001"), std::string::npos)
      << lines[logged];

  // A run that cannot read the database leaves the last outcome; its age is the signal.
  const std::string last = Sample(metrics_, "tablebot_audit_last_run_timestamp_seconds");
  db_.ClosePool();
  EXPECT_FALSE(audit.RunOnce());
  EXPECT_EQ(Sample(metrics_, "tablebot_audit_holds"), "0");
  EXPECT_EQ(Sample(metrics_, "tablebot_audit_last_run_timestamp_seconds"), last);
}

TEST_F(PeriodicAuditTest, RunsWhenStartedAndStopsWithoutWaitingOutItsInterval) {
  PeriodicAudit off(catalogue_, metrics_, log_, seconds(0));
  off.Start();
  off.Stop();
  EXPECT_EQ(Sample(metrics_, "tablebot_audit_last_run_timestamp_seconds"), "0");

  PeriodicAudit hourly(catalogue_, metrics_, log_, seconds(3600));
  hourly.Start();
  for (int i = 0; i < 200 && Sample(metrics_, "tablebot_audit_holds").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  hourly.Stop();  // ends the hour's wait at once
  EXPECT_EQ(Sample(metrics_, "tablebot_audit_holds"), "1");
}

}  // namespace
}  // namespace tablebot::host
