#include "platform/json.h"

#include <exception>
#include <memory>
#include <string>

namespace tablebot::platform {

std::optional<Json::Value> ParseJson(std::string_view text) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) return std::nullopt;
  } catch (const std::exception&) {  // e.g. nesting deeper than the reader's stack limit
    return std::nullopt;
  }
  return root;
}

}  // namespace tablebot::platform
