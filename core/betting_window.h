// The betting window of the game taking bets, and where a member's message falls against
// it. Plain values and a pure rule: any thread.
#pragma once

#include <cstdint>
#include <string>

namespace tablebot::core {

// The game taking bets and its window.
//
// Which messages belong to the window is decided on Telegram's clock, the one that dates
// the members' messages: the window opens at the date Telegram gave the betting prompt and
// closes at the table's deadline (or when the table closes betting first). Our own clock
// may be minutes off and is not compared with message dates.
struct BettingWindow {
  std::string game;                     // the game number; "" when no game has opened
  int64_t opened_at = 0;                // Unix seconds, our clock
  int64_t deadline = 0;                 // Unix seconds, the table's clock
  bool closed = true;                   // the table has closed betting (or none is open)
  int32_t announcement_message_id = 0;  // the betting prompt, for reply bets
  // Counts the openings: an answer to one opening's prompt never edits a later window, even
  // one of the same game.
  uint64_t opening = 0;
  // Telegram's date of the betting prompt (Unix seconds, from its sendMessage answer); 0
  // until that answer is in.
  int64_t prompt_date = 0;
  // Telegram's clock minus ours (seconds), as measured at the last prompt answered; carried
  // from window to window. It places messages while this window's prompt date is not in.
  int64_t telegram_clock_lead = 0;
  bool feed_lost = false;  // closed because the feed connection ended

  bool operator==(const BettingWindow&) const = default;
};

// Where a group message falls against the window, by its Telegram date.
enum class WindowPlace {
  kInside,
  kBeforeOpening,  // dated before the prompt: typed for an earlier window (a backlog)
  kClosed,         // no game open, betting closed by the table, or after the deadline
  kFeedDown,       // betting closed because the feed connection ended
};

// Telegram dates messages in whole seconds, and the prompt's answer reaches us a moment
// after members may see it: a message dated up to this much before the prompt is inside.
inline constexpr int64_t kPromptDateToleranceSeconds = 2;

inline WindowPlace PlaceInWindow(const BettingWindow& window, int64_t message_date) {
  if (window.game.empty() || window.deadline <= 0) return WindowPlace::kClosed;
  const int64_t opened =
      window.prompt_date > 0 ? window.prompt_date : window.opened_at + window.telegram_clock_lead;
  if (message_date < opened - kPromptDateToleranceSeconds) return WindowPlace::kBeforeOpening;
  if (window.closed) return window.feed_lost ? WindowPlace::kFeedDown : WindowPlace::kClosed;
  if (message_date > window.deadline) return WindowPlace::kClosed;
  return WindowPlace::kInside;
}

inline const char* WindowPlaceName(WindowPlace place) {
  switch (place) {
    case WindowPlace::kInside:
      return "inside";
    case WindowPlace::kBeforeOpening:
      return "before_opening";
    case WindowPlace::kClosed:
      return "closed";
    case WindowPlace::kFeedDown:
      break;
  }
  return "feed_down";
}

}  // namespace tablebot::core
