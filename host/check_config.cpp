#include "host/check_config.h"

#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/operator_log.h"
#include "base/settings.h"
#include "core/result_photo_keys.h"
#include "feed/game_lifecycle.h"
#include "host/command_setup.h"
#include "host/commands.h"
#include "host/exit_status.h"
#include "host/feed_probe.h"
#include "platform/certificate_names.h"
#include "platform/https_server.h"
#include "platform/json.h"
#include "store/catalogue.h"
#include "store/database.h"
#include "store/migrations.h"
#include "telegram/bot_api.h"
#include "telegram/http_transport.h"
#include "telegram/update_record.h"
#include "telegram/webhook_command.h"

namespace tablebot::host {
namespace {

namespace fs = std::filesystem;

// Prints the check lines through a log that knows the secrets, so that no detail (a
// server's error text, an address) can print one.
class Report {
 public:
  explicit Report(const base::Settings* settings) {
    if (settings != nullptr) {
      for (std::string& secret : base::SecretValues(*settings)) out_.AddSecret(std::move(secret));
    }
    // The check lines stand alone: no time or level in front of "ok", "warn" or "FAIL".
    out_.AddSink([](const std::string& line) {
      std::fputs((base::WithoutStamp(line) + "\n").c_str(), stdout);
      std::fflush(stdout);
    });
  }

  void AddSecret(std::string secret) { out_.AddSecret(std::move(secret)); }
  void Ok(const std::string& what, const std::string& detail) { Line("ok  ", what, detail); }
  void Warn(const std::string& what, const std::string& detail) { Line("warn", what, detail); }
  // A failure of the settings (or of what they name): exit status 2 unless worse.
  void Fail(const std::string& what, const std::string& detail) {
    FailWith(kExitUsage, what, detail);
  }
  // A failure another try may not have (the database or a peer did not answer): status 1.
  void FailRuntime(const std::string& what, const std::string& detail) {
    FailWith(kExitRuntimeFailure, what, detail);
  }
  void FailSchema(const std::string& what, const std::string& detail) {
    FailWith(kExitSchema, what, detail);
  }
  void Skip(const std::string& what, const std::string& detail) { Line("skip", what, detail); }
  // 0 ready; else the status of the failure an operator must see to first: a settings
  // error before a schema before a peer that did not answer.
  int Finish() {
    out_.AppendLog(failures_ == 0 ? "check-config: ready"
                                  : "check-config: " + std::to_string(failures_) +
                                        (failures_ == 1 ? " problem" : " problems"));
    if (failures_ == 0) return kExitOk;
    if (settings_failed_) return kExitUsage;
    return schema_failed_ ? kExitSchema : kExitRuntimeFailure;
  }

 private:
  void Line(const char* tag, const std::string& what, const std::string& detail) {
    out_.AppendLog(std::string(tag) + " " + what + ": " + detail);
  }

  void FailWith(int status, const std::string& what, const std::string& detail) {
    ++failures_;
    settings_failed_ = settings_failed_ || status == kExitUsage;
    schema_failed_ = schema_failed_ || status == kExitSchema;
    Line("FAIL", what, detail);
  }

  base::OperatorLog out_;
  int failures_ = 0;
  bool settings_failed_ = false;
  bool schema_failed_ = false;
};

bool ReadableFile(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), R_OK) == 0;
}

void CheckReadable(Report& report, const std::string& what, const std::string& path) {
  if (path.empty()) return;
  if (ReadableFile(path)) {
    report.Ok(what, path);
  } else {
    report.Fail(what, path + " is not a readable file");
  }
}

bool PlainChatId(const std::string& id) {
  if (id.size() < 5 || id.rfind("-100", 0) != 0) return false;
  return id.find_first_not_of("0123456789", 4) == std::string::npos;
}

void CheckCommands(Report& report, const base::Settings& s, const std::vector<std::string>& run) {
  for (const std::string& word : run) {
    const std::optional<Command> command = CommandFromWord(word);
    if (!command) continue;
    const std::string missing = base::FirstMissing(s, InfoOf(*command).required_settings);
    if (missing.empty()) {
      report.Ok("settings for " + word, "present");
    } else {
      report.Fail("settings for " + word, "missing " + missing);
    }
  }
  if (!s.telegram.group_chat_id.empty() && !PlainChatId(s.telegram.group_chat_id)) {
    report.Warn("telegram.group_chat_id",
                s.telegram.group_chat_id + " is not a group's id (-100 and digits)");
  }
}

