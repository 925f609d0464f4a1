#!/usr/bin/env bash
# The demo: tablebot playing live baccarat for a simulated group, all on this machine.
#
#   bash scripts/demo.sh [--games N] [--fast | --realistic] [--keep] [options]
#
# Installs what is missing (scripts/install-deps.sh), builds into build/, then starts,
# everything on loopback and under .run/:
#   - a project-local MariaDB (.run/db) with database `dov`: the schema, the example
#     configuration row pointing at the local table, and six members with balances;
#   - a throwaway CA and a localhost certificate (.run/certs);
#   - tablebot_botapi: a local Telegram Bot API over HTTPS that keeps the group's
#     transcript and shows it as a web page;
#   - table_simulator: a live baccarat table (WebSocket feed) that signals its video to
#     the bot's /videoisok before each game;
#   - tablebot itself, headless (`--run db,feed,server-start`, log in .run/tablebot.log);
#   - member_simulator: six members posting bets and chat to the bot's webhook;
#   - a staff member (客服小李) in the admin chat: once betting has closed in game 2, a
#     credit of 50000 (上分) to the fifth member and a debit larger than the balance (下分),
#     which the bot must refuse (not with --faults or --schedule).
# When the table has played N games and the bot has uploaded the last result table
# picture, everything is stopped and the money is checked: for every member,
# start − stakes + payouts + staff credits − staff debits = final balance, and what the
# bot told the group agrees with the database. Exit status 0 only when every component
# ran and the check holds.
#
# Options:
#   --games N          games to play (default 3; with --keep the default is 0: until Ctrl-C)
#   --fast             short betting windows and quick dealing (default)
#   --realistic        about a minute per game
#   --keep             keep everything running (and playing) until Ctrl-C, so the
#                      transcript page can be watched live; then stop and check
#   --no-build         use the programs already built (with --build-dir); no installing
#   --build-dir DIR    where the programs are built (default build)
#   --run-dir DIR      where the demo keeps its database, logs and settings (default .run)
#   --dump-dom FILE    before stopping, load the transcript page in headless Chromium and
#                      write its DOM to FILE (skipped with a message without chromium)
#   --flood-every N    the Bot API answers every Nth sendMessage with 429 Too Many Requests
#   --seed N           shuffle seed of the table and the members (default 1)
#   --faults           things going wrong during play (at least 4 games; default 5): the
#                      table drops its connections halfway through game 2's betting (the
#                      bot closes that game's betting and reconnects by itself), calls game
#                      3 off (its stakes are refunded), and tablebot is killed (SIGKILL)
#                      once bets are booked in game 4 and started again at once; a game it
#                      missed is settled afterwards with `tablebot --repair settle`. In
#                      game 5 tablebot is frozen (SIGSTOP) past its lease, a second
#                      tablebot takes the lease over, and the first, resumed (SIGCONT),
#                      must stop at once with the lease-lost status 4 while the second
#                      serves on. The money check and the audit must hold all the same.
#   --cluster          the cluster rehearsal instead: three Galera nodes, HAProxy in front
#                      of a serving tablebot and a standby, a database node and the serving
#                      bot killed during play (scripts/cluster-demo.sh; --help there)
#   --schedule FILE    faults at chosen moments instead (scripts/faults.sh writes the file:
#                      one "GAME PHASE KIND [ARGS]" a line, see scripts/lib/inject.sh);
#                      afterwards every invariant is checked (scripts/lib/checks.sh) and
#                      the last line is "fault check: holds" or names what failed; on a
#                      failure the databases are dumped into the run directory (dump.sql)
set -euo pipefail

for arg in "$@"; do
  if [ "$arg" = --cluster ]; then exec bash "$(dirname "$0")/cluster-demo.sh" "$@"; fi
done

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# shellcheck source=lib/checks.sh
source scripts/lib/checks.sh
# shellcheck source=lib/inject.sh
source scripts/lib/inject.sh
# shellcheck source=lib/demo_settings.sh
source scripts/lib/demo_settings.sh
check_db=demo_check
bot_db=dov

games=""
pace=fast
keep=0
build=1
build_dir=build
run_dir=.run
dump_dom=""
flood_every=0
seed=1
faults=0
schedule=""

say() { echo "demo: $*"; }
fail() { echo "demo: FAILED: $*" >&2; exit 1; }
usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; }

while [ $# -gt 0 ]; do
  case "$1" in
    --games) games=${2:?--games needs a number}; shift ;;
    --games=*) games=${1#*=} ;;
    --fast) pace=fast ;;
    --realistic) pace=realistic ;;
    --keep) keep=1 ;;
    --no-build) build=0 ;;
    --build-dir) build_dir=${2:?--build-dir needs a directory}; shift ;;
    --build-dir=*) build_dir=${1#*=} ;;
    --run-dir) run_dir=${2:?--run-dir needs a directory}; shift ;;
    --run-dir=*) run_dir=${1#*=} ;;
    --dump-dom) dump_dom=${2:?--dump-dom needs a file}; shift ;;
    --dump-dom=*) dump_dom=${1#*=} ;;
    --flood-every) flood_every=${2:?--flood-every needs a number}; shift ;;
    --flood-every=*) flood_every=${1#*=} ;;
    --seed) seed=${2:?--seed needs a number}; shift ;;
    --seed=*) seed=${1#*=} ;;
    --faults) faults=1 ;;
    --schedule) schedule=${2:?--schedule needs a file}; shift ;;
    --schedule=*) schedule=${1#*=} ;;
    -h|--help) usage; exit 0 ;;
    *) echo "demo: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
if [ -z "$games" ]; then
  if [ $keep -eq 1 ]; then games=0; elif [ $faults -eq 1 ]; then games=5; else games=3; fi
fi
for value in "$games" "$flood_every" "$seed"; do
  [[ "$value" =~ ^[0-9]+$ ]] || { echo "demo: not a number: $value" >&2; exit 2; }
done
[ "$games" -gt 0 ] || [ $keep -eq 1 ] || { echo "demo: --games must be at least 1" >&2; exit 2; }
if [ -n "$schedule" ]; then
  [ -f "$schedule" ] || { echo "demo: no schedule file $schedule" >&2; exit 2; }
  schedule=$(cd "$(dirname "$schedule")" && pwd)/$(basename "$schedule")
  if [ $faults -eq 1 ] || [ $keep -eq 1 ]; then
    echo "demo: --schedule goes with neither --faults nor --keep" >&2; exit 2
  fi
fi
if [ $faults -eq 1 ] && { [ $keep -eq 1 ] || [ "$games" -lt 4 ]; }; then
  echo "demo: --faults needs --games 4 or more (and no --keep)" >&2; exit 2
fi

# ---------------------------------------------------------------- install and build
if [ $build -eq 1 ]; then
  bash scripts/install-deps.sh
  say "building into $build_dir/"
  cmake -S . -B "$build_dir" >/dev/null
  cmake --build "$build_dir" -j"$(nproc)" \
    --target tablebot table_simulator member_simulator tablebot_botapi
