#include "tools/simulator/https_client.h"

#include <httplib.h>

#include <charconv>

namespace tablebot::sim {
namespace {

HttpsAnswer ToAnswer(const httplib::Result& result) {
  HttpsAnswer answer;
  if (!result) {
    answer.error = httplib::to_string(result.error());
    return answer;
  }
  answer.status = result->status;
  answer.body = result->body;
  return answer;
}

}  // namespace

std::optional<HttpsTarget> ParseHttpsUrl(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  url.remove_prefix(kScheme.size());
  HttpsTarget target;
  const auto slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  if (slash != std::string_view::npos) target.path = std::string(url.substr(slash));
  const auto colon = authority.rfind(':');
  if (colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    int number = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (ec != std::errc() || end != port.data() + port.size() || number < 1 || number > 65535) {
      return std::nullopt;
    }
    target.port = number;
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) return std::nullopt;
  target.host = std::string(authority);
  return target;
}

HttpsClient::HttpsClient(const HttpsTarget& target, const std::string& ca_file)
    : client_(std::make_unique<httplib::SSLClient>(target.host, target.port)) {
  client_->set_ca_cert_path(ca_file.c_str());
  client_->enable_server_certificate_verification(true);
  client_->set_connection_timeout(5, 0);
  client_->set_read_timeout(30, 0);
  client_->set_write_timeout(10, 0);
  // A fresh connection per request: the bot's server closes an idle connection after a
  // few seconds, and a TLS connection closed that way still looks alive to the client,
  // so the next request on it failed with a read error (the video signal between
  // games, member posts after a pause).
  client_->set_keep_alive(false);
}

HttpsClient::~HttpsClient() = default;

HttpsAnswer HttpsClient::Get(const std::string& path) { return ToAnswer(client_->Get(path)); }

HttpsAnswer HttpsClient::PostJson(const std::string& path, const std::string& body,
                                  const std::string& secret_token) {
  httplib::Headers headers;
  if (!secret_token.empty()) headers.emplace("X-Telegram-Bot-Api-Secret-Token", secret_token);
  return ToAnswer(client_->Post(path, headers, body, "application/json"));
}

}  // namespace tablebot::sim
