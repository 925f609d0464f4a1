#!/usr/bin/env bash
# The cluster rehearsal (bash scripts/demo.sh --cluster): no single point of failure.
#
#   bash scripts/demo.sh --cluster [--games N] [--short] [--no-build] [--build-dir DIR]
#                                  [--run-dir DIR] [--seed N]
#
# Starts, on loopback and under the run directory (default .run-cluster):
#   - three MariaDB Galera nodes (scripts/galera.sh; about 15 s to form);
#   - `tablebot --migrate` against them (the deploy step), then the configuration row and
#     six members;
#   - the Bot API stand-in, the table simulator and the member simulator;
#   - two tablebots with database.nodes naming all three nodes: A serves, B is a standby
#     (--standby) answering /healthz with 503 "standby";
#   - HAProxy in front of both (TLS passed through, health-checked on /healthz): the
#     members, the table's video signal and "Telegram" reach whichever serves.
# During play: in game 2, once bets are booked, the database node the bots write through
# (node 1) is killed (SIGKILL) and rejoins a game later; in game 4, once bets are booked,
# bot A is killed (SIGKILL) and B takes the lease over, starts its services and recovers.
# At the end: every member's start - stakes + credits = final; tablebot --audit holds on
# every node and the tables are identical on all three; no member was told "not booked"
# for a bet that was booked, and every bet booked outside the killed bot's last moments
# was confirmed. Figures: bets refused during the node kill, the takeover time.
# --short (the CTest `cluster` label): 4 games, the node kill in game 2, the bot kill in 3.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