fi
build_dir=$(cd "$build_dir" 2>/dev/null && pwd) || fail "no build directory $build_dir"
bot_bin=$build_dir/host/tablebot
table_bin=$build_dir/tools/table_simulator
members_bin=$build_dir/tools/member_simulator
botapi_bin=$build_dir/tools/tablebot_botapi
for program in "$bot_bin" "$table_bin" "$members_bin" "$botapi_bin"; do
  [ -x "$program" ] || fail "$program is not built (run without --no-build, or build it)"
done
[ -f "$build_dir/host/rec/title.png" ] || say "note: no title image in $build_dir/host/rec; pictures will have no title"
for tool in openssl curl od; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done
client=$(command -v mariadb || command -v mysql || true)
[ -n "$client" ] || fail "the mariadb client is missing (scripts/install-deps.sh installs it)"

# ---------------------------------------------------------------- the run directory
mkdir -p "$run_dir"
run=$(cd "$run_dir" && pwd)
chmod 700 "$run"
# A demo killed outright may have left its components running: stop them by the ids it
# recorded (only while an id still names the same program), and its database server.
for f in "$run"/pids/*; do
  [ -f "$f" ] || continue
  read -r pid program <"$f" || true
  if [ -n "${pid:-}" ] && [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "${program:-}" ]; then
    say "stopping $(basename "$program") (pid $pid) left by an earlier demo"
    kill -TERM "$pid" 2>/dev/null || true
  fi
done
if [ -s "$run/db/mysqld.pid" ]; then bash scripts/test-db.sh stop "$run/db" >/dev/null 2>&1 || true; fi
rm -rf "$run/secrets" "$run/certs" "$run/pictures" "$run/transcript" "$run/pids" "$run"/*.log \
  "$run"/*.port "$run"/*.tsv "$run"/*.txt "$run"/*.ctl "$run"/*.taken "$run/dump.sql" "$run/tablebot.toml"
mkdir -p "$run/secrets" "$run/pictures" "$run/pids"
chmod 700 "$run/secrets"

# ---------------------------------------------------------------- processes and cleanup
botapi_pid=""
table_pid=""
bot_pid=""
frozen_pid=""
members_pid=""
db_started=0
watching=0
interrupted=0

# stop_pid PID NAME: SIGTERM, bounded wait, then SIGKILL. Sets stop_status to the exit
# status (or 137 when it had to be killed) and stop_ms to the milliseconds it took.
stop_status=0
stop_ms=0
stop_pid() {
  local pid=$1 name=$2 i started_ms
  stop_status=0
  stop_ms=0
  [ -n "$pid" ] || return 0
  started_ms=$(date +%s%3N)
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for i in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
      say "$name did not stop in 10 s; killing it"
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  wait "$pid" 2>/dev/null || stop_status=$?
  stop_ms=$(( $(date +%s%3N) - started_ms ))
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  stop_pid "$members_pid" member_simulator
  stop_pid "$table_pid" table_simulator
  # A frozen instance left by a failure in the middle of a takeover.
  if [ -n "$frozen_pid" ]; then kill -KILL "$frozen_pid" 2>/dev/null || true; kill -CONT "$frozen_pid" 2>/dev/null || true; fi
  stop_pid "$bot_pid" tablebot
  stop_pid "$botapi_pid" tablebot_botapi
  for pid in "${inject_bg_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  # A failed fault run keeps the databases as they were, beside its logs.
  if [ -n "$schedule" ] && [ "$status" -ne 0 ] && [ $db_started -eq 1 ]; then
    [ -s "$run/db/mysqld.pid" ] || bash scripts/test-db.sh up "$run/db" >>"$run/db.log" 2>&1 || true
    "$(command -v mariadb-dump || command -v mysqldump)" --defaults-file="$run/secrets/client.cnf" \
      --databases dov demo_check >"$run/dump.sql" 2>>"$run/db.log" && say "databases dumped: $run/dump.sql"
  fi
  if [ $db_started -eq 1 ]; then
    bash scripts/test-db.sh stop "$run/db" >>"$run/db.log" 2>&1 || say "the database did not stop cleanly (see $run/db.log)"
  fi
  exit "$status"
}
on_signal() {
  if [ $watching -eq 1 ]; then
    interrupted=1  # --keep: leave the watch loop, then stop in order and check
  else
    say "interrupted"
    exit 130
  fi
}
trap cleanup EXIT
trap on_signal INT TERM

# The last lines of a component's log, for a failure message.
show_log() {
  [ -f "$1" ] || return 0
  echo "---- last lines of $1 ----" >&2
  tail -n 25 "$1" >&2
  echo "----" >&2
}

# wait_until SECONDS WHAT CONDITION [PID LOG NAME]...: polls CONDITION (a command) every
# 0.2 s; fails naming WHAT on time-out, or naming a component that ended meanwhile.
wait_until() {
  local limit=$1 what=$2 condition=$3 deadline
  shift 3
  deadline=$(( $(date +%s) + limit ))
  while ! $condition; do
    local args=("$@")
    while [ ${#args[@]} -ge 3 ]; do
      if ! kill -0 "${args[0]}" 2>/dev/null; then
        show_log "${args[1]}"
        fail "${args[2]} ended while waiting for $what (log: ${args[1]})"
      fi
      args=("${args[@]:3}")
    done
    if [ "$(date +%s)" -ge "$deadline" ]; then
      fail "timed out after ${limit} s waiting for $what"
    fi
    sleep 0.2
  done
}

# shellcheck source=lib/free_port.sh
source scripts/lib/free_port.sh

# Records a started component (id and program), for the next demo to clean up after a
# hard kill.
record_pid() { echo "$2 $(readlink -f "$3")" >"$run/pids/$1"; }

random_hex() { od -An -N"$1" -tx1 /dev/urandom | tr -d ' \n'; }

# A TOML basic string.

# Writes a secret to a file only the owner can read; never to the terminal.
secret_file() { (umask 077; printf '%s' "$2" >"$run/secrets/$1"); echo "$run/secrets/$1"; }

# ---------------------------------------------------------------- pace
if [ "$pace" = fast ]; then
  betting_seconds=8; pace_ms=250; pause_ms=2500; bets_per_game=6; dealer_every=2
  video_wait=3; game_budget=45
  # Games about four times faster than a live table: Telegram's per-group budget (20 a
  # minute) is scaled alike, in the stand-in and in the bot, or the table's own messages
  # would take all of it.
  chat_per_minute=80
else
  betting_seconds=40; pace_ms=1500; pause_ms=8000; bets_per_game=12; dealer_every=5
  video_wait=10; game_budget=150
  chat_per_minute=20
fi

# A short lease, so that a frozen holder is taken over within seconds (--faults).
lease_seconds=6

# ---------------------------------------------------------------- database
say "starting MariaDB in $run/db"
db_started=1
bash scripts/test-db.sh start "$run/db" >"$run/db.log" 2>&1 || { show_log "$run/db.log"; fail "the database did not start (log: $run/db.log)"; }
db_socket=$(cat "$run/db/socket")
# Client options in a file of the owner's, so the password is not on any command line.
(umask 077
 printf '[client]\nuser=%s\npassword=%s\nsocket=%s\ndefault-character-set=utf8mb4\n' "$(cat "$run/db/user")" \
   "$(cat "$run/db/password")" "$db_socket" >"$run/secrets/client.cnf")
sql() { "$client" --defaults-file="$run/secrets/client.cnf" --batch --skip-column-names "$@"; }
sql_table() { "$client" --defaults-file="$run/secrets/client.cnf" --table "$@"; }

chat_id=-1001234567890
members=6
first_member=910000001
# The staff desk: the admin chat and its one staff member.
admin_chat_id=-1009876543210
staff_id=770000001
staff_name=客服小李
feed_token=$(random_hex 16)
bot_token="$(( 6000000000 + (RANDOM * 32768 + RANDOM) % 1000000000 )):AA$(random_hex 16)"
webhook_secret=$(random_hex 24)
video_key=$(random_hex 16)

{
  echo "CREATE DATABASE dov CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin;"
  echo "USE dov;"
  # The schema as the program's migration steps, in order; tablebot records them in
  # schema_version when it connects (each step holds when run again).
  cat store/migrations/[0-9][0-9][0-9]_*.sql store/example_config.sql
  # The table's address is filled in once the table listens; limits small enough that
  # the bolder members meet them now and then.
  echo "UPDATE pz_info SET dankexiazhu = 30000, danbianxiazhu = 20000 WHERE id = 1;"
  # The members the member simulator plays (ids first_member ...), with their balances;
  # the fifth is the reckless one, short of money on purpose.
  echo "INSERT INTO user (userid, yue, liushui) VALUES"
  for i in $(seq 0 $((members - 1))); do
    balance=100000
    [ "$i" -eq 4 ] && balance=25000
    sep=","; [ "$i" -eq $((members - 1)) ] && sep=";"
    echo "  ('$((first_member + i))', $balance, 0)$sep"
  done
  # Their balances enter the ledger as opening balances, as an operator's member add does.
  echo "INSERT INTO ledger (userid, amount, kind, cause, time)"
  echo "  SELECT userid, yue, 'opening', CONCAT('opening:', userid), NOW() FROM user;"
  # What the money check compares against; kept apart from the bot's own database.
  echo "CREATE DATABASE demo_check CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin;"
  echo "CREATE TABLE demo_check.start_balance AS SELECT userid, yue FROM dov.user;"
} | sql || fail "loading the schema and the members failed"

# ---------------------------------------------------------------- certificates, secrets
bash scripts/make-test-certs.sh "$run/certs" >/dev/null || fail "making the certificates failed"
bot_token_file=$(secret_file bot_token "$bot_token")
feed_token_file=$(secret_file feed_token "$feed_token")
webhook_secret_file=$(secret_file webhook_secret "$webhook_secret")

# ---------------------------------------------------------------- the Bot API stand-in
say "starting the Bot API stand-in"
botapi_args=(--cert "$run/certs/server.pem" --key "$run/certs/server.key" --token-file "$bot_token_file"
  --port-file "$run/botapi.port" --page-port-file "$run/page.port" --chat-id "$chat_id"
  --member-log "$run/members.log" --chat-per-minute "$chat_per_minute" --control-file "$run/botapi.ctl"
  --admin-chat-id "$admin_chat_id" --staff-log "$run/staff.log")
: >"$run/staff.log"
[ "$flood_every" -gt 0 ] && botapi_args+=(--flood-every "$flood_every")
setsid "$botapi_bin" "${botapi_args[@]}" </dev/null >"$run/botapi.log" 2>&1 &
botapi_pid=$!
record_pid botapi "$botapi_pid" "$botapi_bin"
ports_written() { [ -s "$run/botapi.port" ] && [ -s "$run/page.port" ]; }
wait_until 20 "the Bot API stand-in to listen" ports_written "$botapi_pid" "$run/botapi.log" tablebot_botapi
api_port=$(cat "$run/botapi.port")
page_url="http://127.0.0.1:$(cat "$run/page.port")/"
say "transcript page (live): $page_url"

# ---------------------------------------------------------------- the table
webhook_port=$(free_port) || fail "no free loopback port for the webhook"
video_url_file=$(secret_file video_url "https://127.0.0.1:$webhook_port/videoisok?key=$video_key")
table_faults=()
[ $faults -eq 1 ] && table_faults=(--drop-clients-in-game 2 --cancel-game 3)
# Under a fault schedule the table stays a little longer after its last game, so that a
# bot restarted by a late fault finds it and starts its services.
table_linger_ms=3000
[ -z "$schedule" ] || table_linger_ms=8000
# start_table PORT GAMES SEED [OPTIONS]: the table on PORT (0: any free one; the fault
# runner restarts it on the port it had), appending to table.log.
start_table() {
  local port=$1 table_games=$2 table_seed=$3
  shift 3
  setsid "$table_bin" --token-file "$feed_token_file" --port "$port" --seed "$table_seed" \
    --games "$table_games" --betting-seconds "$betting_seconds" --pace-ms "$pace_ms" \
    --pause-ms "$pause_ms" --dealer-every "$dealer_every" --wait-for-clients 2 \
    --linger-ms "$table_linger_ms" \
    --video-signal-url-file "$video_url_file" --ca "$run/certs/ca.pem" \
    --control-file "$run/table.ctl" "$@" </dev/null >>"$run/table.log" 2>&1 &
  table_pid=$!
  record_pid table "$table_pid" "$table_bin"
}
say "starting the table simulator ($pace pace, $([ "$games" -gt 0 ] && echo "games: $games" || echo "until Ctrl-C"))"
start_table 0 "$games" "$seed" "${table_faults[@]}"
table_listening() { grep -q 'listening on ws://127.0.0.1:' "$run/table.log" 2>/dev/null; }
wait_until 20 "the table simulator to listen" table_listening "$table_pid" "$run/table.log" table_simulator
table_port=$(sed -nE 's|.*listening on ws://127\.0\.0\.1:([0-9]+)/.*|\1|p' "$run/table.log" | head -n1)
[ -n "$table_port" ] || fail "could not read the table simulator's port from $run/table.log"
echo "UPDATE pz_info SET wsUrl = 'ws://127.0.0.1:$table_port', wsToken = '$feed_token' WHERE id = 1;" \
  | sql dov || fail "writing the feed address into pz_info failed"
feed_url_file=$(secret_file feed_url "ws://127.0.0.1:$table_port/$feed_token")

# ---------------------------------------------------------------- the bot
photo_keys=(photo_banker photo_banker_banker_pair photo_banker_player_pair photo_banker_both_pairs
  photo_player photo_player_banker_pair photo_player_player_pair photo_player_both_pairs
  photo_tie photo_tie_banker_pair photo_tie_player_pair photo_tie_both_pairs
  photo_lucky6_two_cards photo_lucky6_three_cards photo_lucky6_banker_pair_two_cards
  photo_lucky6_banker_pair_three_cards photo_lucky6_player_pair_two_cards
  photo_lucky6_player_pair_three_cards photo_lucky6_both_pairs_two_cards
  photo_lucky6_both_pairs_three_cards)
db_user=$(cat "$run/db/user")
db_password=$(cat "$run/db/password")
settings_database="socket = $(toml "$db_socket")"
settings_webhook_port=$webhook_port
settings_video_wait=$video_wait
settings_chat_per_minute=$chat_per_minute
settings_picture_dir=$run/pictures
settings_media_extra=$(
  echo "live_stream_url = \"https://live.example.com/table\""
  echo "deposit_group_url = \"https://t.me/+example_deposit\""
  for key in "${photo_keys[@]}"; do echo "$key = \"demo-${key//_/-}\""; done)
write_demo_settings "$run/tablebot.toml"

say "starting tablebot (headless; log: $run/tablebot.log, restarts in tablebot.N.log)"
# Each instance writes its own log (the first tablebot.log, then tablebot.N.log), so that
# what a frozen-and-resumed instance did is told apart from its successor's work.
bot_instances=0
bot_log=""
bot_retrying=0
start_bot() {  # start_bot [VAR=VALUE ...]: the environment of this instance
  bot_instances=$((bot_instances + 1))
  bot_retrying=0
  [[ " $* " != *START_RETRY_SECONDS=* ]] || bot_retrying=1
  bot_log="$run/tablebot.log"
  [ $bot_instances -eq 1 ] || bot_log="$run/tablebot.$bot_instances.log"
  : >"$bot_log"
  # Each instance names itself in its Bot API address, so that what a fenced one sent after
  # it woke is told apart from its successor's (the stand-in's /requests.tsv).
  (cd "$run" && exec env TABLEBOT_TELEGRAM_API_BASE_URL="https://127.0.0.1:$api_port/i$bot_instances" \
    "$@" setsid "$bot_bin" --headless --config "$run/tablebot.toml" \
    --run db,feed,server-start </dev/null >>"$bot_log" 2>&1) &
  bot_pid=$!
  record_pid bot "$bot_pid" "$bot_bin"
}
# Once started, an instance keeps retrying a step that fails (the database may be down
# while the fault runner restarts it).
bot_env=()
[ -n "$schedule" ] && bot_env=(TABLEBOT_BEHAVIOUR_START_RETRY_SECONDS=1)
start_bot "${bot_env[@]}"
bot_ready() {
  # Its own words for the failures that would otherwise only show as a time-out (an
  # instance that retries its steps says them while it waits for the port or database).
  if [ $bot_retrying -eq 0 ] && grep -q 'webhook server: \|database connection failed\|refused: missing setting' "$bot_log" 2>/dev/null; then
    show_log "$bot_log"
    fail "tablebot could not start its services (log: $bot_log)"
  fi
  grep -q "webhook server listening on 127.0.0.1:$webhook_port" "$bot_log" 2>/dev/null
}
# A restarted bot is back once its webhook listens; a bot restarted after the table has
# left cannot start its feed (nor, after it, its webhook) and is left waiting for it.
bot_back() { bot_ready || ! kill -0 "$table_pid" 2>/dev/null; }
bot_logged_in() { grep -q '服务器连接成功' "$bot_log" 2>/dev/null; }
wait_until 60 "tablebot's webhook server" bot_ready "$bot_pid" "$bot_log" tablebot
wait_until 20 "tablebot to connect to the table" bot_logged_in "$bot_pid" "$bot_log" tablebot

# ---------------------------------------------------------------- the members
say "starting the member simulator ($members members)"
member_games=$games
member_faults=()
# The cancelled game has no result, and the members carry on while the bot is down.
[ $faults -eq 1 ] && { member_games=$((games - 1)); member_faults=(--reconnect --tolerate-unanswered); }
# Under a fault schedule the games may end in any way: the members play until stopped.
[ -n "$schedule" ] && { member_games=0; member_faults=(--reconnect --tolerate-unanswered); }
setsid "$members_bin" --url "https://127.0.0.1:$webhook_port/telegram/webhook" --ca "$run/certs/ca.pem" \
  --chat-id "$chat_id" --secret-file "$webhook_secret_file" --feed-file "$feed_url_file" \
  --members "$members" --first-member-id "$first_member" --bets-per-game "$bets_per_game" \
  --games "$member_games" --duration-seconds 0 --seed "$seed" "${member_faults[@]}" \
  --control-file "$run/members.ctl" \
  </dev/null >"$run/members.log" 2>&1 &
members_pid=$!
record_pid members "$members_pid" "$members_bin"

# ---------------------------------------------------------------- the staff desk
# A staff member's message to the admin chat, posted to the webhook as Telegram would post
# it, and written to staff.log for the transcript page. The secret travels in a header
# file of the owner's, never on a command line.
staff_headers=$(secret_file staff_headers "X-Telegram-Bot-Api-Secret-Token: $webhook_secret
Content-Type: application/json")
staff_message=990000001
staff_post() {  # staff_post INTENT TEXT
  local intent=$1 text=$2 id=$staff_message code sent
  staff_message=$((staff_message + 1))
  sent=$(date +%H:%M:%S.%3N)  # the page puts the post before the answers that came after
  code=$(printf '{"update_id":%d,"message":{"message_id":%d,"from":{"id":%d,"is_bot":false,"first_name":"%s","language_code":"zh-hans"},"chat":{"id":%d,"title":"管理群","type":"group"},"date":%d,"text":"%s"}}' \
      "$id" "$id" "$staff_id" "$staff_name" "$admin_chat_id" "$(date +%s)" "$text" |
    curl -s -o /dev/null -w '%{http_code}' --max-time 20 --cacert "$run/certs/ca.pem" \
      -H @"$staff_headers" --data-binary @- "https://127.0.0.1:$webhook_port/telegram/webhook") || true
  echo "$sent [staff] post #$id $staff_name($staff_id) [desk $intent] $text -> HTTP ${code:-000}" >>"$run/staff.log"
}
# Once the table deals game 2's first card (betting closed; game 1's in a one-game run):
# a deposit for the fifth member, then a withdrawal far beyond the balance, which must be
# refused. Only in a calm run: the fault runs' money has enough to watch.
staff_member=$((first_member + 4))
staff_credit=50000
staff_short_debit=900000
staff_played=0
[ $faults -eq 0 ] && [ -z "$schedule" ] || staff_played=1
play_staff_desk() {  # play_staff_desk [now]: at its moment, or at once with "now"
  [ $staff_played -eq 0 ] || return 0
  if [ "${1:-}" != now ]; then
    local nth=2 game
    [ "$games" -eq 1 ] && nth=1
    game=$(sed -nE 's/.*send \{"action":"Betting".*"rId":"([0-9]+)".*/\1/p' "$run/table.log" | sed -n "${nth}p")
    [ -n "$game" ] && grep -q 'send {"action":"Dealing".*"rId":"'"$game"'"' "$run/table.log" || return 0
  fi
  staff_played=1
  say "staff desk: $staff_name credits $staff_credit to member $staff_member, then asks to debit $staff_short_debit"
  staff_post credit "上分 $staff_member $staff_credit"
  staff_post debit "下分 $staff_member $staff_short_debit"
}

