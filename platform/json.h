// JSON text to a value without exceptions.
//
// jsoncpp's reader throws on some input (nesting deeper than its stack limit), and
// every JSON text the bot reads comes from outside: webhook posts, Bot API answers and
// the live table feed. This is the one place that parses them.
#pragma once

#include <json/json.h>

#include <optional>
#include <string_view>

namespace tablebot::platform {

// The parsed value; nullopt when the text is not JSON or the reader gives up.
std::optional<Json::Value> ParseJson(std::string_view text);

}  // namespace tablebot::platform
