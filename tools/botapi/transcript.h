// The group as the Bot API stand-in program sees it: every message the bot sent (texts,
// keyboards, photos and videos by file id, uploaded pictures), the members' own messages
// read from the member simulator's output, and counters. Rendered as an HTML page and
// as JSON for the page's polling and for scripts.
//
// Threading: Answer runs on the stand-in's server threads, AddMemberPost on the program's
// main thread, the page and JSON renderers on the page server's threads; one mutex
// guards everything. Uploaded pictures are kept as shared immutable byte strings, so a
// picture can be served without holding the lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/bot_api_standin.h"
#include "tests/support/flood_limits.h"

namespace tablebot::botapi {

// `text` with & < > " ' replaced by entities.
std::string HtmlEscape(std::string_view text);

// A Telegram HTML text (parse_mode=HTML) as page HTML: only <strong>, <b> and <i> (with
// their closing tags) survive, every other tag and character is shown as text, the
// entities &lt; &gt; &amp; &quot; are kept, CR LF and LF become <br>. Tags left open are
// closed at the end, so one message cannot change the look of the next.
// `well_formed` (optional) tells whether Telegram would have parsed it: every tag one of
// its supported ones and properly nested.
std::string RenderTelegramHtml(std::string_view text, bool* well_formed = nullptr);
// A text sent without parse_mode: shown as it is.
std::string RenderPlainText(std::string_view text);
// A reply_markup JSON (reply keyboard or inline keyboard) as rows of buttons; "" for an
// empty markup. `valid` (optional) is false when the markup is not a keyboard object.
std::string RenderKeyboard(std::string_view reply_markup, bool* valid = nullptr);

// The bot's bet confirmation, read back from its text (decoded, tags included).
struct Confirmation {
  std::int64_t reply_to = 0;  // the member's message (a merged one: the earliest merged)
  std::string game;           // "第<game>局"
  std::int64_t stake = 0;     // sum of the side lines
  std::int64_t balance = 0;   // "余额"
  std::string member;         // a merged line's member (its mention); "" for a lone reply
};
std::optional<Confirmation> ParseConfirmation(std::string_view text, std::int64_t reply_to);
// The lines of a merged confirmation (a header, then per member a mention, the stakes
// "庄 100，和 20" and "余额：<strong>N</strong>"); empty when the text is not one.
std::vector<Confirmation> ParseMergedConfirmation(std::string_view text, std::int64_t reply_to);

// One line of the member simulator's output:
//   "HH:MM:SS.mmm [members] post #1003 阿强(910000001) [open bet] 庄100 -> HTTP 200"
struct MemberPost {
  std::int64_t message_id = 0;
  std::string name;
  std::string member_id;
  std::string window;  // open, before, after, steady
  std::string intent;  // bet, odd, chat
  std::string text;
  std::string outcome;  // "HTTP 200", "failed: ..."
  bool staff = false;   // a staff member's message in the admin chat
  // When it was sent, from the line's clock: milliseconds into the (local) day; -1 without.
  std::int64_t sent_day_ms = -1;
};
std::optional<MemberPost> ParseMemberLogLine(std::string_view line);
// The same line for a staff member's message in the admin chat, as the demo writes it:
//   "HH:MM:SS.mmm [staff] post #990000001 小王(770000001) [desk credit] 上分 910000005 50000 ->
//   HTTP 200"
std::optional<MemberPost> ParseStaffLogLine(std::string_view line);

// A press on an inline button in the member simulator's output:
//   "HH:MM:SS.mmm [members] press cb100000007 阿强(910000001) [open button] CXYE -> HTTP 200"
struct MemberPress {
  std::string query_id;
  std::string name;
  std::string member_id;
  std::string data;
};
std::optional<MemberPress> ParseMemberPressLine(std::string_view line);

class Transcript {
 public:
  struct Options {
    std::string title = "百家乐娱乐群";
    std::string chat_id;        // when set, requests for another chat are refused like Telegram
    std::string admin_chat_id;  // the staff's admin chat: accepted too, shown beside the group
    std::int64_t bot_id = 0;    // the token's number
    int flood_every = 0;        // every Nth sendMessage is answered 429; 0 = never
    int retry_after = 1;        // seconds, in those answers
    // Telegram's flood limits on sendMessage, sendPhoto and sendVideo (0: no limit).
    int chat_per_minute = 20;
    int overall_per_second = 30;
  };

