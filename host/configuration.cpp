#include "host/configuration.h"

#include "base/message_texts.h"
#include "base/text_tools.h"
#include "store/migrations.h"

namespace tablebot::host {

namespace {

// A settings value as a JSON string (the links come from the operator's settings file).
std::string JsonString(const std::string& value) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : value) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

std::string DefaultInlineKeyboardJson(const base::MediaSettings& media) {
  return "{\"inline_keyboard\":[[{\"text\": \"查询余额\", \"callback_data\": \"CXYE\"},"
         "{\"text\": \"路单\", \"callback_data\": \"LUDAN\"},"
         "{\"text\": \"最近投注\", \"callback_data\": \"ZJTZ\"},"
         "{\"text\": \"观看直播\", \"url\": " +
         JsonString(media.live_stream_url) +
         "}],"
         "[{\"text\": \"唯一上下分群\", \"url\": " +
         JsonString(media.deposit_group_url) + "}]]}";
}

void PrepareRuntimeState(RuntimeState& state, const Settings& settings) {
  state.window.Update([](core::BettingWindow& w) { w.closed = true; });
  state.skip_video_wait = true;
  state.config.Update([&](base::TableConfig& config) {
    config.inline_keyboard = base::UrlEncodeText(DefaultInlineKeyboardJson(settings.media));
    // Readable: SendReplyText encodes it; a loaded row puts the contact in.
    config.balance_refusal = base::texts::kBalanceRefusal;
  });
}

base::TableConfig ConfigFromRow(const std::optional<store::TableConfigRow>& row,
                                const base::TableConfig& previous) {
  base::TableConfig config = previous;
  if (row) {
    config.inline_keyboard = row->inline_keyboard;  // placed in URLs as stored
    // cishuxianzhi and fengpanjinyan are part of the row but nothing uses them.
    config.kefu1 = row->kefu1;
    config.kefu2 = row->kefu2;
    config.deposit_group = row->deposit_group;
    config.usdt = row->usdt;
    config.huiwang_account = row->huiwang_account;
    config.huiwang_holder = row->huiwang_holder;
    config.member_limit = row->member_limit;
    config.side_limit = row->side_limit;
    config.feed_url = row->feed_url;
    config.feed_token = row->feed_token;
    config.reply_keyboard = base::ApplySideEmoji(base::UrlEncodeText(row->reply_keyboard));
  }
  // Without a row read the reply keyboard keeps its value (empty on the first load).
  // Built from the template each time, so a second load cannot leave an old contact.
  config.balance_refusal = base::ReplaceAll(base::texts::kBalanceRefusal, "aaaaaa", config.kefu1);
  return config;
}

base::Status LoadConfiguration(store::Database& db, store::Catalogue& catalogue,
                               RuntimeState& state, const Settings& settings, OperatorLog& log,
                               bool* schema_behind) {
  // Connect has logged the one line naming the server when it made no connection.
  if (const base::Outcome<int> made = db.Connect(settings.database); !made) return made.error();
  // The schema is brought up to date before anything reads it; a failed step has logged
  // its number and the server's reason.
  if (!store::ApplyMigrations(db)) {
    const std::optional<int> version = store::StoredSchemaVersion(db);
    const int latest = store::LatestSchemaVersion();
    std::string why = "schema migration failed; the database stays disconnected";
    if (version && *version != latest) {
      if (schema_behind != nullptr) *schema_behind = true;
      why = "the schema is at version " + std::to_string(*version) + ", this program needs " +
            std::to_string(latest) +
            (*version < latest ? ": run tablebot --migrate as a database user who "
                                 "may change tables"
                               : ": install the newer program");
      log.AppendLog(base::LogLevel::kError, "database: " + why);
    }
    log.AppendLog(base::LogLevel::kError,
                  "database: schema migration failed; the database stays disconnected");
    db.ClosePool();
    return base::Fail(base::ErrorKind::kFailed, why);
  }

  const base::Outcome<store::TableConfigRow> read = catalogue.ReadTableConfig();
  if (!read) {
    log.AppendLog(base::LogLevel::kError,
                  "configuration: pz_info could not be read (" + read.error().reason +
                      "); the feed address and limits keep their earlier values; run db again "
                      "once the database answers");
  } else if (!read->present) {
    log.AppendLog(base::LogLevel::kWarn,
                  "configuration: pz_info has no row; loaded as empty (no feed address, no "
                  "limits): insert the table's row (see the guide)");
  } else if (!read->inline_keyboard.empty() && (!settings.media.live_stream_url.empty() ||
                                                !settings.media.deposit_group_url.empty())) {
    log.AppendLog(base::LogLevel::kWarn,
                  "configuration: pz_info's keyboard (anniuyangshi) replaces the built-in one, so "
                  "media.live_stream_url and media.deposit_group_url are not used: set the links "
                  "in one place (empty the settings, or the row's anniuyangshi)");
  }
  const std::optional<store::TableConfigRow> row = read;
  state.config.Set(ConfigFromRow(row, *state.config.Get()));
  return base::Ok();
}

}  // namespace tablebot::host
