// Where the webhook server listens and which path it answers, checked when the settings
// are read: a group's own path on a shared public address, and the plain mode behind a
// TLS front on the same machine (docs/deploy.md §12). Pure functions, any thread.
#pragma once

#include <cstddef>
#include <string>

#include "base/settings.h"

namespace tablebot::base {

inline constexpr size_t kMaxWebhookPathLength = 128;

// "" when `path` may be a webhook path: empty, or '/' followed by letters, digits and
// "-._~/" (at most kMaxWebhookPathLength characters in all), without "..", "//" or a "."
// segment. Otherwise what is wrong, as the end of a sentence ("must start with '/'").
// These are the URL's unreserved characters: the path reads the same percent-decoded or
// not, and can be written into a front's configuration as it is.
std::string WebhookPathProblem(const std::string& path);

// True for a numeric loopback address: 127.0.0.0/8 or ::1.
bool IsLoopbackAddress(const std::string& address);

// "" when webhook.path is good and, with webhook.tls = 0, the server listens on a loopback
// address and webhook.public_port names the front's port. Otherwise the settings error,
// naming the keys.
std::string WebhookPlacementProblem(const WebhookSettings& webhook);

}  // namespace tablebot::base
