# The bot's settings file for a demo run, shared by scripts/demo.sh and
# scripts/cluster-demo.sh: loopback only, throwaway secrets, mode 600.
#
# write_demo_settings FILE reads the caller's variables: bot_token, chat_id, api_port, run
# (the certificates are under $run/certs), db_user, db_password, webhook_secret, video_key,
# lease_seconds; and, where the run needs them, settings_database (the [database] section's
# address lines: a socket, or a node list), settings_webhook_port, settings_video_wait
# (default 3), settings_chat_per_minute (default 80), settings_picture_dir and
# settings_media_extra (more [media] lines), admin_chat_id and staff_id (the staff desk's
# admin chat and its one staff member; no [admin] section without them).

# A TOML basic string.
toml() { local s=${1//\\/\\\\}; s=${s//\"/\\\"}; printf '"%s"' "$s"; }

write_demo_settings() {
  local file=$1
  (umask 077
   {
     echo "# Written by scripts/$(basename "$0") for one demo run: loopback only, throwaway secrets."
     echo "[telegram]"
     echo "token = $(toml "$bot_token")"
     echo "group_chat_id = $(toml "$chat_id")"
     echo "bot_username = \"tablebot_demo_bot\""
     echo "api_base_url = $(toml "https://127.0.0.1:$api_port")"
     echo "ca_file = $(toml "$run/certs/ca.pem")"
     echo "connect_timeout_seconds = 5"
     echo "request_timeout_seconds = 20"
     echo
     echo "[database]"
     printf '%s\n' "${settings_database:?}"
     echo "user = $(toml "$db_user")"
     echo "password = $(toml "$db_password")"
     echo "name = \"dov\""
     echo "pool_size = 8"
     echo
     echo "[webhook]"
     echo "listen_address = \"127.0.0.1\""
     [ -z "${settings_webhook_port:-}" ] || echo "port = $settings_webhook_port"
     echo "cert_file = $(toml "$run/certs/server.pem")"
     echo "key_file = $(toml "$run/certs/server.key")"
     echo "secret_token = $(toml "$webhook_secret")"
     echo "video_signal_key = $(toml "$video_key")"
     echo "video_signal_allow = []"
     echo "worker_threads = 4"
     echo
     echo "[media]"
     echo "opening_video_id = \"demo-video-betting-open\""
     echo "last_call_video_id = \"demo-video-last-call\""
     echo "closing_video_id = \"demo-video-closed\""
     [ -z "${settings_media_extra:-}" ] || printf '%s\n' "$settings_media_extra"
     echo
     echo "[behaviour]"
     echo "video_wait_seconds = ${settings_video_wait:-3}"
     echo "send_attempts = 20"
     echo "retry_pause_ms = 200"
     [ -z "${settings_picture_dir:-}" ] || echo "picture_dir = $(toml "$settings_picture_dir")"
     echo "lease_seconds = $lease_seconds"
     if [ -n "${admin_chat_id:-}" ] && [ -n "${staff_id:-}" ]; then
       echo
       echo "[admin]"
       echo "chat_ids = [$(toml "$admin_chat_id")]"
       echo "user_ids = [$(toml "$staff_id")]"
       echo "tell_member = 1"
     fi
     echo
     echo "[outbound]"
     echo "chat_per_minute = ${settings_chat_per_minute:-80}"
   } >"$file")
  chmod 600 "$file"
}
