#include "tools/botapi/transcript.h"

#include "base/text_tools.h"

#include "platform/json.h"

#include <json/json.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <tuple>

namespace tablebot::botapi {
namespace {

using testing::BotApiStandin;
using testing::RecordedRequest;
using testing::StandinAnswer;

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string WriteJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

std::optional<std::int64_t> ParseInt(std::string_view text) {
  std::int64_t value = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || end != last || first == last) return std::nullopt;
  return value;
}

Json::Value ChatIdValue(const std::string& text) {
  if (auto id = ParseInt(text)) return Json::Value(static_cast<Json::Int64>(*id));
  return Json::Value(text);
}

// Milliseconds into the local day, as the simulators' log lines stamp them.
std::int64_t DayMs() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return ((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * 1000LL + ms;
}

std::string ClockText() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

// The text without its tags, with the four basic entities decoded: what Telegram returns
// as a message's "text".
std::string WithoutTags(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '<') {
      const std::size_t close = text.find('>', i);
      if (close != std::string_view::npos) {
        i = close;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  for (const auto& [entity, plain] : {std::pair{"&lt;", "<"}, std::pair{"&gt;", ">"},
                                      std::pair{"&quot;", "\""}, std::pair{"&amp;", "&"}}) {
    std::string replaced;
    std::size_t at = 0;
    const std::string_view from(entity);
    while (true) {
      const std::size_t hit = out.find(from, at);
      if (hit == std::string::npos) break;
      replaced.append(out, at, hit - at);
      replaced += plain;
      at = hit + from.size();
    }
    replaced.append(out, at, std::string::npos);
    out = std::move(replaced);
  }
  return out;
}

bool AllOf(std::string_view text, int (*test)(int)) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [test](char c) {
    return test(static_cast<unsigned char>(c)) != 0;
  });
}

// One of the entities Telegram's HTML accepts: &lt; &gt; &amp; &quot; or a numeric one.
bool IsEntity(std::string_view text) {
  if (text.size() < 3 || text.front() != '&' || text.back() != ';') return false;
  const std::string_view name = text.substr(1, text.size() - 2);
  if (name == "lt" || name == "gt" || name == "amp" || name == "quot") return true;
  if (name.size() >= 2 && name[0] == '#' && (name[1] == 'x' || name[1] == 'X')) {
    return name.size() <= 8 && AllOf(name.substr(2), std::isxdigit);
  }
  return name.size() >= 2 && name.size() <= 8 && name[0] == '#' &&
         AllOf(name.substr(1), std::isdigit);
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::string Trimmed(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return std::string(text.substr(begin, end - begin));
}

// The bytes of a picture Telegram would accept: PNG or JPEG.
bool LooksLikePicture(const std::string& bytes) {
  return StartsWith(bytes, "\x89PNG\r\n\x1a\n") || StartsWith(bytes, "\xff\xd8\xff");
}

StandinAnswer ErrorAnswer(int code, const std::string& description) {
  return {code, BotApiStandin::ErrorJson(code, description), {}};
}

}  // namespace

std::string HtmlEscape(std::string_view text) { return base::EscapeHtml(text); }

std::string RenderTelegramHtml(std::string_view text, bool* well_formed) {
  static const std::vector<std::string> kKept = {"strong", "b", "i"};
  // Tags Telegram accepts but this page shows as plain text.
  static const std::vector<std::string> kKnown = {
      "strong", "b",    "i",   "em", "u",    "ins",        "s",        "strike",
      "del",    "code", "pre", "a",  "span", "tg-spoiler", "tg-emoji", "blockquote"};
  bool ok = true;
  std::vector<std::string> open;
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') {
      const std::size_t close = text.find('>', i);
      if (close == std::string_view::npos) {
        ok = false;
        out += "&lt;";
        continue;
      }
      const std::string_view raw = text.substr(i, close - i + 1);
      const bool closing = raw.size() > 2 && raw[1] == '/';
      std::string name = Lower(raw.substr(closing ? 2 : 1, raw.size() - (closing ? 3 : 2)));
      const std::string tag_name = name.substr(0, name.find(' '));
      if (std::find(kKnown.begin(), kKnown.end(), tag_name) == kKnown.end()) ok = false;
      const bool kept = std::find(kKept.begin(), kKept.end(), name) != kKept.end();
      if (tag_name == "a" && !closing) {
        // A mention (a merged confirmation's member): shown as a highlighted name.
        open.push_back("a");
        out += "<span class=\"mention\">";
      } else if (tag_name == "a" && closing && !open.empty() && open.back() == "a") {
        open.pop_back();
        out += "</span>";
      } else if (kept && !closing) {
        open.push_back(name);
        out += "<" + name + ">";
      } else if (kept && closing && !open.empty() && open.back() == name) {
        open.pop_back();
        out += "</" + name + ">";
      } else {
        if (kept) ok = false;  // a closing tag that closes nothing
        out += HtmlEscape(raw);
      }
      i = close;
    } else if (c == '&') {
      const std::size_t semi = text.find(';', i);
      if (semi != std::string_view::npos && semi - i <= 10 &&
          IsEntity(text.substr(i, semi - i + 1))) {
        out.append(text.substr(i, semi - i + 1));
        i = semi;
      } else {
        out += "&amp;";
      }
    } else if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "<br>";
    } else if (c == '\n') {
      out += "<br>";
    } else {
      out += HtmlEscape(std::string_view(&text[i], 1));
    }
  }
  if (!open.empty()) ok = false;
  while (!open.empty()) {
    out += "</" + (open.back() == "a" ? std::string("span") : open.back()) + ">";
    open.pop_back();
  }
  if (well_formed != nullptr) *well_formed = ok;
  return out;
}

