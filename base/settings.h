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

#include "base/table_limits.h"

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
  // Database nodes in order of preference ("host", "host:port", "[v6]:port"; the port
  // defaults to `port`). Empty: the one server of host/port or socket. The pool writes
  // through one node at a time and moves to the next that answers when it is lost.
  std::vector<std::string> nodes;
  std::string user = "root";
  std::string password;
  std::string name = "dov";
  int pool_size =
      8;  // a busy table with the group commit, with room for the lease (docs/deploy.md §12)
  int connect_timeout_seconds = 10;
  int acquire_timeout_ms = 5000;  // bounded wait for a free pooled connection
  // How long one statement waits for a row another transaction holds; then it fails alone.
  int lock_wait_seconds = 3;
};

struct WebhookSettings {
  std::string host_name;              // public host name (setWebhook url, deleteWebhook url)
  std::string public_ip;              // public IPv4 address given to setWebhook
  std::string listen_address = "::";  // every local address, IPv4 and IPv6
  int port = 443;
  // The port Telegram posts to, when a forwarder puts the public one elsewhere; 0: `port`.
  int public_port = 0;
  // The path Telegram posts to ("/vip/updates"), registered by webhook-set; a post to any
  // other path is answered 404 and not looked at. "": any path (one group per address and
  // port). Checked at load (base/webhook_placement.h).
  std::string path;
  // 1: the server speaks TLS itself. 0: plain HTTP, allowed only on a loopback
  // listen_address, behind a TLS front that owns the public address and port
  // (public_port) and hands each group's path to its instance.
  int tls = 1;
  int drop_pending_updates = 0;  // 1: setWebhook discards the updates Telegram still holds
  std::string cert_file;         // PEM certificate chain
  std::string key_file;          // PEM private key
  std::string secret_token;
  std::string bundle_file_name;    // served on GET; default host_name + "_bundle.pem"
  std::string bundle_dir = "SSL";  // relative to the writable directory unless absolute
  std::string static_dir;          // files served as they are; empty: none
  std::string certificate_upload;  // self-signed certificate uploaded by setWebhook; empty: none
  std::string curl_program = "curl";
  int max_connections = 100;
  std::string video_signal_key;
  std::vector<std::string> video_signal_allow = {"127.0.0.1", "::1"};
  int worker_threads = 8;
  // Source networks that may connect at all ("149.154.160.0/20"); empty: any. When set,
  // it must also hold the live-video side's address if that signals over the network.
  std::vector<std::string> allow_networks;
  int connections_per_address = 128;  // at least Telegram's max_connections
  int head_timeout_seconds = 10;      // connect to the end of the request head
  int body_timeout_seconds = 30;      // end of the head to the end of the body
  int idle_timeout_seconds = 5;       // a kept connection idle longer is closed
  // Connections the server holds at once; a new one beyond it closes the longest-idle one.
  int server_connections = 1024;
};

struct MediaSettings {
  std::string opening_video_id;
  std::string last_call_video_id;
  std::string closing_video_id;
  std::string live_stream_url;    // "观看直播" button of the default inline keyboard
  std::string deposit_group_url;  // deposit and withdrawal group button
  // Result photos keyed by result pattern, e.g. "庄 庄对 " or "庄 幸运6 |3" for the
  // three-card lucky-6 photo. Filled from the [media] photo_* keys (see core::PhotoKeys()).
  std::map<std::string, std::string> result_photo_ids;
};