void CheckFiles(Report& report, const base::Settings& s) {
  const base::WebhookSettings& w = s.webhook;
  if (!w.cert_file.empty() || !w.key_file.empty()) {
    const platform::TlsIdentityCheck tls = platform::CheckTlsIdentity(w.cert_file, w.key_file);
    const std::string names = tls.problem.empty() && !w.host_name.empty()
                                  ? platform::CertificateNameProblem(w.cert_file, w.host_name)
                                  : "";
    if (!tls.problem.empty()) {
      report.Fail("webhook certificate", tls.problem);
    } else if (!names.empty()) {
      report.Fail("webhook certificate", names);
    } else {
      report.Ok("webhook certificate",
                w.cert_file + " with its key " + w.key_file + ", valid until " + tls.not_after);
    }
  }
  if (const std::string clash = WebhookPortClash(s); !clash.empty()) {
    report.Fail("webhook.port", clash);
  }
  CheckReadable(report, "webhook.certificate_upload", w.certificate_upload);
  CheckReadable(report, "telegram.ca_file", s.telegram.ca_file);
  CheckReadable(report, "feed.ca_file", s.feed.ca_file);
  CheckReadable(report, "behaviour.title_image", s.behaviour.title_image);
  if (!w.static_dir.empty()) {
    std::error_code ec;
    if (fs::is_directory(w.static_dir, ec)) {
      report.Ok("webhook.static_dir", w.static_dir);
    } else {
      report.Fail("webhook.static_dir", w.static_dir + " is not a directory");
    }
  }
  const std::string& pictures = s.behaviour.picture_dir;
  std::error_code ec;
  if (fs::is_directory(pictures, ec) && ::access(pictures.c_str(), W_OK | X_OK) == 0) {
    report.Ok("behaviour.picture_dir", pictures + " is writable");
  } else {
    report.Fail("behaviour.picture_dir", pictures + " is not a writable directory");
  }
  if (!w.bundle_file_name.empty()) {
    const std::string bundle = (fs::path(w.bundle_dir) / w.bundle_file_name).string();
    // Optional: a file handed to whoever asks for it by a GET of its name (a chain for
    // clients that want one). Telegram never asks.
    if (ReadableFile(bundle)) {
      report.Ok("certificate bundle", bundle + " (served on a GET of its name)");
    } else {
      report.Ok("certificate bundle",
                "none at " + bundle + " (optional; Telegram does not need it; see the guide)");
    }
  }
  if (!w.host_name.empty()) {
    if (const std::string problem = telegram::WebhookHostNameProblem(w); !problem.empty()) {
      report.Fail("webhook address", problem);
    } else {
      report.Ok("webhook address", telegram::WebhookAddress(w));
    }
  }
  if (w.tls == 0) {
    // Loaded settings are loopback with a public port; the front is what Telegram reaches.
    const int posted = w.public_port;
    report.Ok("webhook server", "plain HTTP on " + w.listen_address + " port " +
                                    std::to_string(w.port) + ", behind a TLS front on port " +
                                    std::to_string(posted) +
                                    (w.path.empty() ? "" : " path " + w.path));
    if (posted != 443 && posted != 80 && posted != 88 && posted != 8443) {
      report.Warn("webhook.public_port",
                  std::to_string(posted) + ": Telegram posts only to ports 443, 80, 88 and 8443");
    }
  } else if (w.port != 443 && w.port != 80 && w.port != 88 && w.port != 8443) {
    report.Warn("webhook.port", std::to_string(w.port) +
                                    ": Telegram posts only to ports 443, 80, 88 and 8443, so "
                                    "this needs a forwarder in front");
  }
}

// The configuration row when the database and its schema are usable.
std::optional<store::TableConfigRow> CheckDatabase(Report& report, const base::Settings& s) {
  base::OperatorLog log;
  for (std::string& secret : base::SecretValues(s)) log.AddSecret(std::move(secret));
  store::Database db(log);
  base::DatabaseSettings one = s.database;
  one.pool_size = 1;
  const std::string where =
      (one.socket.empty() ? one.host + ":" + std::to_string(one.port) : one.socket) + " as " +
      one.user + ", database " + one.name;
  if (db.ConnectPool(one) <= 0) {
    const std::vector<std::string> lines = log.Lines();
    report.FailRuntime("database", lines.empty() ? "no connection to " + where : lines.back());
    return std::nullopt;
  }
  report.Ok("database", "connected to " + where);

  std::optional<store::TableConfigRow> config;
  const std::optional<int> version = store::StoredSchemaVersion(db);
  const int latest = store::LatestSchemaVersion();
  if (!version) {
    report.FailSchema("database schema", "schema_version cannot be read: run tablebot --migrate");
  } else if (*version < latest) {
    report.FailSchema("database schema",
                      "at version " + std::to_string(*version) + ", this program needs " +
                          std::to_string(latest) +
                          ": run tablebot --migrate (the db command does it too when its database "
                          "user may change tables)");
  } else if (*version > latest) {
    report.FailSchema("database schema",
                      "at version " + std::to_string(*version) + ", newer than this program's " +
                          std::to_string(latest) + ": install the newer program");
  } else {
    report.Ok("database schema", "at version " + std::to_string(latest) + " (current)");
    store::Catalogue catalogue(db);
    const base::Outcome<store::TableConfigRow> row = catalogue.ReadTableConfig();
    if (row && row->present) config = *row;
    if (!row) {
      report.FailRuntime("configuration row", "pz_info cannot be read: " + row.error().reason);
    } else if (!row->present) {
      report.Warn("configuration row", "pz_info has no row: no feed address, no limits");
    } else if (row->feed_url.empty()) {
      report.Warn("configuration row", "pz_info has no feed address (wsUrl)");
    } else {
      report.Ok("configuration row", "feed " + row->feed_url);
    }
  }
  db.ClosePool();
  return config;
}