std::string RenderPlainText(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "<br>";
    } else if (text[i] == '\n') {
      out += "<br>";
    } else {
      out += HtmlEscape(text.substr(i, 1));
    }
  }
  return out;
}

std::string RenderKeyboard(std::string_view reply_markup, bool* valid) {
  if (valid != nullptr) *valid = true;
  if (Trimmed(reply_markup).empty()) return "";
  const std::optional<Json::Value> root = platform::ParseJson(reply_markup);
  const char* kind = nullptr;
  if (root && root->isObject()) {
    if ((*root)["inline_keyboard"].isArray()) kind = "inline_keyboard";
    if ((*root)["keyboard"].isArray()) kind = "keyboard";
  }
  if (kind == nullptr) {
    if (valid != nullptr) *valid = false;
    return "<div class=\"kb bad\">" + HtmlEscape(reply_markup) + "</div>";
  }
  const bool inline_kb = std::string_view(kind) == "inline_keyboard";
  std::string out = std::string("<div class=\"kb ") + (inline_kb ? "inline" : "reply") + "\">";
  for (const Json::Value& row : (*root)[kind]) {
    if (!row.isArray()) {
      if (valid != nullptr) *valid = false;
      continue;
    }
    out += "<div class=\"row\">";
    for (const Json::Value& button : row) {
      const std::string label =
          button.isObject() ? button.get("text", "").asString() : button.asString();
      const std::string url = button.isObject() ? button.get("url", "").asString() : "";
      if (StartsWith(url, "https://") || StartsWith(url, "http://")) {
        out += "<a class=\"btn\" href=\"" + HtmlEscape(url) +
               "\" target=\"_blank\" rel=\"noopener noreferrer\">" + HtmlEscape(label) + " ↗</a>";
      } else {
        const std::string data =
            button.isObject() ? button.get("callback_data", "").asString() : "";
        out += "<span class=\"btn\"" + (data.empty() ? "" : " title=\"" + HtmlEscape(data) + "\"") +
               ">" + HtmlEscape(label) + "</span>";
      }
    }
    out += "</div>";
  }
  return out + "</div>";
}

std::optional<Confirmation> ParseConfirmation(std::string_view text, std::int64_t reply_to) {
  const std::string plain = WithoutTags(text);
  if (plain.find("【投注成功】") == std::string::npos) return std::nullopt;
  Confirmation c;
  c.reply_to = reply_to;
  const std::size_t di = plain.find("第");
  const std::size_t ju = di == std::string::npos ? di : plain.find("局", di);
  if (ju != std::string::npos) {
    c.game =
        plain.substr(di + std::string_view("第").size(), ju - di - std::string_view("第").size());
  }
  const std::size_t items = plain.find("下注内容");
  const std::size_t balance = plain.find("余额：");
  if (items == std::string::npos || balance == std::string::npos || balance < items) {
    return std::nullopt;
  }
  // Each side line ends in its stake; the separator lines end in dashes.
  std::size_t at = items;
  while (at < balance) {
    std::size_t end = plain.find('\n', at);
    if (end == std::string::npos || end > balance) end = balance;
    const std::string line = Trimmed(std::string_view(plain).substr(at, end - at));
    std::size_t digits = line.size();
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(line[digits - 1]))) --digits;
    if (digits < line.size()) {
      if (auto v = ParseInt(std::string_view(line).substr(digits))) c.stake += *v;
    }
    at = end + 1;
  }
  std::size_t from = balance + std::string_view("余额：").size();
  std::size_t to = from;
  if (to < plain.size() && plain[to] == '-') ++to;
  while (to < plain.size() && std::isdigit(static_cast<unsigned char>(plain[to]))) ++to;
  const auto value = ParseInt(std::string_view(plain).substr(from, to - from));
  if (!value) return std::nullopt;
  c.balance = *value;
  return c;
}