games=5
short=0
build=1
build_dir=build
run_dir=.run-cluster
seed=1
while [ $# -gt 0 ]; do
  case "$1" in
    --cluster) ;;
    --games) games=${2:?}; shift ;;
    --games=*) games=${1#*=} ;;
    --short) short=1 ;;
    --no-build) build=0 ;;
    --build-dir) build_dir=${2:?}; shift ;;
    --build-dir=*) build_dir=${1#*=} ;;
    --run-dir) run_dir=${2:?}; shift ;;
    --run-dir=*) run_dir=${1#*=} ;;
    --seed) seed=${2:?}; shift ;;
    --seed=*) seed=${1#*=} ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo: unknown option $1 for --cluster (see --help)" >&2; exit 2 ;;
  esac
  shift
done
node_kill_game=2
bot_kill_game=4
if [ $short -eq 1 ]; then games=4; bot_kill_game=3; fi
[ "$games" -gt "$bot_kill_game" ] || { echo "demo: --cluster needs --games $((bot_kill_game + 1)) or more" >&2; exit 2; }

say() { echo "demo: $*"; }
fail() { echo "demo: FAILED: $*" >&2; exit 1; }

if [ $build -eq 1 ]; then
  bash scripts/install-deps.sh
  cmake -S . -B "$build_dir" >/dev/null
  cmake --build "$build_dir" -j"$(nproc)" --target tablebot table_simulator member_simulator tablebot_botapi
fi
build_dir=$(cd "$build_dir" && pwd)
bot_bin=$build_dir/host/tablebot
table_bin=$build_dir/tools/table_simulator
members_bin=$build_dir/tools/member_simulator
botapi_bin=$build_dir/tools/tablebot_botapi
for program in "$bot_bin" "$table_bin" "$members_bin" "$botapi_bin"; do
  [ -x "$program" ] || fail "$program is not built"
done
haproxy_bin=$(command -v haproxy || echo /usr/sbin/haproxy)
[ -x "$haproxy_bin" ] || fail "haproxy is missing (scripts/install-deps.sh installs it)"
client=$(command -v mariadb || command -v mysql) || fail "the mariadb client is missing"

mkdir -p "$run_dir"
run=$(cd "$run_dir" && pwd)
chmod 755 "$run"  # the database nodes' user reaches its directories under it
[ -d "$run/galera" ] && bash scripts/galera.sh stop "$run/galera" >/dev/null 2>&1 || true
rm -rf "$run/secrets" "$run/certs" "$run/pictures-a" "$run/pictures-b" "$run"/*.log "$run"/*.port \
  "$run"/*.tsv "$run"/*.txt "$run"/*.json "$run"/*.toml "$run"/*.cfg
mkdir -p "$run/secrets" "$run/pictures-a" "$run/pictures-b"
chmod 700 "$run/secrets"

pids=()
galera_started=0
stop_pid() {
  local pid=$1 i
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for i in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  local status=$? i
  trap - EXIT INT TERM
  for (( i=${#pids[@]}-1; i>=0; i-- )); do stop_pid "${pids[$i]}"; done
  [ $galera_started -eq 1 ] && bash scripts/galera.sh stop "$run/galera" >>"$run/galera.log" 2>&1
  exit "$status"
}
trap cleanup EXIT
trap 'say interrupted; exit 130' INT TERM

show_log() { [ -f "$1" ] && { echo "---- last lines of $1 ----" >&2; tail -n 30 "$1" >&2; }; return 0; }
wait_until() {  # wait_until SECONDS WHAT CONDITION
  local deadline=$(( $(date +%s) + $1 ))
  until $3; do
    [ "$(date +%s)" -lt "$deadline" ] || fail "timed out after $1 s waiting for $2"
    sleep 0.2
  done
}
# shellcheck source=lib/free_port.sh
source "$root/scripts/lib/free_port.sh"
# shellcheck source=lib/demo_settings.sh
source "$root/scripts/lib/demo_settings.sh"
random_hex() { od -An -N"$1" -tx1 /dev/urandom | tr -d ' \n'; }
secret_file() { (umask 077; printf '%s' "$2" >"$run/secrets/$1"); echo "$run/secrets/$1"; }
now_ms() { date +%s%3N; }

# ---------------------------------------------------------------- the cluster
say "starting three Galera nodes in $run/galera (about 15 s)"
galera_started=1
bash scripts/galera.sh start "$run/galera" >"$run/galera.log" 2>&1 || { show_log "$run/galera.log"; fail "the cluster did not form"; }
nodes=$(cat "$run/galera/nodes")
db_user=$(cat "$run/galera/user")
db_password=$(cat "$run/galera/password")
# The rehearsal's own reads go to node 3, which is never killed.
(umask 077
 printf '[client]\nuser=%s\npassword=%s\nsocket=%s\ndefault-character-set=utf8mb4\n' "$db_user" \
   "$db_password" "$(cat "$run/galera/node3/socket_path")" >"$run/secrets/client.cnf")
sql() { "$client" --defaults-file="$run/secrets/client.cnf" --batch --skip-column-names "$@"; }
node_sql() {  # node_sql N ARGS...: a statement on node N
  local n=$1; shift
  "$client" --no-defaults -u "$db_user" -p"$db_password" --protocol=socket \
    --socket="$(cat "$run/galera/node$n/socket_path")" --batch --skip-column-names "$@"
}
say "cluster formed: $nodes"

# ---------------------------------------------------------------- stand-in, table, ports
bash scripts/make-test-certs.sh "$run/certs" >/dev/null || fail "making the certificates failed"
chat_id=-1001234567890
members=6
first_member=910000001
feed_token=$(random_hex 16)
bot_token="$(( 6000000000 + (RANDOM * 32768 + RANDOM) % 1000000000 )):AA$(random_hex 16)"
webhook_secret=$(random_hex 24)
video_key=$(random_hex 16)
bot_token_file=$(secret_file bot_token "$bot_token")
feed_token_file=$(secret_file feed_token "$feed_token")
webhook_secret_file=$(secret_file webhook_secret "$webhook_secret")

setsid "$botapi_bin" --cert "$run/certs/server.pem" --key "$run/certs/server.key" \
  --token-file "$bot_token_file" --port-file "$run/botapi.port" --page-port-file "$run/page.port" \
  --chat-id "$chat_id" --member-log "$run/members.log" --chat-per-minute 80 \
  </dev/null >"$run/botapi.log" 2>&1 &
pids+=($!)
ports_written() { [ -s "$run/botapi.port" ] && [ -s "$run/page.port" ]; }
wait_until 20 "the Bot API stand-in" ports_written
api_port=$(cat "$run/botapi.port")
page_url="http://127.0.0.1:$(cat "$run/page.port")/"

proxy_port=$(free_port)
declare -A webhook_port health_port
for bot in a b; do webhook_port[$bot]=$(free_port); health_port[$bot]=$(free_port); done
video_url_file=$(secret_file video_url "https://127.0.0.1:$proxy_port/videoisok?key=$video_key")
setsid "$table_bin" --token-file "$feed_token_file" --port 0 --seed "$seed" --games "$games" \
  --betting-seconds 8 --pace-ms 250 --pause-ms 2500 --dealer-every 2 --wait-for-clients 2 \
  --linger-ms 3000 --video-signal-url-file "$video_url_file" --ca "$run/certs/ca.pem" \
  </dev/null >"$run/table.log" 2>&1 &
table_pid=$!
pids+=($table_pid)
table_listening() { grep -q 'listening on ws://127.0.0.1:' "$run/table.log" 2>/dev/null; }
wait_until 20 "the table simulator" table_listening
table_port=$(sed -nE 's|.*listening on ws://127\.0\.0\.1:([0-9]+)/.*|\1|p' "$run/table.log" | head -n1)

# ---------------------------------------------------------------- settings, schema, members
# Longer than the cluster's pause when it evicts a lost node (a few seconds): the serving
# bot must not fence itself while the database pauses.
lease_seconds=10
settings_database="nodes = [$(echo "$nodes" | sed 's/\([^,]*\)/"\1"/g')]"$'\n'"connect_timeout_seconds = 2"
write_demo_settings "$run/tablebot.toml"

say "tablebot --migrate (the deploy step on a cluster)"
"$bot_bin" --migrate --config "$run/tablebot.toml" >"$run/migrate.log" 2>&1 || { show_log "$run/migrate.log"; fail "tablebot --migrate failed"; }
{
  echo "USE dov;"
  cat store/example_config.sql
  echo "UPDATE pz_info SET dankexiazhu = 30000, danbianxiazhu = 20000,"
  echo "  wsUrl = 'ws://127.0.0.1:$table_port', wsToken = '$feed_token' WHERE id = 1;"
  echo "INSERT INTO user (userid, yue, liushui) VALUES"
  for i in $(seq 0 $((members - 1))); do
    sep=","; [ "$i" -eq $((members - 1)) ] && sep=";"
    echo "  ('$((first_member + i))', $([ "$i" -eq 4 ] && echo 25000 || echo 100000), 0)$sep"
  done
  echo "INSERT INTO ledger (userid, amount, kind, cause, time)"
  echo "  SELECT userid, yue, 'opening', CONCAT('opening:', userid), NOW() FROM user;"
  echo "CREATE DATABASE demo_check CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin;"
  echo "CREATE TABLE demo_check.start_balance (userid VARCHAR(32) PRIMARY KEY, yue DECIMAL(16,2));"
  echo "INSERT INTO demo_check.start_balance SELECT userid, yue FROM dov.user;"
} | sql || fail "loading the configuration and the members failed"

# ---------------------------------------------------------------- two bots and the proxy
start_bot() {  # start_bot a|b [--standby]
  local bot=$1; shift
  (cd "$run" && TABLEBOT_WEBHOOK_PORT=${webhook_port[$bot]} TABLEBOT_HEALTH_PORT=${health_port[$bot]} \
     TABLEBOT_BEHAVIOUR_PICTURE_DIR="$run/pictures-$bot" \
     exec setsid "$bot_bin" --headless "$@" --config "$run/tablebot.toml" --run db,feed,server-start \
     </dev/null >>"$run/tablebot-$bot.log" 2>&1) &
}
say "starting tablebot A (serves) and tablebot B (--standby)"
start_bot a
bot_a=$!
pids+=($bot_a)
a_ready() { grep -q "start: every --run step is done" "$run/tablebot-a.log" 2>/dev/null; }
wait_until 60 "tablebot A" a_ready
start_bot b --standby
bot_b=$!
pids+=($bot_b)
b_waiting() { grep -q "standby: another instance serves group" "$run/tablebot-b.log" 2>/dev/null; }
wait_until 30 "tablebot B to wait as a standby" b_waiting
b_health=$(curl -s "http://127.0.0.1:${health_port[b]}/healthz" || true)
say "tablebot B's /healthz: $(echo "$b_health" | tr '\n' ' ')"
[ "$b_health" = "standby" ] || fail "the standby's /healthz says \"$b_health\", not \"standby\""

cat >"$run/haproxy.cfg" <<CFG
global
    maxconn 512
defaults
    mode tcp
    timeout connect 2s
    timeout client 60s
    timeout server 60s
frontend telegram
    bind 127.0.0.1:$proxy_port
    default_backend bots
backend bots
    option httpchk
    http-check send meth GET uri /healthz
    http-check expect status 200
    server a 127.0.0.1:${webhook_port[a]} check port ${health_port[a]} inter 500ms fall 2 rise 1
    server b 127.0.0.1:${webhook_port[b]} check port ${health_port[b]} inter 500ms fall 2 rise 1
CFG
setsid "$haproxy_bin" -f "$run/haproxy.cfg" -db </dev/null >"$run/haproxy.log" 2>&1 &
pids+=($!)
proxy_up() { (exec 3<>"/dev/tcp/127.0.0.1/$proxy_port") 2>/dev/null; }
wait_until 20 "HAProxy" proxy_up
a_logged_in() { grep -q '服务器连接成功' "$run/tablebot-a.log" 2>/dev/null; }
wait_until 20 "tablebot A to connect to the table" a_logged_in

say "starting the member simulator ($members members), through HAProxy"
setsid "$members_bin" --url "https://127.0.0.1:$proxy_port/telegram/webhook" --ca "$run/certs/ca.pem" \
  --chat-id "$chat_id" --secret-file "$webhook_secret_file" \
  --feed-file <(printf '%s' "ws://127.0.0.1:$table_port/$feed_token") \
  --members "$members" --first-member-id "$first_member" --bets-per-game 6 \
  --games "$games" --duration-seconds 0 --seed "$seed" --reconnect --tolerate-unanswered \
  </dev/null >"$run/members.log" 2>&1 &
members_pid=$!
pids+=($members_pid)

# ---------------------------------------------------------------- play, with the faults
game_number() {  # the table's N-th game number
  sed -nE 's/.*send \{"action":"Betting".*"rId":"([0-9]+)".*/\1/p' "$run/table.log" | sed -n "$1p"
}
stakes_in() { sql dov -e "SELECT COUNT(*) FROM ledger WHERE kind = 'stake' AND ju = '$1'" 2>/dev/null || echo 0; }
node_killed=0; node_killed_ms=0; node_game=""
bot_killed=0; bot_killed_ms=0; stakes_at_kill=0; takeover_ms=0; first_booking_ms=0
faults() {
  local game
  if [ $node_killed -eq 0 ] && game=$(game_number $node_kill_game) && [ -n "$game" ] &&
     [ "$(stakes_in "$game")" -ge 2 ]; then
    node_killed=1; node_game=$game; node_killed_ms=$(now_ms)
    say "fault: killing database node 1 (SIGKILL), the one the bots write through, mid-betting in game $game"
    bash scripts/galera.sh kill 1 "$run/galera" >>"$run/galera.log" 2>&1
  fi
  if [ $node_killed -eq 1 ] && game=$(game_number $((node_kill_game + 1))) && [ -n "$game" ]; then
    node_killed=2
    say "fault: node 1 rejoins the cluster (in the background)"
    (bash scripts/galera.sh up 1 "$run/galera" >>"$run/galera.log" 2>&1 || echo failed >"$run/rejoin.failed") &
    pids+=($!)
  fi
  if [ $bot_killed -eq 0 ] && game=$(game_number $bot_kill_game) && [ -n "$game" ] &&
     [ "$(stakes_in "$game")" -ge 2 ]; then
    bot_killed=1
    stakes_at_kill=$(sql dov -e "SELECT COUNT(*) FROM ledger WHERE kind = 'stake'")
    bot_killed_ms=$(now_ms)
    say "fault: killing tablebot A (SIGKILL) mid-game $game; B must take over"
    kill -KILL "$bot_a" 2>/dev/null || true
    wait "$bot_a" 2>/dev/null || true
  fi
  if [ $bot_killed -eq 1 ] && [ $takeover_ms -eq 0 ] &&
     grep -q "start: every --run step is done" "$run/tablebot-b.log"; then
    takeover_ms=$(( $(now_ms) - bot_killed_ms ))
    say "tablebot B serves $takeover_ms ms after A's death (lease $lease_seconds s)"
  fi
  if [ $takeover_ms -gt 0 ] && [ $first_booking_ms -eq 0 ] &&
     [ "$(sql dov -e "SELECT COUNT(*) FROM ledger WHERE kind = 'stake'")" -gt "$stakes_at_kill" ]; then
    first_booking_ms=$(( $(now_ms) - bot_killed_ms ))
    say "tablebot B booked its first bet $first_booking_ms ms after A's death"
  fi
}
repaired=0
games_done() {
  kill -0 "$table_pid" 2>/dev/null && return 1
  [ "$node_killed" -eq 2 ] && [ -n "$(bash scripts/galera.sh status "$run/galera" | grep '^node1 .* Synced')" ] || return 1
  # A game whose Result no bot saw (A dead, B not yet following) is settled as an operator
  # would, from the table's own result.
  if [ $repaired -eq 0 ]; then
    repaired=1
    sleep 5
    local game codes
    for game in $(sql dov -e "SELECT DISTINCT p.ju FROM play p JOIN game g ON g.ju = p.ju WHERE g.state IN ('open', 'closed')"); do
      codes=$(sed -nE 's/.*send \{"action":"Result".*"rId":"'"$game"'".*"result":"([0-9,]*)".*/\1/p' "$run/table.log" | head -n1)
      [ -n "$codes" ] || continue
      say "repair: game $game's result was dealt while no bot followed; tablebot --repair settle $game $codes"
      "$bot_bin" --config "$run/tablebot.toml" --repair settle "$game" "$codes" >>"$run/repair.log" 2>&1 ||
        fail "tablebot --repair settle failed (log: $run/repair.log)"
    done
  fi
  [ "$(sql dov -e "SELECT COUNT(*) FROM play p JOIN game g ON g.ju = p.ju WHERE p.peifu IS NULL AND g.state NOT IN ('settled', 'cancelled', 'result')")" -eq 0 ] || return 1
  [ "$(sql dov -e "SELECT COUNT(*) FROM game WHERE state = 'result'")" -eq 0 ]
}
deadline=$(( $(date +%s) + 120 + 50 * games ))
until games_done; do
  faults
  kill -0 "$bot_b" 2>/dev/null || { show_log "$run/tablebot-b.log"; fail "tablebot B ended during the games"; }
  [ $bot_killed -eq 1 ] || kill -0 "$bot_a" 2>/dev/null || { show_log "$run/tablebot-a.log"; fail "tablebot A ended before it was killed"; }
  [ ! -f "$run/rejoin.failed" ] || fail "node 1 did not rejoin (log: $run/galera.log)"
  [ "$(date +%s)" -lt "$deadline" ] || { show_log "$run/tablebot-b.log"; fail "timed out: the games did not finish"; }
  sleep 0.5
