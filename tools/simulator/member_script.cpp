/*
 * Builds the simulated members and the text each one sends, then writes a message or button press
 * as Telegram Update JSON. MakeMembers assigns names, usernames and habits by index. MemberScript
 * draws every random choice through Pick from one seeded mt19937_64, so the same seed and the same
 * order of calls give the same texts. Next chooses by habit, PlainBet gives a main-side bet in the
 * member's style, and ButtonPress gives callback data. UpdateJson wraps an UpdateFields in message
 * or callback_query form and escapes each string with Quoted, so the output is ASCII only.
 */
#include "tools/simulator/member_script.h"

#include <array>
#include <cstdio>

namespace tablebot::sim {
namespace {

// Names repeat after twelve members. From the thirteenth on, MakeMembers appends the index, so i =
// 12 gives 阿强12 and first names stay distinct.
constexpr std::array<const char*, 12> kNames = {"阿强", "小美", "Tom",  "老王", "Lucy", "阿杰",
                                                "小红", "Ken",  "大伟", "Mia",  "阿福", "Leo"};
// Only 庄/闲 and the letters z/x/Z/X stake from this list; every other token stakes from
// kSideStakes.
constexpr std::array<int, 5> kMainStakes = {100, 200, 500, 1000, 2000};
constexpr std::array<int, 3> kSideStakes = {100, 200, 500};

// Each call consumes one draw from the script's shared generator, so the order of PickFrom calls
// is part of the deterministic output.
template <typename Array>
auto PickFrom(MemberScript& script, const Array& items) {
  return items[script.Pick(items.size())];
}

std::string Amount(int amount) { return std::to_string(amount); }

// Decodes one UTF-8 sequence at `i`; malformed bytes come out as U+FFFD.
char32_t NextCodePoint(const std::string& text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  // The length comes from the lead byte's high bits: 0xxxxxxx is one byte, 110xxxxx two, 1110xxxx
  // three and 11110xxx four. A continuation byte or any other lead gives 0.
  int length = lead < 0x80           ? 1
               : (lead >> 5) == 0x6  ? 2
               : (lead >> 4) == 0xE  ? 3
               : (lead >> 3) == 0x1E ? 4
                                     : 0;
  // A sequence cut short by the end of the string also gives U+FFFD. It advances one byte, so the
  // loop in Quoted always makes progress.
  if (length == 0 || i + length > text.size()) {
    ++i;
    return 0xFFFD;
  }
  // The mask keeps the lead byte's payload bits. For length 3, 0x7F >> 3 = 0x0F, so lead 0xE5
  // leaves 0x5.
  char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
  for (int k = 1; k < length; ++k) {
    // A bad continuation byte moves past the lead only, so the bytes after it are decoded afresh
    // as new sequences.
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    // Each continuation byte adds six bits. E5 BA 84 gives 0x5, then 0x17A, then (0x17A << 6) |
    // 0x04 = 0x5E84.
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  i += length;
  return cp;
}

// Returns text as a quoted JSON string literal, one code point at a time, so multi-byte UTF-8 is
// escaped as a whole character and never byte by byte.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  char buffer[16];
  const auto escape16 = [&](unsigned unit) {
    std::snprintf(buffer, sizeof buffer, "\\u%04x", unit);
    out += buffer;
  };
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = NextCodePoint(text, i);
    if (cp == '"') {
      out += "\\\"";
    } else if (cp == '\\') {
      out += "\\\\";
    } else if (cp == '/') {
      out += "\\/";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp < 0x20 || (cp >= 0x7F && cp < 0x10000)) {
      escape16(static_cast<unsigned>(cp));
    } else if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      escape16(0xD800 + static_cast<unsigned>(v >> 10));
      escape16(0xDC00 + static_cast<unsigned>(v & 0x3FF));
    } else {
      // Only printable ASCII other than the quote, backslash and slash reaches here, and it is
      // copied unchanged.
      out += static_cast<char>(cp);
    }
  }
  return out + "\"";
}

// An empty username is left out instead of written as an empty string, and only non-bot users get
// a language_code.
std::string UserJson(std::int64_t id, bool is_bot, const std::string& first_name,
                     const std::string& username) {
  std::string json = "{\"id\":" + std::to_string(id) +
                     ",\"is_bot\":" + (is_bot ? "true" : "false") +
                     ",\"first_name\":" + Quoted(first_name);
  if (!username.empty()) json += ",\"username\":" + Quoted(username);
  if (!is_bot) json += ",\"language_code\":\"zh-hans\"";
  return json + "}";
}

