#include "telegram/encoding.h"

#include "platform/json.h"

#include <json/json.h>

#include <memory>
#include <optional>

#include "base/text_tools.h"

namespace tablebot::telegram {
namespace {

// Length of the UTF-8 sequence a lead byte begins; 0 when the byte cannot begin one
// (a continuation byte, 0xFE, 0xFF). Five- and six-byte leads are still recognised so
// that such a sequence is stepped over whole rather than ending the text.
size_t SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xC0) return 0;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF8) return 4;
  if (lead < 0xFC) return 5;
  if (lead < 0xFE) return 6;
  return 0;
}

// "holds a decimal integer other than zero": optional sign, digits only, not all zeros.
bool IsNonZeroDecimal(const std::string& s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i == s.size()) return false;
  bool non_zero = false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    if (s[i] != '0') non_zero = true;
  }
  return non_zero;
}

// A string's content, anything else as compact JSON text.
std::string JsonText(const Json::Value& value) {
  if (value.isString()) return value.asString();
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

}  // namespace

std::string DecodeBody(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead == 0) break;
    size_t len = SequenceLength(lead);
    if (len == 0 || i + len > bytes.size()) break;
    bool complete = true;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80) {
        complete = false;
        break;
      }
    }
    // An incomplete sequence ends the text like a byte that cannot begin one.
    if (!complete) break;
    if (len <= 4) {
      out.append(bytes.substr(i, len));
    } else {
      // Five- and six-byte forms are no longer UTF-8; keep the text valid.
      out.append("\xEF\xBF\xBD");
    }
    i += len;
  }
  return out;
}

bool ResponseOk(std::string_view response) {
  auto root = platform::ParseJson(response);
  if (!root || !root->isObject()) return false;
  const Json::Value& ok = (*root)["ok"];
  if (ok.isBool()) return ok.asBool();
  if (ok.isIntegral()) return ok.isUInt64() ? ok.asUInt64() != 0 : ok.asInt64() != 0;
  if (ok.isDouble()) return ok.asDouble() != 0.0;
  if (ok.isString()) return IsNonZeroDecimal(ok.asString());
  return false;
}

int RetryAfterSeconds(std::string_view response) {
  auto root = platform::ParseJson(response);
  if (!root || !root->isObject()) return 0;
  const Json::Value& parameters = (*root)["parameters"];
  if (!parameters.isObject()) return 0;
  const Json::Value& retry = parameters["retry_after"];
  if (!retry.isNumeric()) return 0;
  double seconds = retry.asDouble();
  if (!(seconds > 0)) return 0;
  if (seconds > 24 * 3600) return 24 * 3600;
  return static_cast<int>(seconds);
}

int32_t ReadSentMessageId(std::string_view response, int32_t previous) {
  std::optional<Json::Value> root = platform::ParseJson(response);
  if (!root || !root->isObject() || !root->isMember("result")) return previous;
  // The answer's "result" taken as JSON text and read again.
  std::optional<Json::Value> result = platform::ParseJson(JsonText((*root)["result"]));
  if (!result || !result->isObject()) return previous;
  const Json::Value& id = (*result)["message_id"];
  if (id.isNull()) return previous;
  if (id.isInt()) return id.asInt();
  if (id.isString()) return base::ParseIntPrefix(id.asString());
  return previous;
}

int64_t ReadSentMessageDate(std::string_view response) {
  std::optional<Json::Value> root = platform::ParseJson(response);
  if (!root || !root->isObject()) return 0;
  const Json::Value& result = (*root)["result"];
  if (!result.isObject()) return 0;
  const Json::Value& date = result["date"];
  return date.isIntegral() && date.asInt64() > 0 ? date.asInt64() : 0;
}

}  // namespace tablebot::telegram
