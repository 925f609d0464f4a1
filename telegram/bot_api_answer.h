// How one Bot API request ended, for the error counters and the health check: from the
// transfer's outcome, the HTTP status and the body.
//
// Telegram answers every error with its HTTP status and the same number as "error_code"
// in a body with "ok": false; a proxy in between may answer with a status and no such
// body. Pure; any thread.
#pragma once

#include <string_view>

#include "base/delivery_metrics.h"

namespace tablebot::telegram {

// `transferred` is false when no answer arrived at all (connect, TLS, time-out).
base::BotApiAnswer ClassifyBotApiAnswer(bool transferred, long status, std::string_view body);

}  // namespace tablebot::telegram