std::vector<Confirmation> ParseMergedConfirmation(std::string_view text, std::int64_t reply_to) {
  constexpr std::string_view kMention = "tg://user?id=";
  constexpr std::string_view kBalance = "余额：";
  std::vector<Confirmation> lines;
  if (text.find("【投注成功】") == std::string_view::npos) return lines;
  const std::size_t first = text.find(kMention);
  if (first == std::string_view::npos) return lines;
  Confirmation head;
  const std::string header = WithoutTags(text.substr(0, first));
  const std::size_t di = header.find("第");
  const std::size_t ju = di == std::string::npos ? di : header.find("局", di);
  if (ju == std::string::npos) return {};
  head.game =
      header.substr(di + std::string_view("第").size(), ju - di - std::string_view("第").size());
  head.reply_to = reply_to;
  for (std::size_t at = first; at != std::string_view::npos; at = text.find(kMention, at)) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end;
    Confirmation c = head;
    std::size_t digits = kMention.size();
    while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits]))) {
      ++digits;
    }
    c.member = std::string(line.substr(kMention.size(), digits - kMention.size()));
    const std::size_t name_end = line.find("</a>");
    const std::size_t balance = line.find(kBalance);
    if (c.member.empty() || name_end == std::string_view::npos ||
        balance == std::string_view::npos || balance < name_end) {
      return {};
    }
    // Items "庄 100" separated by "，": each ends in its stake.
    const std::string stakes = Trimmed(line.substr(name_end + 4, balance - name_end - 4));
    std::size_t from = 0;
    while (from <= stakes.size()) {
      std::size_t comma = stakes.find("，", from);
      if (comma == std::string::npos) comma = stakes.size();
      const std::string item = Trimmed(std::string_view(stakes).substr(from, comma - from));
      std::size_t d = item.size();
      while (d > 0 && std::isdigit(static_cast<unsigned char>(item[d - 1]))) --d;
      if (d < item.size()) {
        if (auto v = ParseInt(std::string_view(item).substr(d))) c.stake += *v;
      }
      from = comma + std::string_view("，").size();
    }
    const std::string tail = WithoutTags(line.substr(balance + kBalance.size()));
    std::size_t to = 0;
    if (to < tail.size() && tail[to] == '-') ++to;
    while (to < tail.size() && std::isdigit(static_cast<unsigned char>(tail[to]))) ++to;
    const auto value = ParseInt(std::string_view(tail).substr(0, to));
    if (!value) return {};
    c.balance = *value;
    lines.push_back(std::move(c));
  }
  return lines;
}

namespace {

// A member simulator line after its head: "<first> <name>(<member>) [<tags>] <body> -> <outcome>".
struct MemberLineParts {
  std::string_view first, name, member_id, tags, body, outcome;
};

std::optional<MemberLineParts> SplitMemberLine(std::string_view line, std::string_view head_text) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  const std::size_t head = line.find(head_text);
  if (head == std::string_view::npos) return std::nullopt;
  const std::string_view rest = line.substr(head + head_text.size());
  const std::size_t space = rest.find(' ');
  const std::size_t tag = rest.find(") [");
  const std::size_t arrow = rest.rfind(" -> ");
  if (space == std::string_view::npos || tag == std::string_view::npos ||
      arrow == std::string_view::npos || tag < space || arrow < tag) {
    return std::nullopt;
  }
  const std::size_t open = rest.rfind('(', tag);
  const std::size_t tag_end = rest.find("] ", tag);
  if (open == std::string_view::npos || open <= space || tag_end == std::string_view::npos ||
      tag_end > arrow) {
    return std::nullopt;
  }
  return MemberLineParts{
      .first = rest.substr(0, space),
      .name = rest.substr(space + 1, open - space - 1),
      .member_id = rest.substr(open + 1, tag - open - 1),
      .tags = rest.substr(tag + 3, tag_end - tag - 3),
      .body = rest.substr(tag_end + 2, arrow - tag_end - 2),
      .outcome = rest.substr(arrow + 4),
  };
}

}  // namespace

namespace {

std::optional<MemberPost> ParsePostLine(std::string_view line, std::string_view head) {
  // "<id> <name>(<member>) [<window> <intent>] <text> -> <outcome>"
  const std::optional<MemberLineParts> parts = SplitMemberLine(line, head);
  if (!parts) return std::nullopt;
  const std::size_t between = parts->tags.find(' ');
  MemberPost post;
  const auto id = ParseInt(parts->first);
  post.name = std::string(parts->name);
  post.member_id = std::string(parts->member_id);
  post.text = std::string(parts->body);
  post.outcome = std::string(parts->outcome);
  if (!id || !AllOf(post.member_id, std::isdigit) || between == std::string_view::npos ||
      !(StartsWith(post.outcome, "HTTP ") || StartsWith(post.outcome, "failed: "))) {
    return std::nullopt;
  }
  post.message_id = *id;
  post.window = std::string(parts->tags.substr(0, between));
  post.intent = std::string(parts->tags.substr(between + 1));
  int h = 0, m = 0, sec = 0, ms = 0;
  if (std::sscanf(std::string(line.substr(0, 12)).c_str(), "%2d:%2d:%2d.%3d", &h, &m, &sec, &ms) ==
      4) {
    post.sent_day_ms = ((h * 60 + m) * 60 + sec) * 1000LL + ms;
  }
  return post;
}

}  // namespace

std::optional<MemberPost> ParseMemberLogLine(std::string_view line) {
  return ParsePostLine(line, "[members] post #");
}

std::optional<MemberPost> ParseStaffLogLine(std::string_view line) {
  std::optional<MemberPost> post = ParsePostLine(line, "[staff] post #");
  if (post) post->staff = true;
  return post;
}

std::optional<MemberPress> ParseMemberPressLine(std::string_view line) {
  // "<query id> <name>(<member>) [<window> button] <data> -> <outcome>"
  const std::optional<MemberLineParts> parts = SplitMemberLine(line, "[members] press ");
  if (!parts) return std::nullopt;
  MemberPress press;
  press.query_id = std::string(parts->first);
  press.name = std::string(parts->name);
  press.member_id = std::string(parts->member_id);
  press.data = std::string(parts->body);
  if (press.query_id.empty() || !AllOf(press.member_id, std::isdigit)) return std::nullopt;
  return press;
}

