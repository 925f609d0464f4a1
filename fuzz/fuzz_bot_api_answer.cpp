// Bot API answers are read straight off the HTTP connection (or curl's output). Besides
// not crashing, two promises are checked here because callers rely on them: DecodeBody
// leaves only whole UTF-8 sequences, so cutting its result again changes nothing; and a
// retry_after wait is bounded to one day.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "telegram/encoding.h"

namespace telegram = tablebot::telegram;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const std::string text = telegram::DecodeBody(bytes);
  if (text.size() > bytes.size() || telegram::DecodeBody(text) != text) std::abort();

  telegram::ResponseOk(bytes);
  const int retry_after = telegram::RetryAfterSeconds(bytes);
  if (retry_after < 0 || retry_after > 24 * 3600) std::abort();
  telegram::ReadSentMessageId(bytes, -1);
  return 0;
}
