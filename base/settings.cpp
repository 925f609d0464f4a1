#include "base/settings.h"

#include "base/group_clock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <utility>

#include "base/text_tools.h"
#include "base/toml_prelexer.h"
#include "base/webhook_placement.h"
#include "base/whole_file.h"
#include "core/result_photo_keys.h"

namespace tablebot::base {

namespace {

enum class Kind { kText, kInt, kList };

struct Key {
  const char* section;
  const char* name;
  Kind kind;
  std::function<void*(Settings&)> field;
  bool secret = false;
};

template <typename T>
std::function<void*(Settings&)> At(T Settings::*section, auto member) {
  return [section, member](Settings& s) -> void* { return &((s.*section).*member); };
}

const std::vector<Key>& Keys() {
  static const std::vector<Key> keys = [] {
    using S = Settings;
    std::vector<Key> k = {
        {"telegram", "token", Kind::kText, At(&S::telegram, &TelegramSettings::token), true},
        {"telegram", "group_chat_id", Kind::kText,
         At(&S::telegram, &TelegramSettings::group_chat_id)},
        {"telegram", "bot_username", Kind::kText,
         At(&S::telegram, &TelegramSettings::bot_username)},
        {"telegram", "api_base_url", Kind::kText,
         At(&S::telegram, &TelegramSettings::api_base_url)},
        {"telegram", "ca_file", Kind::kText, At(&S::telegram, &TelegramSettings::ca_file)},
        {"telegram", "connect_timeout_seconds", Kind::kInt,
         At(&S::telegram, &TelegramSettings::connect_timeout_seconds)},
        {"telegram", "request_timeout_seconds", Kind::kInt,
         At(&S::telegram, &TelegramSettings::request_timeout_seconds)},
        {"database", "host", Kind::kText, At(&S::database, &DatabaseSettings::host)},
        {"database", "port", Kind::kInt, At(&S::database, &DatabaseSettings::port)},
        {"database", "socket", Kind::kText, At(&S::database, &DatabaseSettings::socket)},
        {"database", "nodes", Kind::kList, At(&S::database, &DatabaseSettings::nodes)},
        {"database", "user", Kind::kText, At(&S::database, &DatabaseSettings::user)},
        {"database", "password", Kind::kText, At(&S::database, &DatabaseSettings::password), true},
        {"database", "name", Kind::kText, At(&S::database, &DatabaseSettings::name)},
        {"database", "pool_size", Kind::kInt, At(&S::database, &DatabaseSettings::pool_size)},
        {"database", "connect_timeout_seconds", Kind::kInt,
         At(&S::database, &DatabaseSettings::connect_timeout_seconds)},
        {"database", "acquire_timeout_ms", Kind::kInt,
         At(&S::database, &DatabaseSettings::acquire_timeout_ms)},
        {"database", "lock_wait_seconds", Kind::kInt,
         At(&S::database, &DatabaseSettings::lock_wait_seconds)},
        {"webhook", "host_name", Kind::kText, At(&S::webhook, &WebhookSettings::host_name)},
        {"webhook", "public_ip", Kind::kText, At(&S::webhook, &WebhookSettings::public_ip)},
        {"webhook", "listen_address", Kind::kText,
         At(&S::webhook, &WebhookSettings::listen_address)},
        {"webhook", "port", Kind::kInt, At(&S::webhook, &WebhookSettings::port)},
        {"webhook", "cert_file", Kind::kText, At(&S::webhook, &WebhookSettings::cert_file)},
        {"webhook", "key_file", Kind::kText, At(&S::webhook, &WebhookSettings::key_file)},
        {"webhook", "secret_token", Kind::kText, At(&S::webhook, &WebhookSettings::secret_token),
         true},
        {"webhook", "bundle_file_name", Kind::kText,
         At(&S::webhook, &WebhookSettings::bundle_file_name)},
        {"webhook", "bundle_dir", Kind::kText, At(&S::webhook, &WebhookSettings::bundle_dir)},
        {"webhook", "static_dir", Kind::kText, At(&S::webhook, &WebhookSettings::static_dir)},
        {"webhook", "certificate_upload", Kind::kText,
         At(&S::webhook, &WebhookSettings::certificate_upload)},
        {"webhook", "curl_program", Kind::kText, At(&S::webhook, &WebhookSettings::curl_program)},
        {"webhook", "public_port", Kind::kInt, At(&S::webhook, &WebhookSettings::public_port)},
        {"webhook", "path", Kind::kText, At(&S::webhook, &WebhookSettings::path)},
        {"webhook", "tls", Kind::kInt, At(&S::webhook, &WebhookSettings::tls)},
        {"webhook", "drop_pending_updates", Kind::kInt,
         At(&S::webhook, &WebhookSettings::drop_pending_updates)},
        {"webhook", "max_connections", Kind::kInt,
         At(&S::webhook, &WebhookSettings::max_connections)},
        {"webhook", "video_signal_key", Kind::kText,
         At(&S::webhook, &WebhookSettings::video_signal_key), true},
        {"webhook", "video_signal_allow", Kind::kList,
         At(&S::webhook, &WebhookSettings::video_signal_allow)},
        {"webhook", "worker_threads", Kind::kInt,
         At(&S::webhook, &WebhookSettings::worker_threads)},
        {"webhook", "allow_networks", Kind::kList,
         At(&S::webhook, &WebhookSettings::allow_networks)},
        {"webhook", "connections_per_address", Kind::kInt,
         At(&S::webhook, &WebhookSettings::connections_per_address)},
        {"webhook", "head_timeout_seconds", Kind::kInt,
         At(&S::webhook, &WebhookSettings::head_timeout_seconds)},
        {"webhook", "body_timeout_seconds", Kind::kInt,
         At(&S::webhook, &WebhookSettings::body_timeout_seconds)},
        {"webhook", "idle_timeout_seconds", Kind::kInt,
         At(&S::webhook, &WebhookSettings::idle_timeout_seconds)},
        {"webhook", "server_connections", Kind::kInt,
         At(&S::webhook, &WebhookSettings::server_connections)},
        {"media", "opening_video_id", Kind::kText, At(&S::media, &MediaSettings::opening_video_id)},
        {"media", "last_call_video_id", Kind::kText,
         At(&S::media, &MediaSettings::last_call_video_id)},
        {"media", "closing_video_id", Kind::kText, At(&S::media, &MediaSettings::closing_video_id)},
        {"media", "live_stream_url", Kind::kText, At(&S::media, &MediaSettings::live_stream_url)},
        {"media", "deposit_group_url", Kind::kText,
         At(&S::media, &MediaSettings::deposit_group_url)},
        {"behaviour", "audit_interval_seconds", Kind::kInt,
         At(&S::behaviour, &BehaviourSettings::audit_interval_seconds)},
        {"behaviour", "video_wait_seconds", Kind::kInt,
         At(&S::behaviour, &BehaviourSettings::video_wait_seconds)},
        {"behaviour", "send_attempts", Kind::kInt,
         At(&S::behaviour, &BehaviourSettings::send_attempts)},
        {"behaviour", "retry_pause_ms", Kind::kInt,
         At(&S::behaviour, &BehaviourSettings::retry_pause_ms)},
        {"behaviour", "poll_timeout_seconds", Kind::kInt,
         At(&S::behaviour, &BehaviourSettings::poll_timeout_seconds)},
        {"behaviour", "poll_pause_ms", Kind::kInt,
         At(&S::behaviour, &BehaviourSettings::poll_pause_ms)},
        {"behaviour", "feed_ping_seconds", Kind::kInt,
         At(&S::behaviour, &BehaviourSettings::feed_ping_seconds)},
        {"behaviour", "feed_reconnect_max_seconds", Kind::kInt,
         At(&S::behaviour, &BehaviourSettings::feed_reconnect_max_seconds)},
        {"behaviour", "picture_dir", Kind::kText,
         At(&S::behaviour, &BehaviourSettings::picture_dir)},
        {"behaviour", "title_image", Kind::kText,
         At(&S::behaviour, &BehaviourSettings::title_image)},
        {"health", "listen_address", Kind::kText, At(&S::health, &HealthSettings::listen_address)},
        {"health", "port", Kind::kInt, At(&S::health, &HealthSettings::port)},
        {"health", "feed_down_seconds", Kind::kInt,
         At(&S::health, &HealthSettings::feed_down_seconds)},
        {"health", "telegram_silent_seconds", Kind::kInt,
         At(&S::health, &HealthSettings::telegram_silent_seconds)},
        {"health", "given_up_seconds", Kind::kInt,
         At(&S::health, &HealthSettings::given_up_seconds)},
        {"behaviour", "start_retry_seconds", Kind::kInt,
         At(&S::behaviour, &BehaviourSettings::start_retry_seconds)},
        {"behaviour", "lease_seconds", Kind::kInt,
         At(&S::behaviour, &BehaviourSettings::lease_seconds)},
        {"behaviour", "standby", Kind::kInt, At(&S::behaviour, &BehaviourSettings::standby)},
        {"behaviour", "time_zone", Kind::kText, At(&S::behaviour, &BehaviourSettings::time_zone)},
        {"behaviour", "road_picture", Kind::kInt,
         At(&S::behaviour, &BehaviourSettings::road_picture)},
        {"feed", "ca_file", Kind::kText, At(&S::feed, &FeedSettings::ca_file)},
        {"outbound", "chat_per_minute", Kind::kInt,
         At(&S::outbound, &OutboundSettings::chat_per_minute)},
        {"outbound", "chat_burst", Kind::kInt, At(&S::outbound, &OutboundSettings::chat_burst)},
        {"outbound", "overall_per_second", Kind::kInt,
         At(&S::outbound, &OutboundSettings::overall_per_second)},
        {"outbound", "attempts", Kind::kInt, At(&S::outbound, &OutboundSettings::attempts)},
        {"outbound", "merge_horizon_seconds", Kind::kInt,
         At(&S::outbound, &OutboundSettings::merge_horizon_seconds)},
        {"outbound", "drain_seconds", Kind::kInt,
         At(&S::outbound, &OutboundSettings::drain_seconds)},
        {"admin", "chat_ids", Kind::kList, At(&S::admin, &AdminSettings::chat_ids)},
        {"admin", "user_ids", Kind::kList, At(&S::admin, &AdminSettings::user_ids)},
        {"admin", "max_amount", Kind::kInt, At(&S::admin, &AdminSettings::max_amount)},
        {"admin", "tell_member", Kind::kInt, At(&S::admin, &AdminSettings::tell_member)},
        {"admin", "daily_report_time", Kind::kText,
         At(&S::admin, &AdminSettings::daily_report_time)},
        {"limits", "min_stake", Kind::kInt, At(&S::limits, &TableLimits::min_stake)},
        {"limits", "banker_player_max", Kind::kInt,
         At(&S::limits, &TableLimits::banker_player_max)},
        {"limits", "other_max", Kind::kInt, At(&S::limits, &TableLimits::other_max)},
    };
    return k;
  }();
  return keys;
}

// The numbers a key may hold; a key not listed takes any 32-bit integer.
struct Range {
  const char* key;  // "section.name"
  int min;
  int max;
};
constexpr int kMost = INT32_MAX;
constexpr Range kRanges[] = {
    {"telegram.connect_timeout_seconds", 1, kMost},
    {"telegram.request_timeout_seconds", 1, kMost},
    {"database.port", 1, 65535},
    {"database.pool_size", 1, 1000},
    {"database.connect_timeout_seconds", 1, kMost},
    {"database.acquire_timeout_ms", 1, kMost},
    {"database.lock_wait_seconds", 1, 3600},
    {"webhook.port", 1, 65535},
    {"webhook.max_connections", 1, 100},  // what setWebhook accepts
    {"webhook.worker_threads", 1, 1000},
    {"behaviour.video_wait_seconds", 0, kMost},
    {"behaviour.send_attempts", 1, kMost},
    {"behaviour.retry_pause_ms", 0, kMost},
    {"behaviour.poll_timeout_seconds", 0, kMost},
    {"behaviour.poll_pause_ms", 0, kMost},
    {"behaviour.start_retry_seconds", 0, kMost},
    {"behaviour.lease_seconds", 3, 3600},
    {"behaviour.standby", 0, 1},
    {"behaviour.road_picture", 0, 1},
    {"behaviour.audit_interval_seconds", 0, kMost},  // 0: no periodic audit
    {"behaviour.feed_ping_seconds", 1, kMost},
    {"behaviour.feed_reconnect_max_seconds", 1, kMost},
    {"health.port", 0, 65535},  // 0: no listener
    {"health.feed_down_seconds", 1, kMost},
    {"health.telegram_silent_seconds", 1, kMost},
    {"health.given_up_seconds", 1, kMost},
    {"webhook.public_port", 0, 65535},  // 0: the listening port
    {"webhook.drop_pending_updates", 0, 1},
    {"webhook.tls", 0, 1},
    {"webhook.connections_per_address", 1, 100000},
    {"webhook.head_timeout_seconds", 1, kMost},
    {"webhook.body_timeout_seconds", 1, kMost},
    {"webhook.idle_timeout_seconds", 1, kMost},
    {"webhook.server_connections", 16, 100000},
    {"outbound.chat_per_minute", 1, kMost},
    {"outbound.chat_burst", 1, kMost},
    {"outbound.overall_per_second", 1, kMost},
    {"outbound.attempts", 1, kMost},
    {"outbound.merge_horizon_seconds", 0, kMost},  // 0: merged once more wait than go now
    {"outbound.drain_seconds", 0, kMost},          // 0: shutdown only logs what is left
    {"admin.max_amount", 1, 1000000000},
    {"admin.tell_member", 0, 1},
    {"limits.min_stake", 1, kMost},
    {"limits.banker_player_max", 1, kMost},
    {"limits.other_max", 1, kMost},
};

std::string EnvName(const char* section, const char* key) {
  std::string name = std::string("TABLEBOT_") + section + "_" + key;
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return name;
}

// Sets one value from its text form; false when an integer does not parse.
bool Assign(const Key& key, Settings& s, const std::string& text) {
  void* field = key.field(s);
  switch (key.kind) {
    case Kind::kText:
      *static_cast<std::string*>(field) = text;
      return true;
    case Kind::kInt: {
      char* end = nullptr;
      errno = 0;
      long v = std::strtol(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' || errno != 0 || v < INT32_MIN || v > INT32_MAX)
        return false;
      *static_cast<int*>(field) = static_cast<int>(v);
      return true;
    }
    case Kind::kList:
      *static_cast<std::vector<std::string>*>(field) = SplitCommaList(text);
      return true;
  }
  return false;
}

std::string Describe(const char* section, const char* key) {
  return std::string(section) + "." + key + " (" + EnvName(section, key) + ")";
}

const char* ExpectedType(Kind kind) {
  switch (kind) {
    case Kind::kInt:
      return "a whole number";
    case Kind::kList:
      return "a list of strings";
    case Kind::kText:
      break;
  }
  return "a string";
}

// A secret setting may come from its own file instead of the settings file: the setting
// "<key>_file" names it, or systemd's LoadCredential= puts it in CREDENTIALS_DIRECTORY
// under the name "<section>_<key>". The file holds the value alone; the one line break an
// editor leaves at its end is not part of it. Exactly one source may give a secret, so
// that a stale value in one place can never silently win over the other.
// "" when done; otherwise why not (never the secret's text).
std::string ReadSecretFiles(const toml::table& file, const EnvLookup& env, Settings& s,
                            std::vector<std::string>& warnings) {
  for (const Key& key : Keys()) {
    if (!key.secret) continue;
    const std::string file_key = std::string(key.name) + "_file";
    std::string from_file;
    std::string file_setting;
    if (auto v = env(EnvName(key.section, file_key.c_str()))) {
      from_file = *v;
    } else if (auto v = file[key.section][file_key].value<std::string>()) {
      from_file = *v;
    } else if (file[key.section][file_key].node() != nullptr) {
      return "setting " + Describe(key.section, file_key.c_str()) +
             " has a value of the wrong type (a string is expected)";
    }
    if (!from_file.empty()) file_setting = Describe(key.section, file_key.c_str());
    const std::string credential = std::string(key.section) + "_" + key.name;
    if (auto dir = env("CREDENTIALS_DIRECTORY"); dir && !dir->empty()) {
      const std::string path = *dir + "/" + credential;
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0) {
        if (!file_setting.empty()) {
          return "setting " + file_setting + " and the credential " + credential + " both give " +
                 key.section + "." + key.name + "; keep one";
        }
        from_file = path;
        file_setting = "the credential " + credential + " (CREDENTIALS_DIRECTORY)";
      }
    }
    if (from_file.empty()) continue;
    auto* value = static_cast<std::string*>(key.field(s));
    if (!value->empty()) {
      return "setting " + Describe(key.section, key.name) + " is given inline and by " +
             file_setting + "; keep one";
    }
    FileText read = ReadFileText(from_file);
    if (!read.text) {
      return file_setting + ": cannot read " + from_file + ": " + read.why;
    }
    std::string text = std::move(*read.text);
    if (text.ends_with('\n')) text.pop_back();
    if (text.ends_with('\r')) text.pop_back();
    if (text.empty()) return file_setting + ": " + from_file + " is empty";
    if (text.find('\n') != std::string::npos) {
      return file_setting + ": " + from_file + " holds more than one line";
    }
    if (read.shared && file_setting.rfind("the credential", 0) != 0) {
      warnings.push_back("secret file " + from_file + " (" + key.section + "." + key.name +
                         ") is readable by group or others (chmod 600)");
    }
    *value = std::move(text);
  }
  return "";
}

// node.value<int64_t>(), except that a float beyond int64 gives nothing: toml++ 3.3.0
// converts a whole float to int64 without a range check, undefined behaviour for 1e300.
std::optional<int64_t> IntegerValue(const toml::node& node) {
  if (const toml::value<double>* real = node.as_floating_point()) {
    constexpr double kTwoTo63 = 9223372036854775808.0;
    if (!(real->get() >= -kTwoTo63 && real->get() < kTwoTo63)) return std::nullopt;
  }
  return node.value<int64_t>();
}

std::string WithSlash(std::string dir) {
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

// Whether the running program is the one `cmake --install` put in its program directory.
bool RunsInstalled() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return false;
  const auto installed = std::filesystem::weakly_canonical(TABLEBOT_INSTALL_BINDIR, ec);
  return !ec && exe.parent_path() == installed;
}

}  // namespace

EnvLookup ProcessEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

namespace {

// A maximum below the minimum would refuse every stake on its sides.
std::string CheckLimitOrder(const TableLimits& limits) {
  for (const char* key : {"banker_player_max", "other_max"}) {
    const int max =
        std::string_view(key) == "other_max" ? limits.other_max : limits.banker_player_max;
    if (max >= limits.min_stake) continue;
    return "setting " + Describe("limits", key) + " is " + std::to_string(max) +
           "; it must be at least limits.min_stake (" + std::to_string(limits.min_stake) + ")";
  }
  return "";
}

}  // namespace

SettingsLoad LoadSettings(const std::string& path, const EnvLookup& env) {
  SettingsLoad out;
  Settings& s = out.settings;
  toml::table file;
  // Only a file that is not there is taken as absent; one that cannot be looked at is read
  // below, and that says why it fails.
  std::error_code ec;
  const bool there = !path.empty() && std::filesystem::exists(path, ec);
  if (there || (ec && ec != std::errc::no_such_file_or_directory)) {
    FileText read = ReadFileText(path);
    if (!read.text) {
      out.error = "settings file " + path + " cannot be read: " + read.why;
      return out;
    }
    const std::string text = std::move(*read.text);
    const AsciiToml ascii = ToAsciiToml(text);
    if (ascii.refused_line != 0) {
      out.error = "settings file " + path + " does not parse: a non-ASCII character outside " +
                  "a string or comment, or text that is not UTF-8, at line " +
                  std::to_string(ascii.refused_line);
      return out;
    }
    try {
      file = toml::parse(ascii.text, path);
    } catch (const toml::parse_error& e) {
      std::ostringstream why;
      why << "settings file " << path << " does not parse: " << e.description() << " at line "
          << e.source().begin.line;
      out.error = why.str();
      return out;
    }
    s.source_path = path;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
      out.warnings.push_back("settings file " + path +
                             " is readable by group or others; it holds secrets (chmod 600)");
    }
  }

