// Registers the webhook with the Bot API by running the external curl program
// (setWebhook as a multipart form).
//
// The bot token (in the address) and the webhook secret never appear on curl's command
// line, where any local user could read them: they travel in a curl config handed over
// on standard input (`curl --config -`). curl's output, chunk by chunk, goes to the
// operator log, which masks secrets. Blocks the calling thread until curl ends; curl's
// own connect and overall time-outs (from the settings) bound that wait.
#pragma once

#include <string>
#include <vector>

#include "base/operator_log.h"
#include "base/settings.h"

namespace tablebot::telegram {

struct WebhookCommandResult {
  bool started = false;   // curl ran (false also when token or host name is missing)
  int exit_code = -1;     // curl's exit status when it ended normally
  bool accepted = false;  // curl succeeded and the Bot API answered "ok": true
};

// The pieces of the invocation, for the runner and for inspection.
struct WebhookCommandLine {
  std::string program;            // webhook.curl_program
  std::vector<std::string> args;  // never holds the token or the secret
  std::string config;             // curl config read from standard input
};

// The updates the bot asks Telegram for: its group's messages and button presses.
inline constexpr const char* kAllowedUpdates = "[\"message\",\"callback_query\"]";

// "https://<host_name>/", with ":<port>" after the host when Telegram is to post to
// another port than 443 (webhook.public_port, else webhook.port), and webhook.path instead
// of the "/" when it is set.
std::string WebhookAddress(const base::WebhookSettings& webhook);

// "" when webhook.host_name is a bare host name, as WebhookAddress needs it; otherwise what
// is wrong with it (a scheme, a path, or a port, which the address already takes from
// webhook.port or webhook.public_port and would then hold twice).
std::string WebhookHostNameProblem(const base::WebhookSettings& webhook);

WebhookCommandLine BuildSetWebhookCommand(const base::Settings& settings);

// Builds and runs the command; each output chunk becomes one operator log line.
WebhookCommandResult SetWebhookCommand(const base::Settings& settings, base::OperatorLog& log);

}  // namespace tablebot::telegram
