#include "telegram/webhook_command.h"

#include "platform/process_runner.h"
#include "telegram/encoding.h"

namespace tablebot::telegram {
namespace {

// A value in a curl config file: double-quoted, with \\ \" \t \n \r escaped.
std::string ConfigQuoted(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

// A file name inside -F "name=@file": quoted so that ';' or ',' in the path are not
// read as curl's type/filename options.
std::string FormFileName(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string WebhookAddress(const base::WebhookSettings& webhook) {
  const int port = webhook.public_port > 0 ? webhook.public_port : webhook.port;
  std::string address = "https://" + webhook.host_name;
  if (port > 0 && port != 443) address += ":" + std::to_string(port);
  return address + (webhook.path.empty() ? "/" : webhook.path);
}

std::string WebhookHostNameProblem(const base::WebhookSettings& webhook) {
  const std::string& name = webhook.host_name;
  if (name.find("://") != std::string::npos || name.find('/') != std::string::npos) {
    return "webhook.host_name " + name +
           " is more than a host name: write the name alone (e.g. bot.example.org)";
  }
  const size_t colon = name.rfind(':');
  // A bracketed IPv6 address holds colons of its own.
  if (colon == std::string::npos || (name.front() == '[' && name.find(']') > colon)) return "";
  const std::string bare = name.substr(0, colon);
  const int port = webhook.public_port > 0 ? webhook.public_port : webhook.port;
  base::WebhookSettings fixed = webhook;
  fixed.host_name = bare;
  return "webhook.host_name " + name + " holds a port, and the webhook address takes " +
         (webhook.public_port > 0 ? "webhook.public_port " : "webhook.port ") +
         std::to_string(port) + " as well: " + WebhookAddress(webhook) +
         " would be registered; write host_name = \"" + bare + "\" and the port in " +
         (webhook.public_port > 0 ? "webhook.public_port" : "webhook.port") + " (giving " +
         WebhookAddress(fixed) + ")";
}

WebhookCommandLine BuildSetWebhookCommand(const base::Settings& settings) {
  const auto& webhook = settings.webhook;
  const auto& telegram = settings.telegram;
  WebhookCommandLine line;
  line.program = webhook.curl_program.empty() ? "curl" : webhook.curl_program;
  auto& a = line.args;
  // -sS: no progress meter in the log, but errors still shown.
  a = {"-sS", "--config", "-"};
  a.insert(a.end(), {"--connect-timeout", std::to_string(telegram.connect_timeout_seconds > 0
                                                             ? telegram.connect_timeout_seconds
                                                             : 10)});
  a.insert(a.end(), {"--max-time", std::to_string(telegram.request_timeout_seconds > 0
                                                      ? telegram.request_timeout_seconds
                                                      : 60)});
  if (!telegram.ca_file.empty()) a.insert(a.end(), {"--cacert", telegram.ca_file});
  // Plain values go as --form-string: a leading '@' or '<' is never read as a file.
  a.insert(a.end(), {"--form-string", "url=" + WebhookAddress(webhook)});
  if (!webhook.certificate_upload.empty()) {
    // The Bot API needs the certificate's content, so the file itself is uploaded.
    a.insert(a.end(), {"-F", "certificate=@" + FormFileName(webhook.certificate_upload)});
  }
  a.insert(a.end(),
           {"--form-string", "max_connections=" + std::to_string(webhook.max_connections)});
  if (!webhook.public_ip.empty()) {
    a.insert(a.end(), {"--form-string", "ip_address=" + webhook.public_ip});
  }
  // Without the list Telegram keeps the one given last time, which may leave out presses.
  a.insert(a.end(), {"--form-string", std::string("allowed_updates=") + kAllowedUpdates});
  if (webhook.drop_pending_updates == 1) {
    a.insert(a.end(), {"--form-string", "drop_pending_updates=true"});
  }

  std::string& config = line.config;
  if (!webhook.secret_token.empty()) {
    config += "form-string = " + ConfigQuoted("secret_token=" + webhook.secret_token) + "\n";
  }
  config +=
      "url = " + ConfigQuoted(telegram.api_base_url + "/bot" + telegram.token + "/setWebhook") +
      "\n";
  return line;
}

WebhookCommandResult SetWebhookCommand(const base::Settings& settings, base::OperatorLog& log) {
  WebhookCommandResult result;
  if (settings.telegram.token.empty() || settings.webhook.host_name.empty()) return result;
  WebhookCommandLine line = BuildSetWebhookCommand(settings);
  std::string output;
  platform::ProcessResult run =
      platform::RunProcess(line.program, line.args, line.config, [&](std::string_view chunk) {
        output.append(chunk);
        log.AppendLog(chunk);
      });
  result.started = run.started;
  if (run.exited) result.exit_code = run.exit_code;
  result.accepted = run.Succeeded() && ResponseOk(output);
  return result;
}

}  // namespace tablebot::telegram