  explicit Transcript(Options options);

  // The stand-in's responder: answers sendMessage, sendPhoto and sendVideo and records
  // them (over a flood limit: 429 with retry_after); records answerCallbackQuery (shown as
  // what only the presser sees); other methods are only counted and fall through to the
  // stand-in's defaults.
  std::optional<testing::StandinAnswer> Answer(const testing::RecordedRequest& request);
  void AddMemberPost(const MemberPost& post);
  // Who pressed which button, so that the bot's answer to it can say so.
  void AddMemberPress(const MemberPress& press);

  // The whole page (the entries so far plus the script that polls for more).
  std::string PageHtml() const;
  // {"version":..,"counters":{..},"counters_html":"..","entries":[{"seq","kind",..,"html"}],
  //  "confirmations":[..]}; entries and confirmations from sequence number `after` on.
  std::string Json(std::int64_t after) const;
  // "name value" lines, one counter each: for scripts.
  std::string CountersText() const;
  // One line per confirmation (a merged one: per member line): reply_to, game, stake,
  // balance and, for a merged line, its member, separated by tabs.
  std::string ConfirmationsTsv() const;
  // One line per other reply to a member's message (a refusal): reply_to; "refused", or
  // "unavailable" when the reply blames the system rather than the bet; and the refusals
  // it carries (a merged one also answers the member's later posts); separated by tabs.
  std::string RefusalsTsv() const;
  // The bytes of the n-th uploaded picture (1-based), or nullptr.
  std::shared_ptr<const std::string> Upload(std::size_t n) const;

 private:
  struct Entry {
    std::int64_t seq = 0;
    std::string kind;  // "text", "photo", "video", "upload", "member", "system", "answer"
    std::int64_t message_id = 0;
    std::int64_t reply_to = 0;
    std::string time;  // HH:MM:SS
    std::string body_html;
    std::string keyboard_html;
    std::string from;        // member name, for member entries
    std::string plain;       // member text, for reply quotes
    std::string note;        // a problem Telegram would have refused, shown with the entry
    std::size_t upload = 0;  // 1-based index into uploads_
    std::string query_id;    // answers: the press answered
    // Where the page shows it: by seq, except that a member's message that shows up after
    // the bot already answered it is shown just before that answer (`before` its seq).
    std::int64_t before = 0;
    bool admin = false;        // in the admin chat rather than the group
    std::int64_t day_ms = -1;  // the bot's messages: when they arrived, ms into the local day
  };

  std::vector<const Entry*> DisplayOrder() const;  // mutex_ held

  testing::StandinAnswer SentMessage(Entry entry, const std::string& chat_id,
                                     const std::string& result_extra_key,
                                     const std::string& result_extra_value);
  std::string EntryHtml(const Entry& entry) const;  // mutex_ held
  std::string CountersHtml() const;                 // mutex_ held
  std::string CountersJson() const;                 // mutex_ held

  Options options_;
  testing::FloodLimits limits_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;                        // in arrival order (seq)
  std::map<std::int64_t, std::size_t> member_index_;  // member message id -> entries_ index
  std::vector<std::pair<std::int64_t, Confirmation>> confirmations_;  // (seq, confirmation)
  struct Refusal {
    std::int64_t reply_to = 0;
    bool unavailable = false;  // the system's failure
    int parts = 1;             // refusals in the message (a merged one: several)
  };
  std::vector<Refusal> refusals_;
  std::vector<std::shared_ptr<const std::string>> uploads_;
  std::map<std::string, std::int64_t> counters_;
  std::map<std::string, MemberPress> presses_;  // by query id
  std::int64_t next_seq_ = 1;
  std::int64_t next_message_id_ = 1;
  std::int64_t send_message_calls_ = 0;
};

}  // namespace tablebot::botapi
