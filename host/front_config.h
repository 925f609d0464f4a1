// `tablebot --front-config haproxy [--crt PEM] FILE...`: the configuration of one TLS front
// (Debian's haproxy) for the instances whose settings files are named, so that many groups
// share one public address and port (docs/deploy.md §12).
//
// Each file is read by the program's own settings loader, as its instance reads it (but
// without the TABLEBOT_* variables, which would give every file the same values). Every
// instance must be a plain one on loopback (webhook.tls = 0) with its own webhook.path; all
// must name the same webhook.public_port, which the front listens on. Nothing of a settings
// file reaches the output unchecked: the paths hold only URL-safe characters (checked at
// load), addresses are numeric loopback ones and ports are numbers, so no file can add a
// directive of its own. Pure apart from reading the files; any thread.
#pragma once

#include <string>
#include <vector>

#include "base/settings.h"

namespace tablebot::host {

// Where the front's certificate and key (one PEM file, the chain then the key) are, unless
// --crt names another file.
inline constexpr const char* kDefaultFrontPem = "/etc/haproxy/tablebot.pem";

struct FrontInstance {
  std::string file;  // the settings file, for messages and a comment when its name is plain
  base::WebhookSettings webhook;
};

struct FrontConfig {
  std::string text;   // the configuration, when `error` is empty
  std::string error;  // why none can be made
};

// haproxy's `defaults`, one `frontend` (bind :PUBLIC_PORT ssl crt PEM) that passes a POST
// to a group's exact path to that group's backend and answers everything else 404, and one
// backend per instance (its loopback address and port). Refused: no instance, an instance
// not plain on loopback or without a path, two with the same path or the same loopback
// address and port, different public ports, a PEM path that is not absolute or holds other
// than letters, digits and "-._/".
FrontConfig HaproxyFrontConfig(const std::vector<FrontInstance>& instances,
                               const std::string& pem_file);

// The command: `words` are what follows --front-config. The configuration on standard
// output; a refusal on standard error. 0 done, 2 a bad word, file or setting.
int RunFrontConfigCommand(const std::vector<std::string>& words);

}  // namespace tablebot::host