// How long the feed is given to open and answer with its Login.
constexpr std::chrono::seconds kFeedProbeWait{10};

void CheckFeed(Report& report, const base::Settings& s, const store::TableConfigRow& row,
               const std::vector<std::string>& run) {
  if (row.feed_url.empty() || std::find(run.begin(), run.end(), std::string("feed")) == run.end()) {
    return;
  }
  report.AddSecret(row.feed_token);
  const std::string address = FeedAddress(row.feed_url);
  const FeedProbeResult probe = ProbeFeed(row.feed_url, row.feed_token, s.feed.ca_file,
                                          std::chrono::milliseconds(kFeedProbeWait));
  if (probe.logged_in && probe.login_msg == feed::kLoginAccepted) {
    report.Ok("feed", address + " took the token (Login " + probe.login_msg + ")");
  } else if (probe.logged_in) {
    report.Fail("feed", address + " refused the token (Login " + probe.login_msg + ")");
  } else if (!probe.opened) {
    report.FailRuntime("feed", "no connection to " + address +
                                   " (address, network, or its certificate: feed.ca_file)");
  } else if (probe.closed) {
    report.Fail("feed", address +
                            " closed the connection without a Login (the token in "
                            "pz_info wsToken is not one it knows?)");
  } else {
    report.Warn("feed", "connected to " + address + ", but no Login answer within " +
                            std::to_string(kFeedProbeWait.count()) + " s");
  }
}

// With privacy mode on, a bot that is no administrator never receives typed bets.
void CheckPrivacy(Report& report, const base::Settings& s, telegram::BotApi& bot,
                  const Json::Value& me) {
  const Json::Value& reads = me["can_read_all_group_messages"];
  if (reads.isBool() && reads.asBool()) {
    report.Ok("privacy mode", "off: the bot reads the group's messages");
    return;
  }
  if (s.telegram.group_chat_id.empty()) {
    report.Warn("privacy mode",
                "on; telegram.group_chat_id is empty, so it is not known "
                "whether the bot is an administrator there");
    return;
  }
  const std::optional<Json::Value> standing =
      platform::ParseJson(bot.GetChatMember(std::to_string(me["id"].asInt64())));
  const Json::Value* status = standing ? telegram::JsonPath(*standing, "//result.status") : nullptr;
  const std::string role = status != nullptr ? telegram::JsonText(*status) : "";
  if (role == "administrator" || role == "creator") {
    report.Ok("privacy mode", "on, but the bot is an administrator of the group and reads it");
    return;
  }
  report.Fail("privacy mode",
              "on: typed bets such as 庄100 never reach the bot. In @BotFather send /setprivacy, "
              "choose the bot, select Disable, then remove the bot from the group and add it "
              "again (or make it an administrator of the group)");
}

