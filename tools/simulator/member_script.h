// Simulated group members: who they are, what each types by habit, and the Telegram
// Update JSON that carries one of their messages to the bot's webhook.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tablebot::sim {

enum class Habit {
  kClassic,   // Chinese tokens, one bet at a time: 庄500, 和100, 对子200
  kLetters,   // letter tokens in either case: z200, XD100, Sb100, l200
  kMulti,     // several items in one message: "庄100 和100", "闲200/闲对100"
  kChatty,    // mostly chat lines, now and then a bet
  kReckless,  // large stakes and the odd bet the rules refuse
  kReplier,   // answers the bot's prompt with a reply, e.g. "🔴庄100"
};

const char* HabitName(Habit habit);

struct Member {
  std::int64_t id = 0;
  std::string first_name;
  std::string username;
  Habit habit = Habit::kClassic;
};

// `count` members with ids first_id, first_id + 1, ...; habits cycle in the order above.
std::vector<Member> MakeMembers(int count, std::int64_t first_id);

// What the member meant by a text; the bot may still refuse a meant bet (limits, balance).
// kButton: a press on the betting announcement's inline button (查询余额 or 最近投注).
enum class Intent { kBet, kOddBet, kChat, kButton };

const char* IntentName(Intent intent);

struct Utterance {
  std::string text;  // for a button press: its callback data, "CXYE" or "ZJTZ"
  Intent intent = Intent::kBet;
  bool reply_to_prompt = false;
};

// Picks texts by habit. Deterministic for a seed.
class MemberScript {
 public:
  explicit MemberScript(std::uint64_t seed) : random_(seed) {}

  Utterance Next(const Member& member);
  // A plain bet in the member's own style, whatever the habit (for posts made outside the
  // betting window).
  Utterance PlainBet(const Member& member);
  // A press on one of the two inline buttons that answer the member alone.
  Utterance ButtonPress();
  std::size_t Pick(std::size_t count);

 private:
  std::mt19937_64 random_;
};

struct UpdateFields {
  std::int64_t update_id = 0;
  std::int64_t message_id = 0;
  std::int64_t chat_id = 0;
  std::int64_t date = 0;  // Unix seconds
  Member from;
  std::string text;
  // When set, the message replies to this message of the bot.
  std::optional<std::int64_t> reply_to_message_id;
  std::string bot_username;
  // When set, the update is this press on a button under message `message_id` of the bot
  // (callback_query with this id, `text` as its data) instead of a message.
  std::string callback_query_id;
};

// The Update as Telegram writes it: compact JSON, every non-ASCII character as a \u escape
// (surrogate pairs above U+FFFF) and "/" as "\/".
std::string UpdateJson(const UpdateFields& fields);

}  // namespace tablebot::sim
