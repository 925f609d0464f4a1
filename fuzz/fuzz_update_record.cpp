// Webhook posts and getUpdates answers come from the network. The input is a JSON body,
// optionally followed by a NUL byte and a path: the body goes to both update decoders,
// the path to JsonPath over the parsed body and to HasBetPrefix. The program only walks
// fixed paths, but a fuzzed one reaches every branch of the path reader the fixed ones
// share.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/json.h"
#include "telegram/update_record.h"

namespace telegram = tablebot::telegram;
namespace platform = tablebot::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view body = input.substr(0, nul);
  const std::string_view path =
      nul == std::string_view::npos ? "//result[0].message.text" : input.substr(nul + 1);

  const telegram::UpdateRecord webhook = telegram::DecodeWebhookUpdate(body);
  const telegram::UpdateRecord polled = telegram::DecodePolledUpdate(body);
  telegram::HasBetPrefix(webhook.text);
  telegram::HasBetPrefix(polled.text);
  telegram::HasBetPrefix(path);

  if (std::optional<Json::Value> root = platform::ParseJson(body)) {
    if (const Json::Value* value = telegram::JsonPath(*root, path)) {
      telegram::JsonInt64(*value);
      telegram::JsonBool(*value);
      telegram::JsonText(*value);
    }
  }
  return 0;
}