Transcript::Transcript(Options options)
    : options_(std::move(options)),
      limits_({.chat_per_minute = options_.chat_per_minute,
               .overall_per_second = options_.overall_per_second}) {}

StandinAnswer Transcript::SentMessage(Entry entry, const std::string& chat_id,
                                      const std::string& result_extra_key,
                                      const std::string& result_extra_value) {
  // mutex_ held by the caller.
  entry.seq = next_seq_++;
  entry.message_id = next_message_id_++;
  entry.time = ClockText();
  entry.day_ms = DayMs();
  Json::Value message;
  message["message_id"] = static_cast<Json::Int64>(entry.message_id);
  message["from"]["id"] = static_cast<Json::Int64>(options_.bot_id);
  message["from"]["is_bot"] = true;
  message["from"]["first_name"] = "tablebot";
  message["from"]["username"] = "tablebot_demo_bot";
  message["chat"]["id"] = ChatIdValue(chat_id);
  message["chat"]["title"] = entry.admin ? std::string("管理群") : options_.title;
  message["chat"]["type"] = "supergroup";
  message["date"] = static_cast<Json::Int64>(std::time(nullptr));
  if (entry.reply_to != 0) {
    message["reply_to_message"]["message_id"] = static_cast<Json::Int64>(entry.reply_to);
  }
  if (result_extra_key == "photo") {
    Json::Value size;
    size["file_id"] = result_extra_value;
    size["file_unique_id"] = "u" + std::to_string(entry.message_id);
    size["width"] = 1280;
    size["height"] = 720;
    message["photo"].append(size);
  } else if (result_extra_key == "video") {
    message["video"]["file_id"] = result_extra_value;
  } else {
    message[result_extra_key] = result_extra_value;
  }
  entries_.push_back(std::move(entry));
  Json::Value root;
  root["ok"] = true;
  root["result"] = message;
  return {200, WriteJson(root), {}};
}