// Every update names the same supergroup title; only the id varies.
std::string ChatJson(std::int64_t chat_id) {
  return "{\"id\":" + std::to_string(chat_id) + ",\"title\":" + Quoted("百家乐娱乐群") +
         ",\"type\":\"supergroup\"}";
}

}  // namespace

// "?" is reached only for a value outside the enum, such as one made by a cast.
const char* HabitName(Habit habit) {
  switch (habit) {
    case Habit::kClassic:
      return "classic";
    case Habit::kLetters:
      return "letters";
    case Habit::kMulti:
      return "multi";
    case Habit::kChatty:
      return "chatty";
    case Habit::kReckless:
      return "reckless";
    case Habit::kReplier:
      return "replier";
  }
  return "?";
}

const char* IntentName(Intent intent) {
  switch (intent) {
    case Intent::kBet:
      return "bet";
    case Intent::kOddBet:
      return "odd";
    case Intent::kChat:
      return "chat";
    case Intent::kButton:
      return "button";
  }
  return "?";
}

// Usernames count from 1 (sim_member_1 for i = 0). A count of 0 or less gives an empty vector.
std::vector<Member> MakeMembers(int count, std::int64_t first_id) {
  std::vector<Member> members;
  for (int i = 0; i < count; ++i) {
    Member member;
    member.id = first_id + i;
    member.first_name = kNames[static_cast<std::size_t>(i) % kNames.size()];
    if (i >= static_cast<int>(kNames.size())) member.first_name += std::to_string(i);
    member.username = "sim_member_" + std::to_string(i + 1);
    // Habit cycles with the index modulo 6 over the enum's six values in order, so with count 8,
    // members 6 and 7 are classic and letters again.
    member.habit = static_cast<Habit>(i % 6);
    members.push_back(member);
  }
  return members;
}

// The result is the raw 64-bit draw reduced by remainder to 0..count-1. A count of 0 returns 0
// without drawing, which would still be out of range for an empty array.
std::size_t MemberScript::Pick(std::size_t count) {
  return count == 0 ? 0 : static_cast<std::size_t>(random_() % count);
}

// Uses two draws, the side and then the stake. Letter-habit members get z or X, everyone else 庄 or
// 闲, and the stake always comes from kMainStakes.
Utterance MemberScript::PlainBet(const Member& member) {
  if (member.habit == Habit::kLetters) {
    return {std::string(Pick(2) ? "z" : "X") + Amount(PickFrom(*this, kMainStakes)), Intent::kBet};
  }
  return {std::string(Pick(2) ? "庄" : "闲") + Amount(PickFrom(*this, kMainStakes)), Intent::kBet};
}

