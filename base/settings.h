// Deployment settings: a TOML file (--config PATH, default ./tablebot.toml) with every
// key overridable by the environment variable TABLEBOT_<SECTION>_<KEY> (upper case).
//
// Secrets (telegram.token, database.password, webhook.secret_token, the key file's
// contents) are only ever held here and handed to the parts that need them; they are
// registered with the operator log so that they can never be printed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tablebot::base {

struct TelegramSettings {
  std::string token;
  std::string group_chat_id;
  std::string bot_username;
  std::string api_base_url = "https://api.telegram.org";
  std::string ca_file;  // optional CA bundle; peer and host are always verified
  int connect_timeout_seconds = 10;
  int request_timeout_seconds = 60;
};

struct DatabaseSettings {
  std::string host = "127.0.0.1";
  int port = 3306;
  std::string socket;  // a Unix socket path; used instead of host/port when set
  std::string user = "root";
  std::string password;
  std::string name = "dov";
  int pool_size = 20;
  int connect_timeout_seconds = 10;
  int acquire_timeout_ms = 5000;  // bounded wait for a free pooled connection
};

struct WebhookSettings {
  std::string host_name;  // public host name (setWebhook url, deleteWebhook url)
  std::string public_ip;  // public IPv4 address given to setWebhook
  std::string listen_address = "0.0.0.0";
  int port = 443;
  std::string cert_file;  // PEM certificate chain
  std::string key_file;   // PEM private key
  std::string secret_token;
  std::string bundle_file_name;    // served on GET; default host_name + "_bundle.pem"
  std::string bundle_dir = "SSL";  // relative to the program's directory unless absolute
  std::string static_dir;          // files served as they are; empty: none
  std::string certificate_upload;  // self-signed certificate uploaded by setWebhook; empty: none
  std::string curl_program = "curl";
  int max_connections = 100;
  std::string video_signal_key;
  std::vector<std::string> video_signal_allow = {"127.0.0.1", "::1"};
  int worker_threads = 8;
};

struct MediaSettings {
  std::string opening_video_id;
  std::string last_call_video_id;
  std::string closing_video_id;
  std::string live_stream_url;    // "观看直播" button of the default inline keyboard
  std::string deposit_group_url;  // deposit and withdrawal group button
  // Result photos keyed by result pattern, e.g. "庄 庄对 " or "庄 幸运6 |3" for the
  // three-card lucky-6 photo. Filled from the [media] photo_* keys (see PhotoKeys()).
  std::map<std::string, std::string> result_photo_ids;
};

struct BehaviourSettings {
  int video_wait_seconds = 120;   // betting opens anyway after this long without /videoisok
  int send_attempts = 50;         // bound on every repeated send
  int retry_pause_ms = 100;       // pause between repeated sends (retry_after wins on a 429)
  int poll_timeout_seconds = 25;  // long-poll time-out of getUpdates
  int poll_pause_ms = 1000;       // pause after a failed poll
  std::string picture_dir;        // where result pictures are written; default: program dir
  std::string title_image;        // default: program dir + "rec/title.png"
};

// The group's outbound queue: Telegram's flood limits and how hard a send is tried.
struct OutboundSettings {
  int chat_per_minute = 20;       // messages into the group in any 60 s
  int chat_burst = 3;             // messages sent back to back before the per-minute pace
  int overall_per_second = 30;    // messages of this bot in any second
  int attempts = 6;               // tries of one message on network errors and 5xx answers
  int merge_horizon_seconds = 5;  // confirmations beyond what fits in it are merged
  int drain_seconds = 3;          // how long shutdown keeps sending before logging the rest
};

struct Settings {
  TelegramSettings telegram;
  DatabaseSettings database;
  WebhookSettings webhook;
  MediaSettings media;
  BehaviourSettings behaviour;
  OutboundSettings outbound;
  std::string source_path;  // the file that was read ("" when none)
};

// One photo key of [media] and the result pattern it stands for.
struct PhotoKey {
  const char* key;      // e.g. "photo_banker_banker_pair"
  const char* pattern;  // e.g. "庄 庄对 "; lucky-6 three-card photos end in "|3"
};
const std::vector<PhotoKey>& PhotoKeys();

using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
EnvLookup ProcessEnvironment();

struct SettingsLoad {
  bool ok = false;
  Settings settings;
  std::vector<std::string> warnings;  // e.g. the file is readable by group or others
  std::string error;                  // why it failed; never contains a secret value
};

// Reads the file (a missing file is allowed: defaults and environment only) and applies
// the environment overrides.
SettingsLoad LoadSettings(const std::string& path, const EnvLookup& env);

// The secrets in these settings, for OperatorLog::AddSecret.
std::vector<std::string> SecretValues(const Settings& settings);

// Returns "" when every named key has a value, otherwise the first missing key as
// "section.key (TABLEBOT_SECTION_KEY)". Keys are written "telegram.token" and so on.
std::string FirstMissing(const Settings& settings, const std::vector<std::string>& keys);

// The directory of the running executable, ending in "/".
std::string ProgramDirectory();

}  // namespace tablebot::base