void CheckBot(Report& report, const base::Settings& s) {
  if (s.telegram.token.empty()) {
    report.Fail("telegram token",
                "telegram.token (TABLEBOT_TELEGRAM_TOKEN) is empty: set the token @BotFather gave");
    return;
  }
  telegram::CurlTransport transport(s.telegram);
  telegram::BotApi bot(s.telegram, transport);
  const std::string answer = bot.GetMe();
  const std::optional<Json::Value> json = platform::ParseJson(answer);
  if (answer.empty() || !json || !json->isObject()) {
    report.FailRuntime("telegram token", "no answer from " + s.telegram.api_base_url +
                                             " to getMe (network, or telegram.api_base_url)");
    return;
  }
  const Json::Value& ok = (*json)["ok"];
  const Json::Value& result = (*json)["result"];
  if (!ok.isBool() || !ok.asBool() || !result.isObject()) {
    const Json::Value& why = (*json)["description"];
    report.Fail("telegram token",
                "getMe refused: " + (why.isString() ? why.asString() : std::string("no reason")));
    return;
  }
  const Json::Value& name = result["username"];
  const std::string username = name.isString() ? name.asString() : "";
  std::string expected = s.telegram.bot_username;
  if (!expected.empty() && expected.front() == '@') expected.erase(0, 1);
  if (!expected.empty() && expected != username) {
    report.Warn("telegram token", "getMe answers @" + username + ", but telegram.bot_username is " +
                                      s.telegram.bot_username);
  } else {
    report.Ok("telegram token", "getMe answers @" + username);
  }
  CheckPrivacy(report, s, bot, result);
}

void CheckMedia(Report& report, const base::Settings& s) {
  std::vector<std::string> empty;
  if (s.media.opening_video_id.empty()) empty.push_back("media.opening_video_id");
  if (s.media.last_call_video_id.empty()) empty.push_back("media.last_call_video_id");
  if (s.media.closing_video_id.empty()) empty.push_back("media.closing_video_id");
  for (const core::PhotoKey& key : core::PhotoKeys()) {
    if (!s.media.result_photo_ids.contains(key.pattern)) {
      empty.push_back(std::string("media.") + key.key);
    }
  }
  if (empty.empty()) {
    report.Ok("media ids", "every video and result photo id is set");
    return;
  }
  std::string list;
  for (const std::string& key : empty) list += (list.empty() ? "" : ", ") + key;
  report.Warn("media ids", std::to_string(empty.size()) + " empty (not sent): " + list);
}

}  // namespace

std::string WebhookPortClash(const base::Settings& s) {
  if (s.health.port <= 0 || s.health.port != s.webhook.port) return "";
  return "webhook.port " + std::to_string(s.webhook.port) +
         " is health.port as well: the health listener takes it first and the webhook server "
         "cannot listen; give health.port another number (e.g. 9100)";
}

int RunCheckConfig(const std::string& config_path, const std::vector<std::string>& run,
                   bool file_must_exist) {
  std::error_code ec;
  if (file_must_exist && !fs::exists(config_path, ec) && ec != std::errc::permission_denied) {
    Report report(nullptr);
    report.Fail("settings", "settings file " + config_path + " does not exist");
    return report.Finish();
  }
  base::SettingsLoad load = base::LoadSettings(config_path, base::ProcessEnvironment());
  if (!load.ok) {
    Report report(nullptr);
    report.Fail("settings", load.error);
    return report.Finish();
  }
  const base::Settings& s = load.settings;
  Report report(&s);
  report.Ok("settings", s.source_path.empty()
                            ? "no file " + config_path + "; defaults and environment only"
                            : s.source_path);
  for (const std::string& warning : load.warnings) {
    // Some warnings name their source themselves ("settings: unknown key ...").
    constexpr std::string_view kPrefix = "settings: ";
    report.Warn("settings",
                warning.starts_with(kPrefix) ? warning.substr(kPrefix.size()) : warning);
  }

  const std::vector<std::string> words =
      run.empty() ? std::vector<std::string>{"db", "feed", "server-start"} : run;
  CheckCommands(report, s, words);
  CheckFiles(report, s);
  const std::optional<store::TableConfigRow> row = CheckDatabase(report, s);
  if (row) {
    // The feed socket runs on Qt's event machinery, which needs an application object.
    int argc = 1;
    char name[] = "tablebot";
    char* argv[] = {name, nullptr};
    QCoreApplication qt(argc, argv);
    CheckFeed(report, s, *row, words);
  } else if (std::find(words.begin(), words.end(), std::string("feed")) != words.end()) {
    report.Skip("feed",
                "not checked: its address and token are in the database's pz_info row, "
                "which could not be read (see the lines above)");
  }
  CheckBot(report, s);
  CheckMedia(report, s);
  return report.Finish();
}

int RunMigrateCommand(const std::string& config_path) {
  const std::optional<base::Settings> settings = LoadCommandSettings(config_path);
  if (!settings) return kExitUsage;
  base::OperatorLog log;
  LogCommandTo(log, *settings, stdout);
  store::Database db(log);
  base::DatabaseSettings one = settings->database;
  one.pool_size = 1;
  if (db.ConnectPool(one) <= 0) return kExitRuntimeFailure;
  const bool done = store::ApplyMigrations(db);
  db.ClosePool();
  return done ? kExitOk : kExitRuntimeFailure;
}

}  // namespace tablebot::host