  auto apply = [&](const char* section, const char* name, auto&& assign_text) -> bool {
    // The environment wins over the file.
    if (auto v = env(EnvName(section, name))) return assign_text(*v);
    const toml::node* node = file[section][name].node();
    if (node == nullptr) return true;
    if (auto str = node->value<std::string>()) return assign_text(*str);
    if (auto num = IntegerValue(*node)) return assign_text(std::to_string(*num));
    if (auto arr = node->as_array()) {
      std::string joined;
      for (const auto& el : *arr) {
        if (auto str = el.value<std::string>()) joined += (joined.empty() ? "" : ",") + *str;
      }
      return assign_text(joined);
    }
    return false;
  };

  // A misspelt key would otherwise be ignored without a word.
  for (const auto& [section_name, section_node] : file) {
    const toml::table* section = section_node.as_table();
    if (section == nullptr) {
      out.warnings.push_back("settings: [" + std::string(section_name.str()) +
                             "] is not a section");
      continue;
    }
    for (const auto& [key_name, unused] : *section) {
      bool known = false;
      for (const Key& key : Keys()) {
        known = known || (section_name.str() == key.section && key_name.str() == key.name);
      }
      for (const core::PhotoKey& pk : core::PhotoKeys()) {
        known = known || (section_name.str() == "media" && key_name.str() == pk.key);
      }
      for (const Key& key : Keys()) {
        known = known || (key.secret && section_name.str() == key.section &&
                          key_name.str() == std::string(key.name) + "_file");
      }
      if (!known) {
        out.warnings.push_back("settings: unknown key " + std::string(section_name.str()) + "." +
                               std::string(key_name.str()) + " ignored");
      }
    }
  }