std::optional<StandinAnswer> Transcript::Answer(const RecordedRequest& request) {
  const std::string method = Lower(request.api_method);
  const std::string chat_id = request.Param("chat_id");
  std::lock_guard lock(mutex_);
  ++counters_["requests"];
  if (method == "getme") {
    // The same bot as the sender of every message on the page, privacy mode off.
    ++counters_["other_requests"];
    Json::Value root;
    root["ok"] = true;
    root["result"]["id"] = static_cast<Json::Int64>(options_.bot_id);
    root["result"]["is_bot"] = true;
    root["result"]["first_name"] = "tablebot";
    root["result"]["username"] = "tablebot_demo_bot";
    root["result"]["can_join_groups"] = true;
    root["result"]["can_read_all_group_messages"] = true;
    return StandinAnswer{200, WriteJson(root), {}};
  }
  if (method == "answercallbackquery") {
    // Telegram shows this to the presser alone: an alert to close, a brief notice, or
    // nothing but the end of the button's spinner.
    ++counters_["button_answers"];
    Entry entry;
    entry.seq = next_seq_++;
    entry.kind = "answer";
    entry.time = ClockText();
    entry.query_id = request.Param("callback_query_id");
    const std::string text = request.Param("text");
    const bool alert = request.Param("show_alert") == "true";
    entry.body_html = text.empty()
                          ? std::string("<span class=\"how\">spinner stopped, no text</span>")
                          : std::string("<span class=\"how\">") + (alert ? "alert" : "notice") +
                                "</span><div class=\"alert\">" + RenderPlainText(text) + "</div>";
    if (text.size() > 600) entry.note = "Telegram would refuse this answer: text is too long. ";
    entries_.push_back(std::move(entry));
    return StandinAnswer{200, "{\"ok\":true,\"result\":true}", {}};
  }
  if (method != "sendmessage" && method != "sendphoto" && method != "sendvideo") {
    ++counters_["other_requests"];
    return std::nullopt;
  }
  auto refuse = [&](int code, const std::string& description) {
    ++counters_["refused_requests"];
    Entry note;
    note.seq = next_seq_++;
    note.kind = "system";
    note.time = ClockText();
    note.body_html =
        HtmlEscape(request.api_method + " answered " + std::to_string(code) + ": " + description);
    entries_.push_back(std::move(note));
    return ErrorAnswer(code, description);
  };

  if (const int retry_after = limits_.Admit(chat_id); retry_after > 0) {
    ++counters_["throttled"];
    Entry note;
    note.seq = next_seq_++;
    note.kind = "system";
    note.time = ClockText();
    note.body_html = HtmlEscape(request.api_method) +
                     " answered 429 Too Many Requests: over Telegram's flood limit (retry after " +
                     std::to_string(retry_after) + " s)";
    entries_.push_back(std::move(note));
    return StandinAnswer{429, BotApiStandin::TooManyRequestsJson(retry_after), {}};
  }
  if (method == "sendmessage") {
    ++send_message_calls_;
    if (options_.flood_every > 0 && send_message_calls_ % options_.flood_every == 0) {
      ++counters_["throttled"];
      Entry note;
      note.seq = next_seq_++;
      note.kind = "system";
      note.time = ClockText();
      note.body_html = "sendMessage answered 429 Too Many Requests (retry after " +
                       std::to_string(options_.retry_after) + " s)";
      entries_.push_back(std::move(note));
      return StandinAnswer{429, BotApiStandin::TooManyRequestsJson(options_.retry_after), {}};
    }
  }
  const bool admin = !options_.admin_chat_id.empty() && chat_id == options_.admin_chat_id;
  if (!options_.chat_id.empty() && chat_id != options_.chat_id && !admin) {
    return refuse(400, "Bad Request: chat not found");
  }

  Entry entry;
  entry.admin = admin;
  entry.reply_to = ParseInt(request.Param("reply_to_message_id")).value_or(0);
  const bool html = Lower(request.Param("parse_mode")) == "html";
  auto render = [&](const std::string& text) {
    bool well_formed = true;
    std::string out = html ? RenderTelegramHtml(text, &well_formed) : RenderPlainText(text);
    if (!well_formed) {
      ++counters_["html_problems"];
      entry.note += "Telegram would refuse this text: can't parse entities. ";
    }
    return out;
  };
  if (request.HasParam("reply_markup")) {
    bool valid = true;
    entry.keyboard_html = RenderKeyboard(request.Param("reply_markup"), &valid);
    if (!valid) {
      ++counters_["keyboard_problems"];
      entry.note += "Telegram would refuse this keyboard: can't parse reply keyboard markup. ";
    }
  }

  if (method == "sendmessage") {
    const std::string text = request.Param("text");
    if (Trimmed(text).empty()) return refuse(400, "Bad Request: message text is empty");
    entry.kind = "text";
    entry.body_html = render(text);
    // The desk's answers to staff are neither bet confirmations nor refusals: counted apart,
    // so the group's own counts (and the checks that read them) stay the group's.
    if (admin) {
      ++counters_["admin_messages"];
      return SentMessage(std::move(entry), chat_id, "text", WithoutTags(text));
    }
    ++counters_["messages"];
    if (auto confirmation = ParseConfirmation(text, entry.reply_to)) {
      ++counters_["confirmations"];
      counters_["confirmed_stake"] += confirmation->stake;
      confirmations_.emplace_back(next_seq_, *confirmation);
    } else if (auto merged = ParseMergedConfirmation(text, entry.reply_to); !merged.empty()) {
      ++counters_["merged_confirmations"];
      for (const Confirmation& line : merged) {
        ++counters_["confirmations"];
        counters_["confirmed_stake"] += line.stake;
        confirmations_.emplace_back(next_seq_, line);
      }
    } else if (entry.reply_to != 0) {
      ++counters_["refusals"];
      const std::string plain = WithoutTags(text);
      // The system's own failure ("系统繁忙"), as against a refusal the member caused.
      // A merged refusal answers one post and carries the refusals of the member's later
      // posts after it: one "投注失败" each.
      int parts = 0;
      for (std::size_t at = plain.find("投注失败"); at != std::string::npos;
           at = plain.find("投注失败", at + 1)) {
        ++parts;
      }
      refusals_.push_back(
          {entry.reply_to, plain.find("系统繁忙") != std::string::npos, std::max(parts, 1)});
    }
    return SentMessage(std::move(entry), chat_id, "text", WithoutTags(text));
  }
  if (method == "sendvideo") {
    const std::string video = request.Param("video");
    if (video.empty()) return refuse(400, "Bad Request: there is no video in the request");
    entry.kind = "video";
    entry.body_html =
        "<div class=\"media video\">🎬 video <code>" + HtmlEscape(video) + "</code></div>";
    ++counters_["videos"];
    return SentMessage(std::move(entry), chat_id, "video", video);
  }
  // sendPhoto: an upload (multipart part "photo") or a file id.
  std::string caption_html;
  if (!request.Param("caption").empty()) {
    caption_html = "<div class=\"caption\">" + render(request.Param("caption")) + "</div>";
  }
  if (const testing::FormPart* part = request.Part("photo")) {
    if (part->data.empty()) return refuse(400, "Bad Request: file must be non-empty");
    if (!LooksLikePicture(part->data)) return refuse(400, "Bad Request: IMAGE_PROCESS_FAILED");
    uploads_.push_back(std::make_shared<const std::string>(part->data));
    entry.kind = "upload";
    entry.upload = uploads_.size();
    const std::string n = std::to_string(entry.upload);
    entry.body_html = "<a href=\"upload/" + n +
                      ".png\" target=\"_blank\"><img class=\"upload\" src=\"upload/" + n +
                      ".png\" alt=\"result table picture " + n + "\"></a>" + caption_html;
    ++counters_["uploads"];
    counters_["upload_bytes"] += static_cast<std::int64_t>(part->data.size());
    return SentMessage(std::move(entry), chat_id, "photo", "standin-upload-" + n);
  }
  const std::string photo = request.Param("photo");
  if (photo.empty()) return refuse(400, "Bad Request: there is no photo in the request");
  entry.kind = "photo";
  entry.body_html = "<div class=\"media photo\">🖼 photo <code>" + HtmlEscape(photo) +
                    "</code></div>" + caption_html;
  ++counters_["photos"];
  return SentMessage(std::move(entry), chat_id, "photo", photo);
}

