// The journal of results the database could not record: a file in a temporary directory.
#include "store/result_journal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tablebot::store {
namespace {

class ResultJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/result_journal_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(ResultJournalTest, ResultsSurviveInTheFileUntilReplaced) {
  const std::string path = dir_ + "/unrecorded-results.journal";
  ResultJournal journal(path);
  // A game number holding the journal's own separators and escape reads back as it was.
  const ResultRecord odd{"1,4", "庄", "", "庄对", "", "", true};
  const ResultRecord plain{"2", "闲", "", "", "", "", false};
  ASSERT_TRUE(journal.Append("G\t1\n%41", odd));
  ASSERT_TRUE(journal.Append("G2", plain));
  {
    std::ofstream file(path, std::ios::app);
    file << "r1\tbroken line\n";  // e.g. cut by a crash: skipped
  }
  ResultJournal reopened(path);
  const auto kept = reopened.Read();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].first, "G\t1\n%41");
  EXPECT_EQ(kept[0].second.codes, "1,4");
  EXPECT_EQ(kept[0].second.main_side, "庄");
  EXPECT_EQ(kept[0].second.banker_pair, "庄对");
  EXPECT_TRUE(kept[0].second.lucky_six_three_cards);
  EXPECT_EQ(kept[1].first, "G2");
  EXPECT_FALSE(kept[1].second.lucky_six_three_cards);

  ASSERT_TRUE(reopened.Replace({kept[1]}));
  ASSERT_EQ(ResultJournal(path).Read().size(), 1u);
  ASSERT_TRUE(reopened.Replace({}));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(ResultJournal(path).Read().empty());

  // Without a path nothing is written, and every call succeeds.
  ResultJournal none;
  EXPECT_TRUE(none.Append("G3", plain));
  EXPECT_TRUE(none.Read().empty());
}

}  // namespace
}  // namespace tablebot::store