  for (const Key& key : Keys()) {
    if (!apply(key.section, key.name,
               [&](const std::string& text) { return Assign(key, s, text); })) {
      out.error = "setting " + Describe(key.section, key.name) +
                  " has a value of the wrong type (" + ExpectedType(key.kind) + " is expected)";
      return out;
    }
  }
  if (std::string why = ReadSecretFiles(file, env, s, out.warnings); !why.empty()) {
    out.error = std::move(why);
    return out;
  }
  for (const core::PhotoKey& pk : core::PhotoKeys()) {
    apply("media", pk.key, [&](const std::string& text) {
      if (!text.empty()) s.media.result_photo_ids[pk.pattern] = text;
      return true;
    });
  }
  for (const Key& key : Keys()) {
    if (key.kind != Kind::kInt) continue;
    const std::string name = std::string(key.section) + "." + key.name;
    for (const Range& range : kRanges) {
      if (name != range.key) continue;
      const int value = *static_cast<int*>(key.field(s));
      if (value >= range.min && value <= range.max) break;
      out.error =
          "setting " + Describe(key.section, key.name) + " is " + std::to_string(value) +
          "; it must be " +
          (range.max == kMost ? "at least " + std::to_string(range.min)
                              : std::to_string(range.min) + " to " + std::to_string(range.max));
      return out;
    }
  }
  std::string why = CheckLimitOrder(s.limits);
  if (why.empty()) why = WebhookPlacementProblem(s.webhook);
  if (!why.empty()) {
    out.error = std::move(why);
    return out;
  }
  if (const auto zone = GroupClock::ForZone(s.behaviour.time_zone); !zone) {
    out.error = "setting " + Describe("behaviour", "time_zone") + ": " + zone.error().reason;
    return out;
  }
  if (s.webhook.bundle_file_name.empty() && !s.webhook.host_name.empty()) {
    s.webhook.bundle_file_name = s.webhook.host_name + "_bundle.pem";
  }
  // Installed, the program's own directory is not writable; the defaults follow where
  // the program runs from.
  const std::string writable = WritableDirectory(env);
  if (s.behaviour.picture_dir.empty()) s.behaviour.picture_dir = writable;
  if (s.behaviour.title_image.empty()) s.behaviour.title_image = DataDirectory() + "rec/title.png";
  if (s.webhook.bundle_dir.empty() || s.webhook.bundle_dir.front() != '/') {
    s.webhook.bundle_dir = writable + s.webhook.bundle_dir;
  }
  out.ok = true;
  return out;
}