void Transcript::AddMemberPress(const MemberPress& press) {
  std::lock_guard lock(mutex_);
  presses_[press.query_id] = press;
}

void Transcript::AddMemberPost(const MemberPost& post) {
  std::lock_guard lock(mutex_);
  Entry entry;
  entry.seq = next_seq_++;
  entry.kind = "member";
  entry.message_id = post.message_id;
  entry.time = ClockText();
  entry.from = post.name;
  entry.plain = post.text;
  entry.admin = post.staff;
  entry.body_html = RenderPlainText(post.text);
  if (post.outcome != "HTTP 200") entry.note = "webhook answered " + post.outcome + ". ";
  // Where the member sent it relative to the betting window, and what they meant.
  entry.keyboard_html =
      "<div class=\"tag\">" + HtmlEscape(post.window + " · " + post.intent) + "</div>";
  // The bot may have answered before the simulator wrote its line: show the message
  // before the first answer to it.
  // The desk's answers in the admin chat are no replies: a staff message goes before the
  // first of the bot's admin-chat messages that came after it was sent (within a minute).
  const std::size_t look_back = std::min<std::size_t>(entries_.size(), 500);
  for (std::size_t i = entries_.size() - look_back; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    const bool answers_staff = post.staff && e.admin && e.kind != "member" &&
                               post.sent_day_ms >= 0 && e.day_ms >= post.sent_day_ms &&
                               e.day_ms - post.sent_day_ms < 60000;
    if (answers_staff || (e.kind != "member" && e.reply_to == post.message_id)) {
      entry.before = entries_[i].seq;
      break;
    }
  }
  member_index_[post.message_id] = entries_.size();
  entries_.push_back(std::move(entry));
  ++counters_[post.staff ? "staff_posts" : "member_posts"];
}

std::vector<const Transcript::Entry*> Transcript::DisplayOrder() const {
  std::vector<const Entry*> order;
  order.reserve(entries_.size());
  for (const Entry& e : entries_) order.push_back(&e);
  auto key = [](const Entry* e) {
    return e->before != 0 ? std::tuple(e->before, 0, e->seq) : std::tuple(e->seq, 1, e->seq);
  };
  std::sort(order.begin(), order.end(),
            [&](const Entry* a, const Entry* b) { return key(a) < key(b); });
  return order;
}

std::string Transcript::EntryHtml(const Entry& e) const {
  const bool member = e.kind == "member";
  const bool system = e.kind == "system";
  std::string out = "<div class=\"msg " +
                    std::string(member   ? "member"
                                : system ? "system"
                                         : "bot") +
                    " k-" + e.kind + (e.admin ? " admin" : "") + "\" data-seq=\"" +
                    std::to_string(e.seq) + "\"";
  if (e.message_id != 0) {
    out += std::string(" id=\"") + (member ? "u" : "b") + std::to_string(e.message_id) + "\"";
  }
  out += ">";
  if (!system && e.kind != "answer") {
    out += "<div class=\"meta\"><span class=\"who\">" +
           HtmlEscape(member ? e.from : std::string("tablebot")) + "</span> <span class=\"mid\">#" +
           std::to_string(e.message_id) + "</span> <span class=\"time\">" + e.time +
           "</span></div>";
  }
  if (e.reply_to != 0) {
    const std::string id = std::to_string(e.reply_to);
    const auto found = member_index_.find(e.reply_to);
    if (found != member_index_.end()) {
      const Entry& target = entries_[found->second];
      out += "<a class=\"reply\" href=\"#u" + id + "\" data-reply=\"" + id +
             "\">↩ <span class=\"q\">" + HtmlEscape(target.from + ": " + target.plain) +
             "</span></a>";
    } else {
      // The member's line may still be on its way from the simulator's output; the page
      // fills the quote in once it shows up.
      out += "<a class=\"reply pending\" href=\"#u" + id + "\" data-reply=\"" + id +
             "\">↩ <span class=\"q\">message #" + id + "</span></a>";
    }
  }
  if (system) {
    out += "<span class=\"time\">" + e.time + "</span> ";
  }
  if (e.kind == "answer") {
    const auto press = presses_.find(e.query_id);
    const std::string who = press == presses_.end()
                                ? "button press " + e.query_id
                                : press->second.name + " pressed " +
                                      (press->second.data == "CXYE"   ? std::string("查询余额")
                                       : press->second.data == "ZJTZ" ? std::string("最近投注")
                                                                      : press->second.data);
    out +=
        "<div class=\"meta\">🔔 " + HtmlEscape(who) + " · only they see this · " + e.time + "</div>";
  }
  out += "<div class=\"body\">" + e.body_html + "</div>";
  out += e.keyboard_html;
  if (!e.note.empty()) out += "<div class=\"note\">⚠ " + HtmlEscape(e.note) + "</div>";
  return out + "</div>\n";
}

