// The staff desk's texts: answers in the admin chat (plain text, no HTML) and the line that
// tells a member of a staff credit or debit in the group (HTML, like every group message).
// Fields in braces are filled by name (FillText in base/message_texts.h).
#pragma once

namespace tablebot::base::texts {

inline constexpr const char* kStaffHelp =
    "【后台指令】\n"
    "上分 会员ID 金额 [备注]：给会员加分\n"
    "下分 会员ID 金额 [备注]：给会员减分（余额不足时拒绝）\n"
    "查 会员ID：会员名字、余额、本局未开奖注单、最近10笔账目和最近10笔投注\n"
    "找 名字：按最近使用的名字找会员（最多20个）\n"
    "报表 [YYYY-MM-DD]：当天报表（不写日期为今天）\n"
    "帮助：显示本说明\n"
    "金额为正数，最多两位小数，单次最多 {max}";

inline constexpr const char* kStaffCreditDone =
    "✅上分成功\n会员：{member} {name}\n金额：+{amount}\n余额：{balance}\n账目编号：{ledger}";
inline constexpr const char* kStaffDebitDone =
    "✅下分成功\n会员：{member} {name}\n金额：-{amount}\n余额：{balance}\n账目编号：{ledger}";
inline constexpr const char* kStaffRepeatedNote = "\n（此消息已处理过，以上为第一次的结果）";
inline constexpr const char* kStaffDebitShort =
    "❌下分失败：余额不足\n会员：{member} {name}\n当前余额：{balance}\n下分金额：{amount}";
inline constexpr const char* kStaffNoMember = "❌会员 {member} 不存在，没有变动";
// Said both when the write failed and when its commit's outcome could not be learned (the
// connection lost during COMMIT and no node answering): staff must look before asking again,
// since a new message is a new cause and would move the money a second time.
inline constexpr const char* kStaffMoveFailed =
    "❌数据库暂时无法处理，未能确认是否已变动\n请先用“查 会员ID”核对余额，再决定是否重新操作";
inline constexpr const char* kStaffReadFailed = "❌数据库暂时无法读取，请稍后重试";

inline constexpr const char* kStaffUsage = "❌格式不对：{usage}\n发送“帮助”查看全部指令";
inline constexpr const char* kStaffBadMemberId = "❌会员ID只能是数字";
inline constexpr const char* kStaffBadAmount =
    "❌金额不对：只能是正数，最多两位小数，例如 100 或 99.50";
inline constexpr const char* kStaffAmountOverCap = "❌金额超过单次上限 {max}";
inline constexpr const char* kStaffBadDate = "❌日期不对，格式为 YYYY-MM-DD，例如 2026-12-14";

inline constexpr const char* kStaffNoneFound = "没有找到名字包含“{text}”的会员";

// The member's line in the group. {mention} is a link to the member with the escaped name.
inline constexpr const char* kMemberCredited =
    "<strong>{mention} 上分 {amount} 成功\r\n余额：{balance}</strong>";
inline constexpr const char* kMemberDebited =
    "<strong>{mention} 下分 {amount} 成功\r\n余额：{balance}</strong>";

}  // namespace tablebot::base::texts