std::vector<std::string> SecretValues(const Settings& settings) {
  std::vector<std::string> out;
  for (const Key& key : Keys()) {
    if (!key.secret) continue;
    Settings copy = settings;
    const auto* text = static_cast<const std::string*>(key.field(copy));
    if (!text->empty()) out.push_back(*text);
  }
  return out;
}

std::string FirstMissing(const Settings& settings, const std::vector<std::string>& keys) {
  Settings copy = settings;
  for (const std::string& wanted : keys) {
    // Behind a TLS front the webhook server holds no certificate of its own.
    const bool certificate = wanted == "webhook.cert_file" || wanted == "webhook.key_file";
    if (certificate && settings.webhook.tls == 0) continue;
    for (const Key& key : Keys()) {
      if (wanted != std::string(key.section) + "." + key.name) continue;
      void* field = key.field(copy);
      bool empty = key.kind == Kind::kText ? static_cast<std::string*>(field)->empty()
                   : key.kind == Kind::kInt
                       ? *static_cast<int*>(field) == 0
                       : static_cast<std::vector<std::string>*>(field)->empty();
      if (empty) return Describe(key.section, key.name);
    }
  }
  return "";
}

std::string ProgramDirectory() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "./";
  return WithSlash(exe.parent_path().string());
}

std::string WritableDirectory(const EnvLookup& env) {
  // systemd's StateDirectory= may name several, separated by ':'; the first is ours.
  if (auto state = env("STATE_DIRECTORY"); state && !state->empty()) {
    return WithSlash(state->substr(0, state->find(':')));
  }
  return RunsInstalled() ? WithSlash(TABLEBOT_INSTALL_STATEDIR) : ProgramDirectory();
}

std::string DataDirectory() {
  return RunsInstalled() ? WithSlash(TABLEBOT_INSTALL_DATADIR) : ProgramDirectory();
}

}  // namespace tablebot::base