std::string Transcript::CountersHtml() const {
  auto get = [&](const char* name) {
    const auto it = counters_.find(name);
    return std::to_string(it == counters_.end() ? 0 : it->second);
  };
  return "messages " + get("messages") + " · confirmations " + get("confirmations") + " (" +
         get("merged_confirmations") + " merged messages, stakes " + get("confirmed_stake") +
         ") · other replies " + get("refusals") + " · result photos " + get("photos") +
         " · videos " + get("videos") + " · result pictures " + get("uploads") + " · 429 sent " +
         get("throttled") + " · member posts " + get("member_posts") + " · button answers " +
         get("button_answers") +
         (options_.admin_chat_id.empty() ? std::string()
                                         : " · admin chat: staff posts " + get("staff_posts") +
                                               ", answers " + get("admin_messages"));
}

std::string Transcript::CountersJson() const {
  Json::Value counters(Json::objectValue);
  for (const char* name :
       {"requests", "messages", "confirmations", "merged_confirmations", "confirmed_stake",
        "refusals", "photos", "videos", "uploads", "upload_bytes", "throttled", "member_posts",
        "html_problems", "keyboard_problems", "refused_requests", "other_requests",
        "button_answers", "admin_messages", "staff_posts"}) {
    const auto it = counters_.find(name);
    counters[name] = static_cast<Json::Int64>(it == counters_.end() ? 0 : it->second);
  }
  return WriteJson(counters);
}

std::string Transcript::Json(std::int64_t after) const {
  std::lock_guard lock(mutex_);
  Json::Value root;
  root["version"] = static_cast<Json::Int64>(next_seq_ - 1);
  root["counters"] = *platform::ParseJson(CountersJson());
  root["counters_html"] = CountersHtml();
  Json::Value entries(Json::arrayValue);
  for (const Entry& e : entries_) {
    if (e.seq <= after) continue;
    Json::Value item;
    item["seq"] = static_cast<Json::Int64>(e.seq);
    item["kind"] = e.kind;
    item["chat"] = e.admin ? "admin" : "group";
    item["message_id"] = static_cast<Json::Int64>(e.message_id);
    item["reply_to"] = static_cast<Json::Int64>(e.reply_to);
    item["time"] = e.time;
    if (e.upload != 0) item["upload"] = "upload/" + std::to_string(e.upload) + ".png";
    if (e.before != 0) item["before"] = static_cast<Json::Int64>(e.before);
    item["html"] = EntryHtml(e);
    entries.append(item);
  }
  root["entries"] = entries;
  Json::Value confirmations(Json::arrayValue);
  for (const auto& [seq, c] : confirmations_) {
    if (seq <= after) continue;
    Json::Value item;
    item["reply_to"] = static_cast<Json::Int64>(c.reply_to);
    item["game"] = c.game;
    item["stake"] = static_cast<Json::Int64>(c.stake);
    item["balance"] = static_cast<Json::Int64>(c.balance);
    if (!c.member.empty()) item["member"] = c.member;
    confirmations.append(item);
  }
  root["confirmations"] = confirmations;
  return WriteJson(root);
}

std::string Transcript::CountersText() const {
  std::lock_guard lock(mutex_);
  const std::optional<Json::Value> counters = platform::ParseJson(CountersJson());
  std::string out;
  for (const std::string& name : counters->getMemberNames()) {
    out += name + " " + (*counters)[name].asString() + "\n";
  }
  return out;
}

std::string Transcript::ConfirmationsTsv() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& [seq, c] : confirmations_) {
    // The game number comes from the bot's text: only a plain token goes into the table.
    std::string game;
    for (char ch : c.game) {
      if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_')
        game.push_back(ch);
    }
    std::string member;
    for (char ch : c.member) {
      if (std::isdigit(static_cast<unsigned char>(ch))) member.push_back(ch);
    }
    out += std::to_string(c.reply_to) + "\t" + game + "\t" + std::to_string(c.stake) + "\t" +
           std::to_string(c.balance) + (member.empty() ? "" : "\t" + member) + "\n";
  }
  return out;
}

std::string Transcript::RefusalsTsv() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const Refusal& r : refusals_) {
    out += std::to_string(r.reply_to) + "\t" + (r.unavailable ? "unavailable" : "refused") + "\t" +
           std::to_string(r.parts) + "\n";
  }
  return out;
}

std::shared_ptr<const std::string> Transcript::Upload(std::size_t n) const {
  std::lock_guard lock(mutex_);
  if (n == 0 || n > uploads_.size()) return nullptr;
  return uploads_[n - 1];
}

std::string Transcript::PageHtml() const {
  std::lock_guard lock(mutex_);
  std::string page = R"(<!DOCTYPE html>
<html lang="zh"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>)" + HtmlEscape(options_.title) +
                     R"( · tablebot demo</title>
