// The staff's words as typed in the admin chat: what is read, and what is refused and why.
#include <gtest/gtest.h>

#include "base/staff_texts.h"
#include "betting/staff_words.h"

namespace tablebot::betting {
namespace {

constexpr int64_t kCap = 1000000;

struct MoveCase {
  const char* text;
  StaffWordKind kind;
  const char* member;  // "" when refused
  const char* amount;
  const char* note;
};

TEST(StaffWordsTest, CreditsAndDebitsReadExactly) {
  const MoveCase cases[] = {
      {"上分 1001 100", StaffWordKind::kCredit, "1001", "100.00", ""},
      {"下分 1001 99.5 提现 银行卡", StaffWordKind::kDebit, "1001", "99.50", "提现 银行卡"},
      // Full-width digits and the ideographic space read as ASCII, as in bets.
      {"上分　１００１　１００", StaffWordKind::kCredit, "1001", "100.00", ""},
      {"上分 1001 1000000", StaffWordKind::kCredit, "1001", "1000000.00", ""},
      {"上分 1001 0.01", StaffWordKind::kCredit, "1001", "0.01", ""},
  };
  for (const MoveCase& c : cases) {
    const StaffWord word = ReadStaffWord(c.text, kCap);
    EXPECT_EQ(word.kind, c.kind) << c.text;
    EXPECT_EQ(word.refusal, "") << c.text;
    EXPECT_EQ(word.member_id, c.member) << c.text;
    EXPECT_EQ(word.amount, c.amount) << c.text;
    EXPECT_EQ(word.note, c.note) << c.text;
  }
}

TEST(StaffWordsTest, BadAmountsAndIdsAreRefusedWithTheReason) {
  const std::pair<const char*, const char*> cases[] = {
      {"上分 1001 -5", base::texts::kStaffBadAmount},
      {"上分 1001 1e9", base::texts::kStaffBadAmount},
      {"上分 1001 0.001", base::texts::kStaffBadAmount},
      {"上分 1001 100元", base::texts::kStaffBadAmount},
      {"上分 1001 0", base::texts::kStaffBadAmount},
      {"上分 1001 0.00", base::texts::kStaffBadAmount},
      {"上分 1001 .5", base::texts::kStaffBadAmount},
      {"上分 1001 5.", base::texts::kStaffBadAmount},
      {"上分 1001 +5", base::texts::kStaffBadAmount},
      {"下分 1001 ١٠٠", base::texts::kStaffBadAmount},  // Arabic-Indic digits
      {"上分 1001' 100", base::texts::kStaffBadMemberId},
      {"上分 1;DROP 100", base::texts::kStaffBadMemberId},
      {"下分 <b>1</b> 100", base::texts::kStaffBadMemberId},
      {"查 -1001", base::texts::kStaffBadMemberId},
      {"查 12345678901234567890", base::texts::kStaffBadMemberId},
      {"报表 2026-1-5", base::texts::kStaffBadDate},
  };
  for (const auto& [text, refusal] : cases) {
    const StaffWord word = ReadStaffWord(text, kCap);
    EXPECT_NE(word.kind, StaffWordKind::kNotAWord) << text;
    EXPECT_EQ(word.refusal, refusal) << text;
    EXPECT_EQ(word.member_id, "") << text;
    EXPECT_EQ(word.amount, "") << text;
  }
  const StaffWord over = ReadStaffWord("上分 1001 1000000.01", kCap);
  EXPECT_NE(over.refusal.find("1,000,000"), std::string::npos) << over.refusal;
  EXPECT_NE(ReadStaffWord("上分 1001", kCap).refusal, "");
}

TEST(StaffWordsTest, LookupsReportsAndHelp) {
  EXPECT_EQ(ReadStaffWord("查 1001", kCap).member_id, "1001");
  const StaffWord find = ReadStaffWord("找 小 明%", kCap);
  EXPECT_EQ(find.kind, StaffWordKind::kFind);
  EXPECT_EQ(find.text, "小 明%");
  EXPECT_EQ(ReadStaffWord("报表", kCap).kind, StaffWordKind::kReport);
  EXPECT_EQ(ReadStaffWord("报表 2026-12-14", kCap).day, "2026-12-14");
  EXPECT_EQ(ReadStaffWord("帮助", kCap).kind, StaffWordKind::kHelp);
  // Chat in the admin chat is no word and gets no answer.
  for (const char* text : {"", "你好", "上分100", "帮助 我", "庄100"}) {
    EXPECT_EQ(ReadStaffWord(text, kCap).kind, StaffWordKind::kNotAWord) << text;
  }
  EXPECT_EQ(GroupedUnits(1000000), "1,000,000");
  EXPECT_EQ(GroupedUnits(999), "999");
}

}  // namespace
}  // namespace tablebot::betting
