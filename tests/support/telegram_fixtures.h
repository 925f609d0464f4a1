// Helpers shared by the intake tests: Telegram-shaped update bodies, an HTTPS client
// that trusts the test CA, and settings that point every part at the test's services.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/settings.h"
#include "tests/support/bot_api_standin.h"
#include "tests/support/test_certs.h"

namespace tablebot::testing {

inline constexpr const char* kGroupChatId = "-1001234567890";
inline constexpr int64_t kGroupChatIdNumber = -1001234567890;
inline constexpr const char* kWebhookSecret = "webhook-secret-for-tests-7f3a";
inline constexpr const char* kBotUsername = "standin_bot";

struct TextMessage {
  int64_t update_id = 1;
  int64_t chat_id = kGroupChatIdNumber;
  int64_t from_id = 1001;
  int32_t message_id = 10;
  std::string name = "Alice";
  int64_t date = 0;
  std::string text;
  // reply_to_message, when reply_to_id != 0
  int64_t reply_to_id = 0;
  bool reply_to_is_bot = true;
  std::string reply_to_username = kBotUsername;
};

// One Update object as Telegram writes it (non-ASCII text as \uXXXX escapes).
std::string TextUpdateJson(const TextMessage& m);
// A press on an inline keyboard button under a message in the group.
std::string CallbackUpdateJson(int64_t update_id, int64_t from_id, const std::string& data);
// {"ok":true,"result":[<update>]}: a getUpdates answer holding one update.
std::string PolledAnswer(const std::string& update_json);

// An HTTPS client for 127.0.0.1:port that verifies the server against the test CA.
std::unique_ptr<httplib::SSLClient> MakeClient(int port);

// A Bot API stand-in over TLS with the test certificate, started; nullptr (and a test
// failure) when it could not start.
std::unique_ptr<BotApiStandin> StartedStandin(const TestCerts& certs);

// Settings for the given stand-in and database; the webhook listens on 127.0.0.1 with
// an ephemeral port and the test certificate, with kWebhookSecret as its secret.
base::Settings IntakeSettings(const BotApiStandin& standin, const TestCerts& certs,
                              const base::DatabaseSettings& database);

// Unix seconds now.
int64_t Now();

}  // namespace tablebot::testing