done
faults

# ---------------------------------------------------------------- stop, then check
stop_pid "$members_pid"
stop_pid "$bot_b"
curl -sf --max-time 10 "${page_url}transcript.json" >"$run/transcript.json" || fail "could not read the transcript"
curl -sf --max-time 10 "${page_url}counters.txt" >"$run/counters.txt" || true

echo
problems=()
echo "per member: start - stakes + credits = final balance"
sql -e "
  SELECT s.userid, s.yue AS start, COALESCE(SUM(p.jine), 0) AS stakes,
         COALESCE(SUM(CASE WHEN p.peifu IS NOT NULL THEN p.jine + p.peifu END), 0) AS credits,
         u.yue AS final,
         IF(s.yue - COALESCE(SUM(p.jine), 0)
              + COALESCE(SUM(CASE WHEN p.peifu IS NOT NULL THEN p.jine + p.peifu END), 0) = u.yue,
            'ok', 'WRONG') AS money
  FROM demo_check.start_balance s JOIN dov.user u ON u.userid = s.userid
  LEFT JOIN dov.play p ON p.userid = s.userid GROUP BY s.userid, s.yue, u.yue" | sed 's/^/  /' | tee "$run/money.txt"
grep -q WRONG "$run/money.txt" && problems+=("a member's balance is not start - stakes + credits")

