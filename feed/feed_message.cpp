#include "feed/feed_message.h"

#include "platform/json.h"

#include <json/json.h>

#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <memory>

#include "base/text_tools.h"

namespace tablebot::feed {
namespace {

// The member at a path of object members below `root`; nullptr when any step is missing
// or is not an object.
const Json::Value* Find(const Json::Value& root, std::initializer_list<const char*> path) {
  const Json::Value* node = &root;
  for (const char* name : path) {
    if (!node->isObject()) return nullptr;
    node = node->find(name, name + std::char_traits<char>::length(name));
    if (node == nullptr) return nullptr;
  }
  return node;
}

std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// The reader's text conversion: a string gives its content; a number, boolean, object
// or array its JSON text; null gives "".
std::string AsText(const Json::Value& value) {
  switch (value.type()) {
    case Json::stringValue:
      return value.asString();
    case Json::nullValue:
      return "";
    case Json::intValue:
      return std::to_string(value.asLargestInt());
    case Json::uintValue:
      return std::to_string(value.asLargestUInt());
    case Json::booleanValue:
      return value.asBool() ? "true" : "false";
    default:
      return CompactJson(value);
  }
}

int64_t ParseInt64Prefix(const std::string& text) {
  long long parsed = std::strtoll(text.c_str(), nullptr, 10);  // saturates on overflow
  return static_cast<int64_t>(parsed);
}

// Integer conversion: numbers truncate toward zero and saturate at the type's bounds;
// a boolean gives 0 or 1; a string its decimal prefix; anything else 0.
template <typename Int>
Int AsInteger(const Json::Value& value) {
  constexpr auto kMin = std::numeric_limits<Int>::min();
  constexpr auto kMax = std::numeric_limits<Int>::max();
  switch (value.type()) {
    case Json::intValue: {
      Json::LargestInt v = value.asLargestInt();
      return v < kMin ? kMin : v > kMax ? kMax : static_cast<Int>(v);
    }
    case Json::uintValue: {
      Json::LargestUInt v = value.asLargestUInt();
      return v > static_cast<Json::LargestUInt>(kMax) ? kMax : static_cast<Int>(v);
    }
    case Json::realValue: {
      double v = std::trunc(value.asDouble());
      if (std::isnan(v)) return 0;
      if (v <= static_cast<double>(kMin)) return kMin;
      if (v >= static_cast<double>(kMax)) return kMax;
      return static_cast<Int>(v);
    }
    case Json::booleanValue:
      return value.asBool() ? 1 : 0;
    case Json::stringValue:
      if constexpr (sizeof(Int) == 4) {
        return base::ParseIntPrefix(value.asString());
      } else {
        return ParseInt64Prefix(value.asString());
      }
    default:
      return 0;
  }
}

bool AsBool(const Json::Value& value) {
  switch (value.type()) {
    case Json::booleanValue:
      return value.asBool();
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
      return value.asDouble() != 0.0;
    case Json::stringValue:
      return value.asString() == "true" || base::ParseIntPrefix(value.asString()) != 0;
    default:
      return false;
  }
}

// Readers that leave the field untouched when the member is missing.
void ReadText(const Json::Value& root, std::initializer_list<const char*> path, std::string& out) {
  if (const Json::Value* v = Find(root, path)) out = AsText(*v);
}
void ReadInt(const Json::Value& root, std::initializer_list<const char*> path, int32_t& out) {
  if (const Json::Value* v = Find(root, path)) out = AsInteger<int32_t>(*v);
}
void ReadInt64(const Json::Value& root, std::initializer_list<const char*> path, int64_t& out) {
  if (const Json::Value* v = Find(root, path)) out = AsInteger<int64_t>(*v);
}
void ReadBool(const Json::Value& root, std::initializer_list<const char*> path, bool& out) {
  if (const Json::Value* v = Find(root, path)) out = AsBool(*v);
}

void ReadTableFields(const Json::Value& root, FeedMessage& r) {
  ReadInt(root, {"data", "hId"}, r.hId);
  ReadText(root, {"data", "rId"}, r.rId);
  ReadInt(root, {"data", "tId"}, r.tId);
  ReadInt(root, {"data", "state"}, r.state);
}

void DecodeDealing(const Json::Value& root, FeedMessage& r) {
  // One card per message: the first present of these, in this order.
  struct Card {
    const char* name;
    std::string FeedMessage::*field;
  };
  static constexpr Card kCards[] = {
      {"P1", &FeedMessage::P1}, {"P2", &FeedMessage::P2}, {"P3", &FeedMessage::P3},
      {"B1", &FeedMessage::B1}, {"B2", &FeedMessage::B2}, {"B3", &FeedMessage::B3},
  };
  for (const Card& card : kCards) {
    if (const Json::Value* v = Find(root, {"data", card.name})) {
      r.*card.field = AsText(*v);
      ReadText(root, {"data", "rId"}, r.rId);
      ReadInt(root, {"data", "tId"}, r.tId);
      ReadInt64(root, {"timestamp"}, r.timestamp);
      return;
    }
  }
}

void DecodeLogin(const Json::Value& root, FeedMessage& r) {
  ReadText(root, {"msg"}, r.msg);
  if (const Json::Value* data = Find(root, {"data"}); data != nullptr && data->isArray()) {
    // Every element replaces all four fields, so the last one decides them.
    for (const Json::Value& element : *data) {
      r.isMaintenance = false;
      r.memo.clear();
      r.hId = 0;
      r.ProductId.clear();
      ReadBool(element, {"isMaintenance"}, r.isMaintenance);
      ReadText(element, {"memo"}, r.memo);
      ReadInt(element, {"hId"}, r.hId);
      ReadText(element, {"ProductId"}, r.ProductId);
    }
  }
  ReadInt(root, {"status"}, r.status);
  ReadInt64(root, {"timestamp"}, r.timestamp);
}

void DecodeRoad(const Json::Value& root, FeedMessage& r) {
  ReadText(root, {"data", "trends", "rId"}, r.rId);
  ReadText(root, {"data", "trends", "cards", "P1"}, r.P1);
  ReadText(root, {"data", "trends", "cards", "B1"}, r.B1);
  ReadText(root, {"data", "trends", "cards", "P2"}, r.P2);
  ReadText(root, {"data", "trends", "cards", "B2"}, r.B2);
  ReadText(root, {"data", "trends", "cards", "P3"}, r.P3);
  ReadText(root, {"data", "trends", "cards", "B3"}, r.B3);
  ReadInt(root, {"data", "tId"}, r.tId);
  ReadInt(root, {"data", "state"}, r.state);
  ReadInt(root, {"data", "hId"}, r.hId);
  ReadInt64(root, {"timestamp"}, r.timestamp);
}

// A Result (with its codes) or a Cancel of one game.
void DecodeGameEnd(const Json::Value& root, bool result, FeedMessage& r) {
  ReadText(root, {"data", "rId"}, r.rId);
  ReadInt(root, {"data", "tId"}, r.tId);
  if (result) ReadText(root, {"data", "result"}, r.result);
  ReadInt64(root, {"timestamp"}, r.timestamp);
}

void DecodeMaintenance(const Json::Value& root, bool table, FeedMessage& r) {
  ReadInt(root, {"data", "hId"}, r.hId);
  if (table) ReadInt(root, {"data", "tId"}, r.tId);
  ReadBool(root, {"data", "isMaintenance"}, r.isMaintenance);
  ReadText(root, {"data", "memo"}, r.memo);
  ReadInt64(root, {"timestamp"}, r.timestamp);
}

void DecodeDealerChange(const Json::Value& root, FeedMessage& r) {
  ReadText(root, {"data", "dName"}, r.dName);
  ReadText(root, {"data", "phone"}, r.phone);
  ReadInt(root, {"data", "hId"}, r.hId);
  ReadInt(root, {"data", "tId"}, r.tId);
  ReadInt(root, {"data", "state"}, r.state);
  ReadInt(root, {"data", "dealerId"}, r.dealerId);
  ReadInt64(root, {"timestamp"}, r.timestamp);
}

void DecodePing(const Json::Value& root, FeedMessage& r) {
  ReadText(root, {"msg"}, r.msg);
  ReadInt64(root, {"data", "requestTime"}, r.requestTime);
  ReadInt64(root, {"data", "responeTime"}, r.responeTime);
  ReadInt(root, {"data", "status"}, r.status);
  ReadInt64(root, {"timestamp"}, r.timestamp);
}

}  // namespace

FeedMessage DecodeFeedMessage(std::string_view text) {
  FeedMessage r;
  std::optional<Json::Value> parsed = platform::ParseJson(text);
  if (!parsed || !parsed->isObject()) return r;
  const Json::Value& root = *parsed;

  std::string action;
  ReadText(root, {"action"}, action);

  if (action == "Betting" || action == "State") {
    r.action = action == "State" ? "state" : "Betting";
    ReadTableFields(root, r);
    if (action == "Betting") ReadInt64(root, {"data", "stopTime"}, r.stopTime);
    ReadInt64(root, {"timestamp"}, r.timestamp);
  } else if (action == "Dealing") {
    r.action = action;
    DecodeDealing(root, r);
  } else if (action == "Road") {
    r.action = action;
    DecodeRoad(root, r);
  } else if (action == "Result" || action == "Cancel") {
    r.action = action;
    DecodeGameEnd(root, action == "Result", r);
  } else if (action == "ChangeShoe") {
    r.action = action;
    ReadInt(root, {"data", "tId"}, r.tId);
    ReadInt(root, {"data", "state"}, r.state);
    ReadInt(root, {"data", "hId"}, r.hId);
    ReadInt64(root, {"timestamp"}, r.timestamp);
  } else if (action == "Login") {
    r.action = action;
    DecodeLogin(root, r);
  } else if (action == "HallMaintenance" || action == "TableMaintenance") {
    r.action = action;
    DecodeMaintenance(root, action == "TableMaintenance", r);
  } else if (action == "DealerChange") {
    r.action = action;
    DecodeDealerChange(root, r);
  } else if (action == "PING") {
    r.action = action;
    DecodePing(root, r);
  }
  return r;
}

}  // namespace tablebot::feed
