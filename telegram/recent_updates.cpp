#include "telegram/recent_updates.h"

#include <functional>

namespace tablebot::telegram {
namespace {

size_t SkipBlanks(std::string_view text, size_t at) {
  while (at < text.size() &&
         (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n')) {
    ++at;
  }
  return at;
}

}  // namespace

uint64_t RecentUpdates::KeyOf(int64_t update_id, std::string_view body) {
  const uint64_t hash = std::hash<std::string_view>{}(body);
  return hash ^ (static_cast<uint64_t>(update_id) * 0x9E3779B97F4A7C15ull);
}

bool RecentUpdates::Seen(uint64_t key) const {
  std::lock_guard lock(mutex_);
  return ids_.contains(key);
}

void RecentUpdates::Remember(uint64_t key) {
  std::lock_guard lock(mutex_);
  if (!ids_.insert(key).second) return;
  order_.push_back(key);
  if (order_.size() > capacity_) {
    ids_.erase(order_.front());
    order_.pop_front();
  }
}

int64_t LeadingUpdateId(std::string_view body) {
  constexpr std::string_view kKey = "\"update_id\"";
  // One pass over the text, skipping strings, looking for the key at the top level only.
  int depth = 0;
  for (size_t at = 0; at < body.size(); ++at) {
    const char c = body[at];
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == '"') {
      const bool key = depth == 1 && body.substr(at, kKey.size()) == kKey;
      // To the string's closing quote.
      for (++at; at < body.size() && body[at] != '"'; ++at) {
        if (body[at] == '\\') ++at;
      }
      if (!key) continue;
      size_t next = SkipBlanks(body, at + 1);
      if (next >= body.size() || body[next] != ':') return 0;
      next = SkipBlanks(body, next + 1);
      int64_t id = 0;
      size_t digits = 0;
      for (; next < body.size() && body[next] >= '0' && body[next] <= '9' && digits < 19;
           ++next, ++digits) {
        id = id * 10 + (body[next] - '0');
      }
      // Telegram's ids are positive and below 2^53; more than 18 digits is no id of theirs.
      if (digits == 0 || digits > 18) return 0;
      next = SkipBlanks(body, next);
      if (next >= body.size() || (body[next] != ',' && body[next] != '}')) return 0;
      return id;
    }
  }
  return 0;
}

}  // namespace tablebot::telegram
