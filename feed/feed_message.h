// The live table feed's messages and their decoding.
//
// The table server pushes one JSON object per table event; DecodeFeedMessage turns each
// into one plain record. Pure functions, no state: callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tablebot::feed {

// One decoded feed message. Fields carry their wire names and start at 0 / "" / false;
// the decoder fills only what the message's action carries. Copied by value.
struct FeedMessage {
  std::string action;  // "state" for a State message; "" when the action is unknown
  int32_t tId = 0;
  int32_t state = 0;  // table state code
  int32_t hId = 0;
  std::string rId;       // the game number (ju)
  int64_t stopTime = 0;  // betting stop time, Unix milliseconds
  int64_t timestamp = 0;
  std::string P1;  // player's cards; never interpreted
  std::string B1;  // banker's cards
  std::string P2;
  std::string B2;
  std::string P3;  // "" when no third card was dealt
  std::string B3;
  std::string result;  // result codes, comma-separated, e.g. "1,4"
  std::string msg;
  bool isMaintenance = false;
  std::string memo;
  std::string ProductId;
  int32_t status = 0;
  std::string dName;
  std::string phone;
  int32_t dealerId = 0;
  int64_t requestTime = 0;
  int64_t responeTime = 0;  // spelled so on the wire
};

// Decodes one feed text. Never fails: text that is not JSON, or an action that matches
// none of the known names (case-sensitive), gives an empty record.
FeedMessage DecodeFeedMessage(std::string_view text);

}  // namespace tablebot::feed
