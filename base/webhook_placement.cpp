#include "base/webhook_placement.h"

#include <algorithm>

namespace tablebot::base {

std::string WebhookPathProblem(const std::string& path) {
  if (path.empty()) return "";
  if (path.front() != '/') return "must start with '/'";
  if (path.size() > kMaxWebhookPathLength) {
    return "is longer than " + std::to_string(kMaxWebhookPathLength) + " characters";
  }
  for (const char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (!plain) return "may hold only letters, digits and - . _ ~ /";
  }
  if (path.find("..") != std::string::npos || path.find("//") != std::string::npos ||
      path.find("/./") != std::string::npos || path.ends_with("/.")) {
    return "may not hold \"..\", \"//\" or a \".\" segment";
  }
  return "";
}

bool IsLoopbackAddress(const std::string& address) {
  if (address == "::1") return true;
  if (!address.starts_with("127.")) return false;
  // 127.a.b.c, each part a decimal number up to 255.
  int parts = 0;
  size_t from = 0;
  while (from <= address.size()) {
    const size_t dot = std::min(address.find('.', from), address.size());
    const std::string part = address.substr(from, dot - from);
    if (part.empty() || part.size() > 3 ||
        part.find_first_not_of("0123456789") != std::string::npos || std::stoi(part) > 255) {
      return false;
    }
    ++parts;
    from = dot + 1;
  }
  return parts == 4;
}

std::string WebhookPlacementProblem(const WebhookSettings& webhook) {
  if (std::string why = WebhookPathProblem(webhook.path); !why.empty()) {
    return "setting webhook.path (TABLEBOT_WEBHOOK_PATH) " + why;
  }
  if (webhook.tls != 0) return "";
  if (!IsLoopbackAddress(webhook.listen_address)) {
    return "setting webhook.tls (TABLEBOT_WEBHOOK_TLS) is 0 (plain HTTP), but "
           "webhook.listen_address (TABLEBOT_WEBHOOK_LISTEN_ADDRESS) is \"" +
           webhook.listen_address +
           "\": without TLS the server listens only on a loopback address (127.0.0.1 or ::1), "
           "behind a TLS front";
  }
  if (webhook.public_port == 0) {
    return "setting webhook.tls (TABLEBOT_WEBHOOK_TLS) is 0 (plain HTTP behind a TLS front), "
           "but webhook.public_port (TABLEBOT_WEBHOOK_PUBLIC_PORT) is not set: give the front's "
           "port, which webhook-set registers with Telegram";
  }
  return "";
}

}  // namespace tablebot::base
