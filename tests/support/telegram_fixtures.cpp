#include "tests/support/telegram_fixtures.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <ctime>

#include "tests/support/outbound_settings.h"

namespace tablebot::testing {
namespace {

std::string Write(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = false;  // Telegram escapes every non-ASCII character
  return Json::writeString(builder, value);
}

Json::Value ChatJson() {
  Json::Value chat;
  chat["id"] = static_cast<Json::Int64>(kGroupChatIdNumber);
  chat["title"] = "测试群";
  chat["type"] = "supergroup";
  return chat;
}

}  // namespace

std::string TextUpdateJson(const TextMessage& m) {
  Json::Value update;
  update["update_id"] = static_cast<Json::Int64>(m.update_id);
  Json::Value& message = update["message"];
  message["message_id"] = m.message_id;
  message["from"]["id"] = static_cast<Json::Int64>(m.from_id);
  message["from"]["is_bot"] = false;
  message["from"]["first_name"] = m.name;
  message["from"]["language_code"] = "zh-hans";
  message["chat"] = ChatJson();
  message["chat"]["id"] = static_cast<Json::Int64>(m.chat_id);
  message["date"] = static_cast<Json::Int64>(m.date);
  message["text"] = m.text;
  if (m.reply_to_id != 0) {
    Json::Value& reply = message["reply_to_message"];
    reply["message_id"] = static_cast<Json::Int64>(m.reply_to_id);
    reply["from"]["id"] = 1234567890;
    reply["from"]["is_bot"] = m.reply_to_is_bot;
    reply["from"]["username"] = m.reply_to_username;
    reply["chat"] = ChatJson();
    reply["date"] = static_cast<Json::Int64>(m.date - 5);
    reply["text"] = "请投注";
  }
  return Write(update);
}

std::string CallbackUpdateJson(int64_t update_id, int64_t from_id, const std::string& data) {
  Json::Value update;
  update["update_id"] = static_cast<Json::Int64>(update_id);
  Json::Value& query = update["callback_query"];
  query["id"] = "4382bfdwdsb323b2d9";
  query["from"]["id"] = static_cast<Json::Int64>(from_id);
  query["from"]["is_bot"] = false;
  query["from"]["first_name"] = "Alice";
  query["message"]["message_id"] = 77;
  query["message"]["from"]["id"] = 1234567890;
  query["message"]["from"]["is_bot"] = true;
  query["message"]["chat"] = ChatJson();
  query["message"]["date"] = static_cast<Json::Int64>(Now());
  query["message"]["text"] = "庄100";
  query["chat_instance"] = "-7851293846297453425";
  query["data"] = data;
  return Write(update);
}

std::string PolledAnswer(const std::string& update_json) {
  return "{\"ok\":true,\"result\":[" + update_json + "]}";
}

std::unique_ptr<httplib::SSLClient> MakeClient(int port) {
  auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
  client->set_ca_cert_path(SharedTestCerts().ca_file.c_str());
  client->enable_server_certificate_verification(true);
  client->set_connection_timeout(10);
  client->set_read_timeout(30);
  // The library writes a post's head and body separately: without this, Nagle holds the
  // body back until the server's delayed ACK, 40 ms a post.
  client->set_tcp_nodelay(true);
  return client;
}

std::unique_ptr<BotApiStandin> StartedStandin(const TestCerts& certs) {
  BotApiStandin::Options options;
  options.cert_file = certs.cert_file;
  options.key_file = certs.key_file;
  auto standin = std::make_unique<BotApiStandin>(options);
  if (!standin->Start()) {
    ADD_FAILURE() << "the Bot API stand-in did not start";
    return nullptr;
  }
  return standin;
}

base::Settings IntakeSettings(const BotApiStandin& standin, const TestCerts& certs,
                              const base::DatabaseSettings& database) {
  base::Settings s;
  s.telegram.token = standin.Token();
  s.telegram.group_chat_id = kGroupChatId;
  s.telegram.bot_username = kBotUsername;
  s.telegram.api_base_url = standin.BaseUrl();
  s.telegram.ca_file = certs.ca_file;
  s.database = database;
  s.database.pool_size = 12;
  s.webhook.host_name = "hook.example";
  s.webhook.listen_address = "127.0.0.1";
  s.webhook.port = 0;
  s.webhook.cert_file = certs.cert_file;
  s.webhook.key_file = certs.key_file;
  s.webhook.secret_token = kWebhookSecret;
  s.webhook.bundle_file_name = "hook.example_bundle.pem";
  s.webhook.worker_threads = 8;
  s.behaviour.poll_timeout_seconds = 1;
  s.behaviour.poll_pause_ms = 20;
  s.outbound = UnlimitedOutbound();
  return s;
}

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace tablebot::testing