# ---------------------------------------------------------------- play
counter() {  # counter NAME: one of the stand-in's counters (0 when it cannot be read)
  local value
  value=$(curl -s --max-time 5 "${page_url}counters.txt" | sed -n "s/^$1 //p")
  echo "${value:-0}"
}
games_done() {
  # The table has played its games and left; every game the bot saw is settled and
  # listed, and a picture was uploaded for every game that had bets (a cancelled game
  # has its stakes refunded and no picture).
  kill -0 "$table_pid" 2>/dev/null && return 1
  local open with_bets
  open=$(sql dov -e "SELECT COUNT(*) FROM play p JOIN game g ON g.ju = p.ju
                     WHERE p.zhuangtai = '0' AND g.state <> 'cancelled'") || return 1
  with_bets=$(sql dov -e "SELECT COUNT(DISTINCT p.ju) FROM play p JOIN game g ON g.ju = p.ju
                          WHERE g.state <> 'cancelled'") || return 1
  [ "$open" -eq 0 ] && [ "$(counter uploads)" -ge "$with_bets" ]
}
# --faults: kill the bot once bets are booked in the fourth game, and start it again.
bot_killed=0
kill_and_restart_bot() {
  [ $faults -eq 1 ] && [ $bot_killed -eq 0 ] || return 0
  local fourth booked
  fourth=$(sed -nE 's/.*send \{"action":"Betting".*"rId":"([0-9]+)".*/\1/p' "$run/table.log" | sed -n 4p)
  [ -n "$fourth" ] || return 0
  booked=$(sql dov -e "SELECT COUNT(*) FROM play WHERE ju = '$fourth'") || return 0
  [ "$booked" -ge 2 ] || return 0
  bot_killed=1
  say "fault: killing tablebot (SIGKILL) with $booked bets booked in game $fourth, and starting it again"
  kill -KILL "$bot_pid" 2>/dev/null || true
  wait "$bot_pid" 2>/dev/null || true
  start_bot "${bot_env[@]}"
  wait_until 60 "tablebot to come back" bot_back "$bot_pid" "$bot_log" tablebot
}
# --faults: in the fifth game the bot is frozen past its lease (as a VM migration or a
# debugger does), a second bot takes the lease over, and the first is resumed: it must stop
# at once with its own status (4) and send or book nothing more; the second serves on. Its
# webhook server waits (start_retry_seconds) until the first has let go of the port.
frozen=0
freeze_and_take_over() {
  [ $faults -eq 1 ] && [ $bot_killed -eq 1 ] && [ $frozen -eq 0 ] || return 0
  local fifth
  fifth=$(sed -nE 's/.*send \{"action":"Betting".*"rId":"([0-9]+)".*/\1/p' "$run/table.log" | sed -n 5p)
  [ -n "$fifth" ] || return 0
  frozen=1
  say "fault: freezing tablebot (SIGSTOP) for $((lease_seconds + 1)) s in game $fifth, past its ${lease_seconds} s lease"
  take_over_frozen_bot
  [ -z "$takeover_problem" ] || { show_log "$stale_log"; fail "$takeover_problem"; }
}
# take_over_frozen_bot: freezes the serving tablebot (SIGSTOP) past its lease (as a VM
# migration or a debugger does), starts a second one, which must take the lease over, and
# resumes the first (SIGCONT): it must stop within 5 s with the lease-lost status 4 and
# book, settle or open nothing after it woke. Its webhook server waits
# (start_retry_seconds) until the first has let go of the port. Sets takeover_problem
# ("" when all of that held) and stale_log (the frozen instance's log).
takeover_problem=""
stale_log=""
take_over_frozen_bot() {
  local stale_status=0 stale_size resumed_ms stopped_ms i
  takeover_problem=""
  frozen_pid=$bot_pid
  stale_log=$bot_log
  local stale_tag=i$bot_instances
  kill -STOP "$frozen_pid"
  stale_size=$(stat -c %s "$stale_log")
  sleep $((lease_seconds + 1))
  say "fault: starting a second tablebot, which takes the lease over"
  start_bot TABLEBOT_BEHAVIOUR_START_RETRY_SECONDS=1
  took_over() { grep -q "taken (fencing number" "$bot_log" 2>/dev/null; }
  wait_until 30 "the second tablebot to take the lease" took_over "$bot_pid" "$bot_log" tablebot
  resumed_ms=$(date +%s%3N)
  echo "$stale_tag $resumed_ms" >>"$run/fenced.txt"
  say "fault: resuming the frozen tablebot (SIGCONT)"
  kill -CONT "$frozen_pid"
  for i in $(seq 1 300); do
    kill -0 "$frozen_pid" 2>/dev/null || break
    sleep 0.1
  done
  stopped_ms=$(date +%s%3N)
  if kill -0 "$frozen_pid" 2>/dev/null; then
    kill -KILL "$frozen_pid" 2>/dev/null || true
    takeover_problem="the resumed tablebot still ran 30 s after SIGCONT (killed)"
  fi
  wait "$frozen_pid" 2>/dev/null || stale_status=$?
  frozen_pid=""
  say "fault: the resumed tablebot stopped $((stopped_ms - resumed_ms)) ms after SIGCONT with status $stale_status"
  if [ -z "$takeover_problem" ]; then
    [ "$stale_status" -eq 4 ] || takeover_problem="the resumed tablebot ended with status $stale_status, not 4 (lease lost)"
    [ $((stopped_ms - resumed_ms)) -le 5000 ] ||
      takeover_problem+="${takeover_problem:+; }the resumed tablebot took $((stopped_ms - resumed_ms)) ms to stop"
  fi
  # What the fenced instance logged once it woke: no booking, settlement or new game.
  local after
  after=$(tail -c +$((stale_size + 1)) "$stale_log" |
    grep -E 'bet booked:|settlement: result of game|settlement: cancelled game|recorded as open' | head -n 3 || true)
  [ -z "$after" ] || takeover_problem+="${takeover_problem:+; }the fenced tablebot served after the takeover: $after"
  wait_until 30 "the second tablebot's webhook server" bot_back "$bot_pid" "$bot_log" tablebot
}
# term_bot: SIGTERM to the serving tablebot, which must end within 5 s with status 0, and
# a new one started. Sets term_problem ("" when it held).
term_problem=""
term_bot() {
  local start_ms stopped_ms status=0 i
  term_problem=""
  start_ms=$(date +%s%3N)
  kill -TERM "$bot_pid" 2>/dev/null || true
  for i in $(seq 1 100); do
    kill -0 "$bot_pid" 2>/dev/null || break
    sleep 0.05
  done
  stopped_ms=$(date +%s%3N)
  if kill -0 "$bot_pid" 2>/dev/null; then
    kill -KILL "$bot_pid" 2>/dev/null || true
    term_problem="tablebot still ran 5 s after SIGTERM (killed)"
  fi
  wait "$bot_pid" 2>/dev/null || status=$?
  say "fault: tablebot stopped $((stopped_ms - start_ms)) ms after SIGTERM with status $status"
  [ -n "$term_problem" ] || [ "$status" -eq 0 ] || term_problem="tablebot ended with status $status after SIGTERM"
  start_bot "${bot_env[@]}"
  wait_until 60 "tablebot to come back" bot_back "$bot_pid" "$bot_log" tablebot
}
# --faults: a game whose Result the bot missed while it was down is settled the way an
# operator would, from the table's own result, with `tablebot --repair settle`.
repaired=0
table_gone_at=0
repair_missed_games() {
  [ $faults -eq 1 ] && [ $repaired -eq 0 ] || return 0
  kill -0 "$table_pid" 2>/dev/null && return 0
  # The bot's own handling of the last Result comes first.
  [ $table_gone_at -gt 0 ] || table_gone_at=$(date +%s)
  [ $(( $(date +%s) - table_gone_at )) -ge 10 ] || return 0
  repaired=1
  local game codes
  for game in $(sql dov -e "SELECT DISTINCT p.ju FROM play p JOIN game g ON g.ju = p.ju
                            WHERE g.state IN ('open', 'closed')"); do
    [[ "$game" =~ ^[0-9]+$ ]] || continue
    codes=$(sed -nE 's/.*send \{"action":"Result".*"rId":"'"$game"'".*"result":"([0-9,]*)".*/\1/p' "$run/table.log" | head -n1)
    [ -n "$codes" ] || continue
    say "repair: game $game missed its result while the bot was down; tablebot --repair settle $game $codes"
    "$bot_bin" --config "$run/tablebot.toml" --repair settle "$game" "$codes" >>"$run/repair.log" 2>&1 ||
      fail "tablebot --repair settle $game $codes failed (log: $run/repair.log)"
  done
}
# After a fault schedule: the bot has up to 30 s to settle or cancel every game with bets;
# a game it leaves open is then repaired as an operator would, settled with the table's
# own result or, for a game the table never finished, refunded. Each repair is a line in
# RUN/repairs.txt (the fault runner reports them).
stuck_games() {
  sql dov -e "SELECT DISTINCT p.ju FROM play p LEFT JOIN game g ON g.ju = p.ju
              WHERE g.ju IS NULL OR g.state NOT IN ('settled', 'cancelled')"
}
recover_after_faults() {
  local i stuck=""
  : >"$run/repairs.txt"
  for i in $(seq 1 150); do
    restart_exited_bot
    alive_or_fail
    stuck=$(stuck_games 2>/dev/null) || { sleep 0.2; continue; }
    [ -n "$stuck" ] || break
    sleep 0.2
  done
  [ -z "$stuck" ] || repair_stuck_games "$stuck"
  wait_for_quiet_group
}
# The bot's outbound queue may be far behind after 429s, a blackhole or slow answers: the
# group has its last word once nothing more reaches the stand-in for 10 s (at most 90 s),
# as a bot that keeps running would send it. (Slow answers and 429 pauses leave gaps of
# several seconds while the queue still holds messages.)
wait_for_quiet_group() {
  local last="" now quiet=0 i
  for i in $(seq 1 180); do
    now=$(curl -s --max-time 5 "${page_url}counters.txt" |
      awk '$1 ~ /^(messages|photos|videos|uploads|button_answers|requests)$/ { s = s $2 " " } END { print s }')
    if [ -n "$now" ] && [ "$now" = "$last" ]; then
      quiet=$((quiet + 1))
      [ $quiet -lt 20 ] || return 0
    else
      quiet=0
    fi
    last=$now
    restart_exited_bot
    sleep 0.5
  done
  say "the group was still busy after 90 s; stopping all the same"
}
repair_stuck_games() {
  local stuck=$1 game codes state
  for game in $stuck; do
    [[ "$game" =~ ^[0-9]+$ ]] || continue
    state=$(sql dov -e "SELECT COALESCE(MAX(state), 'no game row') FROM game WHERE ju = '$game'")
    codes=$(sed -nE 's/.*send \{"action":"Result".*"rId":"'"$game"'".*"result":"([0-9,]*)".*/\1/p' "$run/table.log" | head -n1)
    if [ -n "$codes" ]; then
      # Dealt while a serving bot could hear it: the bot should have settled it itself.
      local sent_at sent_ms
      sent_at=$(sed -nE 's/^([0-9:.]+) .*send \{"action":"Result".*"rId":"'"$game"'".*/\1/p' "$run/table.log" | head -n1)
      sent_ms=$(date -d "$(date +%F) $sent_at" +%s%3N 2>/dev/null || echo 0)
      if [ "$sent_ms" -gt 0 ] && ! awk -v t="$sent_ms" '$1 <= t && t <= $2 { found = 1 } END { exit !found }' "$run/deaf.txt"; then
        fault_problem "stranded money: game $game ($state) was dealt at $sent_at while a serving tablebot could hear it, yet was left unsettled (the runner settled it)"
      fi
      say "repair: game $game ($state) was dealt ($codes) but is not settled; tablebot --repair settle $game $codes"
      echo "settle $game $state" >>"$run/repairs.txt"
      "$bot_bin" --config "$run/tablebot.toml" --repair settle "$game" "$codes" >>"$run/repair.log" 2>&1 ||
        fault_problem "repair: tablebot --repair settle $game $codes failed (log: $run/repair.log)"
    else
      say "repair: game $game ($state) was never dealt; tablebot --repair refund $game"
      echo "refund $game $state" >>"$run/repairs.txt"
      "$bot_bin" --config "$run/tablebot.toml" --repair refund "$game" >>"$run/repair.log" 2>&1 ||
        fault_problem "repair: tablebot --repair refund $game failed (log: $run/repair.log)"
    fi
  done
}
# Under a fault schedule the runner stands in for systemd (Restart=on-failure, but at
# once): a tablebot that ended by itself with a status of its own (1 a start step failed,
# 3 another instance serves, 4 the lease was lost) is started again, and the restart is a
# line in RUN/restarts.txt; one that died of a signal crashed, and that is a problem.
restart_exited_bot() {
  kill -0 "$bot_pid" 2>/dev/null && return 0
  local status=0 restart_seen_ms
  restart_seen_ms=$(date +%s%3N)
  wait "$bot_pid" 2>/dev/null || status=$?
  case "$status" in
    1|3|4)
      echo "tablebot ended with status $status ($(basename "$bot_log")); started again" >>"$run/restarts.txt"
      say "tablebot ended by itself with status $status; starting it again (as systemd would)" ;;
    *)
      fault_problem "crash: tablebot ended with status $status during the games (log: $bot_log)" ;;
  esac
  start_bot "${bot_env[@]}"
  wait_until 60 "tablebot to come back" bot_back "$bot_pid" "$bot_log" tablebot
  # Deaf from when it may have stopped serving (a bot that lost its lease stops serving
  # up to a whole lease before it ends) until its successor is back.
  echo "$(( restart_seen_ms - lease_seconds * 1000 - 1000 )) $(( $(date +%s%3N) + 2000 )) restart" >>"$run/deaf.txt"
}
members_status=""
alive_or_fail() {
  local pid name log
  for entry in "$bot_pid tablebot $bot_log" "$botapi_pid tablebot_botapi $run/botapi.log"; do
    read -r pid name log <<<"$entry"
    if ! kill -0 "$pid" 2>/dev/null; then show_log "$log"; fail "$name ended during the games (log: $log)"; fi
  done
  # The members leave by themselves after the last result; any other ending is a failure
  # (it exits non-zero when a post was not answered 200).
  if [ -z "$members_status" ] && ! kill -0 "$members_pid" 2>/dev/null; then
    members_status=0
    wait "$members_pid" 2>/dev/null || members_status=$?
    if [ "$members_status" -ne 0 ]; then
      show_log "$run/members.log"
      fail "member_simulator exited with status $members_status (log: $run/members.log)"
    fi
  fi
}

started=$(date +%s)
if [ $keep -eq 1 ]; then
  say "playing until Ctrl-C; watch the group at $page_url"
  watching=1
  while [ $interrupted -eq 0 ]; do
    alive_or_fail
    if ! kill -0 "$table_pid" 2>/dev/null && games_done; then
      say "the table has played its $games games; still running until Ctrl-C"
      while [ $interrupted -eq 0 ]; do alive_or_fail; sleep 1; done
    fi
    sleep 1
  done
  watching=0
  say "Ctrl-C: stopping"
elif [ -n "$schedule" ]; then
  # Faults at their moments while the table plays (restarted tables included), then the
  # bot is given time to settle by itself; what it leaves open an operator repairs.
  inject_load "$schedule"
  limit=$(( 120 + game_budget * games ))
  deadline=$(( started + limit ))
  : >"$run/restarts.txt"
  while kill -0 "$table_pid" 2>/dev/null; do
    inject_poll
    restart_exited_bot
    alive_or_fail
    if [ "$(date +%s)" -ge "$deadline" ]; then
      show_log "$bot_log"
      fail "timed out after ${limit} s: the table did not finish its games (logs in $run)"
    fi
    sleep 0.2
  done
  inject_finish
  recover_after_faults
else
  limit=$(( 60 + game_budget * games ))
  deadline=$(( started + limit ))
  until games_done; do
    play_staff_desk
    kill_and_restart_bot
    freeze_and_take_over
    repair_missed_games
    alive_or_fail
    if [ "$(date +%s)" -ge "$deadline" ]; then
      show_log "$run/tablebot.log"
      fail "timed out after ${limit} s: the table or the bot did not finish $games games (logs in $run)"
    fi
    sleep 0.5
  done
fi
play_seconds=$(( $(date +%s) - started ))
# A run too short to reach its moment plays the desk now, so the check always covers it.
[ $keep -eq 1 ] || play_staff_desk now

# ---------------------------------------------------------------- stop in order
# Members and table first (no more posts or games), then the bot (no more requests), and
# the stand-in last, once its transcript has been saved.
[ -n "$members_status" ] || stop_pid "$members_pid" member_simulator
members_pid=""
table_status=0
if kill -0 "$table_pid" 2>/dev/null; then
  stop_pid "$table_pid" table_simulator
else
  wait "$table_pid" 2>/dev/null || table_status=$?
fi
table_pid=""
[ $table_status -eq 0 ] || { show_log "$run/table.log"; fail "table_simulator exited with status $table_status (log: $run/table.log)"; }

if [ -n "$dump_dom" ]; then
  browser=$(command -v chromium || command -v chromium-browser || true)
  if [ -z "$browser" ]; then
    say "chromium is not installed; no DOM dump"
  else
    profile=$(mktemp -d)
    if timeout 90 "$browser" --headless --no-sandbox --disable-gpu --disable-dev-shm-usage \
        --disable-background-networking --disable-component-update --disable-sync --no-first-run \
        --user-data-dir="$profile" --virtual-time-budget=3000 --dump-dom "$page_url" \
        >"$dump_dom" 2>"$run/chromium.log"; then
      say "the transcript page as Chromium shows it: $dump_dom"
    else
      say "chromium could not load the page (log: $run/chromium.log)"
    fi
    rm -rf "$profile"
  fi
fi

stop_pid "$bot_pid" tablebot; bot_pid=""
if [ $stop_status -ne 0 ]; then
  show_log "$bot_log"
  fail "tablebot did not shut down cleanly (status $stop_status; log: $bot_log)"
fi
if [ -n "$schedule" ] && [ "$stop_ms" -gt 5000 ]; then
  fault_problem "SIGTERM: tablebot took $stop_ms ms to stop at the end"
fi
curl -sf --max-time 10 "${page_url}confirmations.tsv" >"$run/confirmations.tsv" || fail "could not read the transcript's confirmations"
curl -sf --max-time 10 "${page_url}counters.txt" >"$run/counters.txt" || fail "could not read the transcript's counters"
curl -sf --max-time 10 "${page_url}refusals.tsv" >"$run/refusals.tsv" || fail "could not read the transcript's refusals"
curl -sf --max-time 30 "${page_url}requests.tsv" >"$run/requests.tsv" || fail "could not read the stand-in's requests"
# A copy of the page that outlives the demo: the page and the uploaded pictures.
mkdir -p "$run/transcript/upload"
curl -sf --max-time 10 "$page_url" >"$run/transcript/index.html" || true
for n in $(seq 1 "$(sed -n 's/^uploads //p' "$run/counters.txt")"); do
  curl -sf --max-time 10 "${page_url}upload/$n.png" >"$run/transcript/upload/$n.png" || true
done
stop_pid "$botapi_pid" tablebot_botapi; botapi_pid=""
[ $stop_status -eq 0 ] || fail "tablebot_botapi did not stop cleanly (status $stop_status; log: $run/botapi.log)"

# ---------------------------------------------------------------- the money check
count() { sed -n "s/^$1 //p" "$run/counters.txt"; }
# The members' messages, the table's results and the bot's confirmations and refusals,
# loaded into the check database (scripts/lib/checks.sh).
checks_load "$run" || fail "loading the logs into the check database failed"

games_played=$(sql -e "SELECT COUNT(*) FROM demo_check.table_result")
games_cancelled=$(grep -c 'send {"action":"Cancel"' "$run/table.log" || true)
games_recorded=$(sql -e "SELECT COUNT(*) FROM dov.game")
bets_booked=$(sql -e "SELECT COUNT(*) FROM dov.play")
stakes_booked=$(sql -e "SELECT COALESCE(SUM(jine), 0) FROM dov.play")
games_with_bets=$(sql -e "SELECT COUNT(DISTINCT ju) FROM dov.play")
games_with_pictures=$(sql -e "SELECT COUNT(DISTINCT p.ju) FROM dov.play p JOIN dov.game g ON g.ju = p.ju WHERE g.state <> 'cancelled'")
member_posts=$(grep -c '\[members\] post #' "$run/members.log" || true)
staff_done=$(sql -e "SELECT COUNT(*) FROM dov.staff_move WHERE kind = 'credit' AND outcome = 'done' AND userid = '$staff_member' AND amount = $staff_credit")
staff_short=$(sql -e "SELECT COUNT(*) FROM dov.staff_move WHERE kind = 'debit' AND outcome = 'short' AND userid = '$staff_member'")
staff_moved=$(sql -e "SELECT COUNT(*) FROM dov.ledger WHERE cause LIKE 'admin:%'")
throttled=$(count throttled)

echo
say "finished in ${play_seconds} s of play: $games_played games dealt by the table$([ "$games_cancelled" -gt 0 ] && echo " and $games_cancelled cancelled"), $games_recorded recorded by the bot"
say "$member_posts member posts; $bets_booked bets booked (stakes $stakes_booked) in $(count confirmations) confirmations ($(count merged_confirmations) merged messages); $(count refusals) other replies (refusals)"
say "group: $(count messages) messages, $(count videos) videos, $(count photos) result photos, $(count uploads) result table pictures$([ "$throttled" -gt 0 ] && echo ", $throttled sends answered 429 (the queue waited them out)")"
[ $staff_played -eq 0 ] || [ $faults -eq 1 ] || [ -n "$schedule" ] ||
  say "admin chat: $(count staff_posts) staff posts, $(count admin_messages) answers; credits done: $staff_done, debits refused for a short balance: $staff_short; staff ledger rows: $staff_moved"
echo
check_member_money || fail "the per-member query failed"
check_audit "$bot_bin" "$run/tablebot.toml" "$run"

echo
echo "the bot's own totals against the database:"
check_confirmed_stakes
check_stated_balances
check_payouts
echo "  result table pictures: $(count uploads) uploaded for $games_with_pictures games with bets and a result"

problems=()
if [ "$ledger_wrong" -ne 0 ]; then
  ledger_finding="$ledger_wrong members' balances differ from start - stakes + payouts + staff credits - staff debits"
  if [ $faults -eq 0 ]; then problems+=("$ledger_finding"); else say "note: $ledger_finding"; fi
fi
if [ $faults -eq 0 ] && [ -z "$schedule" ] && [ $staff_played -eq 1 ]; then
  [ "$staff_done" -eq 1 ] || problems+=("the staff credit (上分 $staff_member $staff_credit) was not booked once")
  [ "$staff_short" -eq 1 ] || problems+=("the staff debit beyond the balance (下分 $staff_member $staff_short_debit) was not refused")
  [ "$staff_moved" -eq 1 ] || problems+=("$staff_moved staff ledger rows, where the one credit should be")
  [ "$(count admin_messages)" -ge 2 ] || problems+=("the admin chat got $(count admin_messages) answers to the staff's 2 messages")
fi
[ "$audit_status" -eq 0 ] || problems+=("the audit does not hold (exit status $audit_status)")
[ "$payout_wrong" -eq 0 ] || problems+=("$payout_wrong bets paid wrongly")
if [ $faults -eq 0 ]; then
  # Every booked bet is confirmed in the group once, 429s or not: the queue waits them out.
  [ "$stake_games_wrong" -eq 0 ] || problems+=("$stake_games_wrong games' confirmed stakes differ from the booked ones (a booked bet never confirmed, or confirmed twice)")
  [ "$balance_wrong" -eq 0 ] || problems+=("$balance_wrong confirmations state a wrong balance")
else
  # A bot killed between a booking and its confirmation (or with confirmations still
  # queued) never sends them: stated and booked may differ.
  [ "$stake_games_wrong" -eq 0 ] || say "note: $stake_games_wrong games' confirmations differ from the bookings (the bot was killed once)"
  [ "$balance_wrong" -eq 0 ] || say "note: $balance_wrong confirmations state a balance that differs (the bot was killed once)"
fi
[ "$bets_booked" -gt 0 ] || problems+=("no bet was booked")
[ $faults -eq 0 ] || [ $frozen -eq 1 ] || problems+=("the frozen holder was never taken over (no fifth game)")
if [ $keep -eq 0 ]; then
  [ $((games_played + games_cancelled)) -eq "$games" ] || problems+=("the table dealt $games_played and cancelled $games_cancelled of $games games")
  [ "$games_recorded" -eq $((games_played + games_cancelled)) ] || problems+=("the bot recorded $games_recorded of $((games_played + games_cancelled)) games")
  [ "$(count uploads)" -ge "$games_with_pictures" ] || problems+=("$(count uploads) result pictures for $games_with_pictures games with bets and a result")
fi

# A fenced instance sends nothing once it wakes (under a schedule, check_invariants asks).
if [ -z "$schedule" ]; then
  check_fenced_sends "$run"
  [ -z "$fenced_sends" ] || problems+=("the fenced tablebot made Bot API requests after it was resumed: $fenced_sends")
fi

if [ -n "$schedule" ]; then
  # Under a fault schedule: every invariant, each failure naming its oracle. The demo's
  # own expectations of a calm run (every game dealt, a picture each) do not apply.
  check_invariants "$run/fault-problems.txt" || fail "the invariant queries failed"
  [ -s "$run/repairs.txt" ] && say "operator repairs needed: $(tr '\n' ';' <"$run/repairs.txt")"
  echo
  say "logs: $run/tablebot*.log $run/table.log $run/members.log $run/botapi.log $run/faults.log"
  if [ ${#problems[@]} -eq 0 ]; then
    echo "fault check: holds ($bets_booked bets, $games_played games dealt, $(grep -vc '^not reached' "$run/faults.log" || true) faults)"
    exit 0
  fi
  for p in "${problems[@]}"; do echo "fault check: $p"; done
  echo "fault check: FAILED"
  exit 1
fi

echo
say "transcript page: saved as $run/transcript/index.html (live at $page_url while the demo runs; --keep keeps it up)"
say "logs: $run/tablebot.log $run/table.log $run/members.log $run/botapi.log"
if [ ${#problems[@]} -eq 0 ]; then
  echo "money check: holds ($bets_booked bets, $games_played games, $(wc -l <"$run/confirmations.tsv") confirmations)"
  exit 0
fi
for p in "${problems[@]}"; do echo "money check: $p" >&2; done
echo "money check: FAILED"
exit 1
