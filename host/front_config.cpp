#include "host/front_config.h"

#include <cstdio>
#include <optional>
#include <set>

#include "base/webhook_placement.h"
#include "host/exit_status.h"

namespace tablebot::host {
namespace {

// Letters, digits and "-._/": text that haproxy reads as one plain word.
bool PlainWord(const std::string& text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '/';
    if (!plain) return false;
  }
  return true;
}

// The instance's loopback listener as haproxy writes a server address.
std::string BackendAddress(const base::WebhookSettings& webhook) {
  const std::string host = webhook.listen_address == "::1" ? "[::1]" : webhook.listen_address;
  return host + ":" + std::to_string(webhook.port);
}

// "" when the instance can stand behind the front; else why not.
std::string InstanceProblem(const FrontInstance& instance) {
  const base::WebhookSettings& w = instance.webhook;
  const std::string where = instance.file + ": ";
  if (w.tls != 0) {
    return where +
           "webhook.tls is not 0: an instance behind the front listens without TLS on "
           "loopback (webhook.tls = 0, webhook.listen_address = \"127.0.0.1\")";
  }
  if (!base::IsLoopbackAddress(w.listen_address)) {
    return where + "webhook.listen_address is not a loopback address";
  }
  if (w.path.empty()) {
    return where + "webhook.path is empty: the front tells the groups apart by their paths";
  }
  if (const std::string why = base::WebhookPathProblem(w.path); !why.empty()) {
    return where + "webhook.path " + why;
  }
  if (w.port < 1 || w.port > 65535 || w.public_port < 1 || w.public_port > 65535) {
    return where + "webhook.port and webhook.public_port must be 1 to 65535";
  }
  return "";
}

std::string Header(const std::vector<FrontInstance>& instances) {
  std::string text =
      "# The TLS front of the tablebot instances below, made by `tablebot --front-config "
      "haproxy`:\n"
      "# Telegram's posts end their TLS here, and each group's path goes to its instance's\n"
      "# plain listener on loopback; every other request is answered 404. Make it again after\n"
      "# changing an instance's webhook.path, webhook.port or webhook.public_port.\n";
  for (const FrontInstance& instance : instances) {
    if (PlainWord(instance.file)) text += "#   " + instance.file + "\n";
  }
  return text +
         "\n"
         "defaults\n"
         "    mode http\n"
         "    timeout connect 5s\n"
         "    timeout client 30s\n"
         "    timeout server 30s\n"
         "    timeout http-request 10s\n";
}

}  // namespace

FrontConfig HaproxyFrontConfig(const std::vector<FrontInstance>& instances,
                               const std::string& pem_file) {
  FrontConfig out;
  if (instances.empty()) {
    out.error = "no settings file named";
    return out;
  }
  if (!PlainWord(pem_file) || pem_file.front() != '/' || pem_file.find("..") != std::string::npos) {
    out.error = "--crt " + pem_file +
                ": the PEM file must be an absolute path of letters, digits and - . _ /";
    return out;
  }
  std::set<std::string> paths;
  std::set<std::string> addresses;
  const int public_port = instances.front().webhook.public_port;
  for (const FrontInstance& instance : instances) {
    const base::WebhookSettings& w = instance.webhook;
    if (std::string why = InstanceProblem(instance); !why.empty()) {
      out.error = std::move(why);
      return out;
    }
    if (!paths.insert(w.path).second) {
      out.error = instance.file + ": webhook.path " + w.path + " is another instance's too";
      return out;
    }
    if (!addresses.insert(BackendAddress(w)).second) {
      out.error = instance.file + ": " + BackendAddress(w) + " is another instance's listener too";
      return out;
    }
    if (w.public_port != public_port) {
      out.error = instance.file + ": webhook.public_port " + std::to_string(w.public_port) +
                  " differs from " + instances.front().file + "'s " + std::to_string(public_port) +
                  ": one front listens on one port";
      return out;
    }
  }

  std::string text = Header(instances);
  text += "\nfrontend tablebot_webhook\n";
  text += "    bind :" + std::to_string(public_port) + " ssl crt " + pem_file +
          " ssl-min-ver TLSv1.2 ciphers ECDHE+AESGCM:ECDHE+CHACHA20\n";
  std::string all_paths;
  for (const FrontInstance& instance : instances) all_paths += " " + instance.webhook.path;
  text += "    # Only a post to a group's own path passes.\n";
  text += "    http-request deny deny_status 404 unless METH_POST { path" + all_paths + " }\n";
  for (size_t i = 0; i < instances.size(); ++i) {
    text += "    use_backend tablebot_" + std::to_string(i + 1) + " if { path " +
            instances[i].webhook.path + " }\n";
  }
  for (size_t i = 0; i < instances.size(); ++i) {
    text += "\nbackend tablebot_" + std::to_string(i + 1) + "\n";
    // The instance closes a kept connection after webhook.idle_timeout_seconds; a fresh
    // loopback connection per post never meets one it is closing.
    text += "    option http-server-close\n";
    text += "    server instance " + BackendAddress(instances[i].webhook) + "\n";
  }
  out.text = std::move(text);
  return out;
}

int RunFrontConfigCommand(const std::vector<std::string>& words) {
  auto refuse = [](const std::string& why) {
    std::fprintf(stderr, "tablebot: --front-config: %s\n", why.c_str());
    return kExitUsage;
  };
  if (words.empty() || words.front() != "haproxy") {
    return refuse("the first word names the front; haproxy is the one known");
  }
  std::string pem = kDefaultFrontPem;
  std::vector<FrontInstance> instances;
  // The instances' own files, without this shell's TABLEBOT_* variables.
  const base::EnvLookup no_environment = [](const std::string&) -> std::optional<std::string> {
    return std::nullopt;
  };
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i] == "--crt") {
      if (i + 1 == words.size()) return refuse("--crt wants the PEM file");
      pem = words[++i];
      continue;
    }
    const base::SettingsLoad load = base::LoadSettings(words[i], no_environment);
    if (!load.ok) return refuse(words[i] + ": " + load.error);
    if (load.settings.source_path.empty()) return refuse(words[i] + " does not exist");
    instances.push_back(FrontInstance{words[i], load.settings.webhook});
  }
  const FrontConfig config = HaproxyFrontConfig(instances, pem);
  if (!config.error.empty()) return refuse(config.error);
  std::fputs(config.text.c_str(), stdout);
  return kExitOk;
}

}  // namespace tablebot::host