<noscript><meta http-equiv="refresh" content="3"></noscript>
<style>
body{font-family:"WenQuanYi Micro Hei","Noto Color Emoji",sans-serif;background:#e6ebee;margin:0}
header{position:sticky;top:0;background:#517da2;color:#fff;padding:8px 14px;z-index:1}
header h1{font-size:17px;margin:0}
#counters{font-size:12px;opacity:.9}
#list{max-width:760px;margin:0 auto;padding:10px}
#cols{display:flex;gap:12px;justify-content:center;align-items:flex-start}
#cols #list{flex:1;margin:0}
#admin{width:380px;position:sticky;top:60px;max-height:calc(100vh - 70px);overflow-y:auto;background:#f3ece0;border-radius:10px;padding:6px 10px;margin-top:10px}
#admin h2{font-size:14px;margin:4px 0;color:#7a5a20}
#admin .msg{max-width:92%}
#admin .msg.member{background:#fde9c8}
#admin .body{white-space:pre-wrap}
.msg{background:#fff;border-radius:10px;padding:6px 10px;margin:6px 0;max-width:80%;box-shadow:0 1px 1px rgba(0,0,0,.15)}
.msg.member{background:#effdde;margin-left:auto}
.msg.system{background:none;box-shadow:none;color:#777;font-size:12px;text-align:center;max-width:100%}
.meta{font-size:12px;color:#3a6d99}.meta .mid,.meta .time{color:#999;margin-left:6px}
.reply{display:block;border-left:3px solid #4fa3e3;padding-left:6px;margin:3px 0;font-size:13px;color:#336;text-decoration:none;white-space:nowrap;overflow:hidden;text-overflow:ellipsis}
.body{white-space:normal;word-wrap:break-word}
.kb .row{display:flex;gap:4px;margin-top:4px}
.btn{flex:1;text-align:center;background:#f0f4f7;border:1px solid #c9d6df;border-radius:6px;padding:4px;font-size:13px;color:#2b5278;text-decoration:none}
.kb.reply .btn{background:#fafafa}
.mention{color:#168acd;font-weight:600}
.media{background:#222;color:#ddd;border-radius:6px;padding:22px 10px;text-align:center}
img.upload{max-width:100%;border-radius:6px}
.tag{font-size:11px;color:#6a8f54}
.note{font-size:12px;color:#b00}
.msg.k-answer{background:#fff8e1;margin:4px auto;max-width:60%}
.msg.k-answer .how{font-size:11px;color:#a60;text-transform:uppercase}
.msg.k-answer .alert{white-space:pre-wrap;border:1px solid #e0c080;border-radius:6px;padding:4px 8px;margin-top:2px;background:#fff}
.bad{color:#b00;font-family:monospace;font-size:12px}
</style></head><body>
<header><h1>)" + HtmlEscape(options_.title) +
                     R"(</h1><div id="counters">)" + CountersHtml() +
                     R"(</div></header>
)";
  // With an admin chat, the staff's side of the desk is a column beside the group.
  const bool desk = !options_.admin_chat_id.empty();
  page += desk ? "<div id=\"cols\">\n<div id=\"list\">\n" : "<div id=\"list\">\n";
  const std::vector<const Entry*> order = DisplayOrder();
  for (const Entry* e : order) {
    if (!e->admin) page += EntryHtml(*e);
  }
  page += "</div>\n";
  if (desk) {
    page += "<aside id=\"admin\"><h2>管理群 · 上下分与查询</h2><div id=\"adminlist\">\n";
    for (const Entry* e : order) {
      if (e->admin) page += EntryHtml(*e);
    }
    page += "</div></aside>\n</div>\n";
  }
  page += R"(<script>
let last = )" +
          std::to_string(next_seq_ - 1) + R"(;
const list = document.getElementById('list');
const adminList = document.getElementById('adminlist');
function fillReplies() {
  for (const a of document.querySelectorAll('a.reply.pending')) {
    const target = document.getElementById('u' + a.dataset.reply);
    if (!target) continue;
    const who = target.querySelector('.who'), body = target.querySelector('.body');
    a.querySelector('.q').textContent = (who ? who.textContent : '') + ': ' + (body ? body.textContent : '');
    a.classList.remove('pending');
  }
}
// Marks each result picture once the browser has decoded it (data-loaded), so a look at
// the page's DOM tells whether the pictures really show.
function markPictures() {
  for (const img of document.querySelectorAll('img.upload:not([data-loaded])')) {
    if (img.complete && img.naturalWidth > 0) img.dataset.loaded = '1';
    else img.addEventListener('load', () => { img.dataset.loaded = '1'; }, {once: true});
  }
}
async function poll() {
  try {
    const answer = await fetch('transcript.json?after=' + last, {cache: 'no-store'});
    const data = await answer.json();
    const atBottom = window.innerHeight + window.scrollY >= document.body.scrollHeight - 40;
    for (const e of data.entries) {
      const into = e.chat === 'admin' && adminList ? adminList : list;
      const next = e.before ? into.querySelector('[data-seq="' + e.before + '"]') : null;
      if (next) next.insertAdjacentHTML('beforebegin', e.html);
      else into.insertAdjacentHTML('beforeend', e.html);
      if (into === adminList) adminList.parentElement.scrollTop = adminList.parentElement.scrollHeight;
      last = e.seq;
    }
    document.getElementById('counters').innerHTML = data.counters_html;
    fillReplies();
    markPictures();
    if (atBottom && data.entries.length) window.scrollTo(0, document.body.scrollHeight);
  } catch (e) {}
  setTimeout(poll, 1000);
}
fillReplies();
markPictures();
setTimeout(poll, 1000);
</script>
</body></html>
)";
  return page;
}

}  // namespace tablebot::botapi