echo "the audit and the tables on every node:"
reference=""
for n in 1 2 3; do
  status=0
  TABLEBOT_DATABASE_NODES="127.0.0.1:$(cat "$run/galera/port$n")" \
    "$bot_bin" --audit --config "$run/tablebot.toml" >"$run/audit-node$n.txt" 2>&1 || status=$?
  sums=$(node_sql "$n" -e "CHECKSUM TABLE dov.user, dov.play, dov.ledger, dov.game" | awk '{print $2}' | tr '\n' ' ')
  echo "  node $n: audit $([ $status -eq 0 ] && echo holds || echo "FAILS ($status)"); checksums $sums"
  [ $status -eq 0 ] || problems+=("the audit does not hold on node $n")
  [ -z "$reference" ] && reference=$sums
  [ "$sums" = "$reference" ] || problems+=("node $n's tables differ from node 1's")
done

# Every reply to a member is the truth: no "not booked" (系统繁忙，本次下注未入账) for a
# message whose stake is in the ledger.
sql -e "SELECT SUBSTRING_INDEX(cause, ':', -1) FROM dov.ledger WHERE kind = 'stake'" | sort -u >"$run/booked_messages.txt"
python3 - "$run/transcript.json" "$run/booked_messages.txt" >"$run/truth.txt" <<'PY'
import json, sys
entries = json.load(open(sys.argv[1]))["entries"]
booked = set(open(sys.argv[2]).read().split())
unavailable = [e for e in entries if e.get("reply_to") and "本次下注未入账" in e.get("html", "")]
lied = [e["reply_to"] for e in unavailable if str(e["reply_to"]) in booked]
confirmed = json.load(open(sys.argv[1]))["confirmations"]
answered = {str(c["reply_to"]) for c in confirmed}
print(len(unavailable), len(lied), len(booked - answered), " ".join(sorted(booked - answered)))
PY
read -r unavailable lied unconfirmed unconfirmed_ids <"$run/truth.txt" || true
echo "the members were told the truth:"
echo "  refusals \"not booked, try again\": $unavailable, of which for a booked bet: $lied"
echo "  booked messages never confirmed: $unconfirmed${unconfirmed_ids:+ (messages $unconfirmed_ids)}"
[ "${lied:-1}" -eq 0 ] || problems+=("$lied members were told \"not booked\" for a booked bet")
# A bot killed between a booking and its confirmation cannot send it: only bets of the game
# it was killed in may be booked and unconfirmed.
if [ "${unconfirmed:-0}" -gt 0 ]; then
  kill_game=$(game_number $bot_kill_game)
  outside=0
  for id in $unconfirmed_ids; do
    [ "$(sql dov -e "SELECT COUNT(*) FROM ledger WHERE kind = 'stake' AND cause LIKE '%:$id' AND ju <> '$kill_game'")" -eq 0 ] || outside=$((outside + 1))
  done
  [ $outside -eq 0 ] || problems+=("$outside booked bets outside the killed bot's game were never confirmed")
fi

unanswered=$(grep -c -- '-> failed' "$run/members.log" || true)
echo "figures:"
echo "  member posts that got no HTTP answer (in flight when a bot died; Telegram delivers them again): $unanswered"
echo "  database node killed in game $node_game: $unavailable bets refused as unavailable while the pool moved"
echo "  takeover: B served $takeover_ms ms and booked its first bet $first_booking_ms ms after A's SIGKILL (lease $lease_seconds s)"
grep -h "database node .* lost; the pool writes through" "$run"/tablebot-*.log | sed 's/^/  /' | head -n 2

if [ ${#problems[@]} -eq 0 ]; then
  echo "cluster rehearsal: holds ($(sql dov -e 'SELECT COUNT(*) FROM play') bets, $games games, logs in $run)"
  exit 0
fi
for p in "${problems[@]}"; do echo "cluster rehearsal: $p" >&2; done
echo "cluster rehearsal: FAILED (logs in $run)"
exit 1