struct BehaviourSettings {
  int video_wait_seconds = 120;         // betting opens anyway after this long without /videoisok
  int send_attempts = 50;               // bound on every repeated send
  int retry_pause_ms = 100;             // pause between repeated sends (retry_after wins on a 429)
  int poll_timeout_seconds = 25;        // long-poll time-out of getUpdates
  int poll_pause_ms = 1000;             // pause after a failed poll
  int feed_ping_seconds = 30;           // keep-alive "PING" on an open feed connection
  int feed_reconnect_max_seconds = 30;  // cap of the doubling pause between feed reconnects
  std::string picture_dir;  // where result pictures are written; default: WritableDirectory
  std::string title_image;  // default: DataDirectory + "rec/title.png"
  // 0: a start step of --run that fails (database, server, feed) ends the program; more:
  // the step is tried again after this many seconds, and the steps after it wait.
  int start_retry_seconds = 0;
  // How long the group's lease lasts without renewal (renewed every third of it). The
  // holder stops taking bets and sending once half of it has passed without a renewal,
  // and exits once all of it has; another instance may take it after that long.
  int lease_seconds = 30;
  // 1: an instance that finds the group's lease held waits for it (a standby) instead of
  // exiting; it starts its services and recovery once it takes the lease.
  int standby = 0;
  // How often the running bot reconciles the money (the audit, exported as metrics); 0: never.
  int audit_interval_seconds = 3600;
  // The group's time zone, an IANA name ("Asia/Shanghai"), for every time members and staff
  // read; "": the machine's zone.
  std::string time_zone;
  // 1: the picture of the shoe's roads follows each game's result table; 0: only on request.
  int road_picture = 1;
};

// The health and metrics listener: plain HTTP, for the operator's own monitoring, never
// the public webhook. Port 0 leaves it off.
struct HealthSettings {
  std::string listen_address = "127.0.0.1";
  int port = 0;
  // /healthz turns 503 when the feed has been reconnecting for longer than this.
  int feed_down_seconds = 60;
  // ... when requests to the Bot API fail and none was accepted for longer than this (a
  // getMe keeps a quiet bot's figure fresh; a 401 counts at once).
  int telegram_silent_seconds = 120;
  // ... for this long after a group message was given up, unless one got through since.
  int given_up_seconds = 300;
};

struct FeedSettings {
  std::string ca_file;  // optional CA bundle trusted for wss:// besides the system's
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

// The staff desk: an admin chat where the staff credit, debit, look up and report.
struct AdminSettings {
  // Chats whose words count (groups or private chats) and the staff who may speak there;
  // a message counts only from one of these users in one of these chats.
  std::vector<std::string> chat_ids;
  std::vector<std::string> user_ids;
  int max_amount = 1000000;  // the most one credit or debit may move, in whole units
  int tell_member = 1;       // 1: a credit or debit is announced to the member in the group
  // "HH:MM" in the group's time zone: the day before's report is posted to the admin chats
  // then; "" (the default): never.
  std::string daily_report_time;
};

struct Settings {
  TelegramSettings telegram;
  DatabaseSettings database;
  WebhookSettings webhook;
  MediaSettings media;
  BehaviourSettings behaviour;
  HealthSettings health;
  FeedSettings feed;
  OutboundSettings outbound;
  AdminSettings admin;
  TableLimits limits;       // [limits]: min_stake, banker_player_max, other_max
  std::string source_path;  // the file that was read ("" when none)
};

using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
EnvLookup ProcessEnvironment();

struct SettingsLoad {
  bool ok = false;
  Settings settings;
  std::vector<std::string> warnings;  // e.g. the file is readable by group or others
  std::string error;                  // why it failed; never contains a secret value
};

// Reads the file (a missing file is allowed: defaults and environment only), applies
// the environment overrides and checks every number against its range (a port is 1 to
// 65535, a pool size or time-out at least 1). Empty picture_dir and title_image and a
// relative bundle_dir are made full paths (WritableDirectory, DataDirectory).
SettingsLoad LoadSettings(const std::string& path, const EnvLookup& env);

// The secrets in these settings, for OperatorLog::AddSecret.
std::vector<std::string> SecretValues(const Settings& settings);

// Returns "" when every named key has a value, otherwise the first missing key as
// "section.key (TABLEBOT_SECTION_KEY)". Keys are written "telegram.token" and so on.
std::string FirstMissing(const Settings& settings, const std::vector<std::string>& keys);

// The directory of the running executable, ending in "/".
std::string ProgramDirectory();
// Where the program writes (result pictures, the certificate bundle), ending in "/": the
// service manager's state directory (STATE_DIRECTORY) when it set one; the installed
// state directory when the program runs from the installed program directory; otherwise
// the program's own directory (a build tree).
std::string WritableDirectory(const EnvLookup& env);
// Where the program's read-only files are (rec/title.png), ending in "/": the installed
// data directory when the program runs installed, otherwise its own directory.
std::string DataDirectory();

}  // namespace tablebot::base