Utterance MemberScript::Next(const Member& member) {
  switch (member.habit) {
    case Habit::kClassic: {
      // 庄 and 闲 each appear twice among nine tokens, so a main-side bet comes 4 times in 9.
      constexpr std::array<const char*, 9> kTokens = {"庄",   "闲",   "庄",   "闲",  "和",
                                                      "庄对", "闲对", "对子", "三宝"};
      const std::string token = PickFrom(*this, kTokens);
      const bool main = token == "庄" || token == "闲";
      return {token + Amount(main ? PickFrom(*this, kMainStakes) : PickFrom(*this, kSideStakes)),
              Intent::kBet};
    }
    case Habit::kLetters: {
      constexpr std::array<const char*, 8> kTokens = {"z", "x", "h", "zd", "xd", "d", "sb", "l"};
      std::string token = PickFrom(*this, kTokens);
      // Half the time the whole token is upper-cased (zd to ZD). The second draw is taken only for
      // two-letter tokens and then capitalizes just the first letter, so the number of draws per
      // call depends on the token.
      if (Pick(2) == 0) {
        for (char& c : token) c = static_cast<char>(c - 'a' + 'A');
      } else if (token.size() == 2 && Pick(2) == 0) {
        token[0] = static_cast<char>(token[0] - 'a' + 'A');  // "Sb", "Zd"
      }
      // Both cases are checked because either can arrive here after the case change above.
      const bool main = token == "z" || token == "x" || token == "Z" || token == "X";
      return {token + Amount(main ? PickFrom(*this, kMainStakes) : PickFrom(*this, kSideStakes)),
              Intent::kBet};
    }
    case Habit::kMulti: {
      constexpr std::array<const char*, 6> kTexts = {
          "庄100 和100", "闲200/闲对100", "庄300 庄对100 闲对100",
          "庄100/和100", "z500 h100",     "闲500 对子100"};
      return {PickFrom(*this, kTexts), Intent::kBet};
    }
    case Habit::kChatty: {
      constexpr std::array<const char*, 7> kLines = {"你好", "哈哈哈",   "老板好",  "今天手气不错",
                                                     "🔥🔥🔥",  "这把稳了", "谢谢荷官"};
      // One chatty message in four is a player-side bet, drawn before the chat line, so bets skip
      // the chat-line draw.
      if (Pick(4) == 0)
        return {std::string("闲") + Amount(PickFrom(*this, kMainStakes)), Intent::kBet};
      return {PickFrom(*this, kLines), Intent::kChat};
    }
    case Habit::kReckless: {
      // Below the minimum, above a maximum, both main sides, an unknown token.
      constexpr std::array<const char*, 7> kOdd = {"庄50",   "庄60000", "和6000",  "庄100闲100",
                                                   "sb5001", "xd5001",  "幸运6200"};
      // Half of the reckless texts are odd bets the rules refuse. The rest are large stakes that
      // still count as kBet.
      if (Pick(2) == 0) return {PickFrom(*this, kOdd), Intent::kOddBet};
      constexpr std::array<const char*, 4> kBig = {"庄5000", "闲10000", "Z20000", "和1000"};
      return {PickFrom(*this, kBig), Intent::kBet};
    }
    case Habit::kReplier: {
      constexpr std::array<const char*, 4> kTexts = {"🔴庄100", "🔵闲200", "🟢和100", "庄200"};
      // reply_to_prompt makes the poster attach the bot's prompt id, so UpdateJson adds a
      // reply_to_message.
      Utterance utterance{PickFrom(*this, kTexts), Intent::kBet};
      utterance.reply_to_prompt = true;
      return utterance;
    }
  }
  // Reached only for a habit value outside the enum.
  return {"你好", Intent::kChat};
}

// One draw picks between the two callback data strings. The kButton intent makes the poster send a
// callback_query in place of a message.
Utterance MemberScript::ButtonPress() {
  static constexpr std::array<const char*, 2> kData = {"CXYE", "ZJTZ"};
  return {kData[Pick(kData.size())], Intent::kButton};
}

// A non-empty callback_query_id selects the callback form: the pressed message is written as sent
// by the bot (user id 1) with the given message_id, and text becomes the callback data. Otherwise
// the update is a plain message from the member.
std::string UpdateJson(const UpdateFields& fields) {
  if (!fields.callback_query_id.empty()) {
    const std::string message = "{\"message_id\":" + std::to_string(fields.message_id) +
                                ",\"from\":" + UserJson(1, true, "Table Bot", fields.bot_username) +
                                ",\"chat\":" + ChatJson(fields.chat_id) +
                                ",\"date\":" + std::to_string(fields.date) +
                                ",\"text\":" + Quoted("开始下注") + "}";
    return "{\"update_id\":" + std::to_string(fields.update_id) +
           ",\"callback_query\":{\"id\":" + Quoted(fields.callback_query_id) + ",\"from\":" +
           UserJson(fields.from.id, false, fields.from.first_name, fields.from.username) +
           ",\"message\":" + message + ",\"chat_instance\":\"-7851293846297453425\"" +
           ",\"data\":" + Quoted(fields.text) + "}}";
  }
  std::string message =
      "{\"message_id\":" + std::to_string(fields.message_id) +
      ",\"from\":" + UserJson(fields.from.id, false, fields.from.first_name, fields.from.username) +
      ",\"chat\":" + ChatJson(fields.chat_id) + ",\"date\":" + std::to_string(fields.date);
  // The quoted bot prompt is dated 30 s before the message, or 0 when date is 60 or less, so it
  // never goes negative.
  if (fields.reply_to_message_id) {
    message +=
        ",\"reply_to_message\":{\"message_id\":" + std::to_string(*fields.reply_to_message_id) +
        ",\"from\":" + UserJson(1, true, "Table Bot", fields.bot_username) +
        ",\"chat\":" + ChatJson(fields.chat_id) +
        ",\"date\":" + std::to_string(fields.date > 60 ? fields.date - 30 : 0) +
        ",\"text\":" + Quoted("请投注") + "}";
  }
  // text closes the message object, after any reply_to_message.
  message += ",\"text\":" + Quoted(fields.text) + "}";
  return "{\"update_id\":" + std::to_string(fields.update_id) + ",\"message\":" + message + "}";
}

}  // namespace tablebot::sim
