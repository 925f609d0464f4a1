// Encoding helpers of the Bot API path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tablebot::telegram {

// Percent-encodes UTF-8 text for a query value: A-Z a-z 0-9 - . _ ~ stay, every other
// byte becomes %XX (upper-case hex). Placeholder tokens and digits pass unchanged.
std::string UrlEncodeText(std::string_view text);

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

}  // namespace tablebot::telegram
