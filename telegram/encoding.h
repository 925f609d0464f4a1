// Encoding helpers of the Bot API path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/text_tools.h"

namespace tablebot::telegram {

// Percent-encoding of query values lives with the text tools.
using base::UrlEncodeText;

// Response bytes as text: cut at the first NUL byte and at the first byte that cannot
// begin a UTF-8 sequence (an incomplete sequence ends it too). The obsolete five- and
// six-byte forms become U+FFFD so that the result is always valid UTF-8.
std::string DecodeBody(std::string_view bytes);

// True when the JSON's top-level "ok" is true (number: non-zero; string: a non-zero
// decimal integer). Anything else, including text that does not parse, is false.
bool ResponseOk(std::string_view response);

// Seconds to wait from a 429 answer's parameters.retry_after; 0 when absent.
int RetryAfterSeconds(std::string_view response);

// The "message_id" of a sendMessage answer's "result", or `previous` when the answer has
// none (a failed send).
int32_t ReadSentMessageId(std::string_view response, int32_t previous);
// The "date" (Unix seconds, Telegram's clock) of a send answer's "result"; 0 when the answer
// has none.
int64_t ReadSentMessageDate(std::string_view response);

}  // namespace tablebot::telegram
