# Faults at chosen moments of a game's life, for scripts/demo.sh --schedule (written by
# scripts/faults.sh from a seed). Sourced by demo.sh, whose variables and functions it
# uses: run, sql, say, start_table, table_pid, table_port, games, seed, betting_seconds,
# bot_pid, start_bot, bot_env, bot_back, wait_until, take_over_frozen_bot, term_bot.
#
# A schedule has one fault a line, "GAME PHASE KIND [ARGS]" ('#' starts a comment):
#   GAME   the game it belongs to, counting every betting open the table sent, from 1
#   PHASE  open (betting has opened), last_call (2.5 s before betting closes), closed
#          (dealing), result (the cards are out and the Result is on its way),
#          settlement (the Result was sent: the bot is settling)
#   KIND   database:  db-down SECONDS | db-lock SECONDS MEMBER | db-kill
#          feed:      feed-drop | table-restart | table-cancel
#                     | result-repeat | result-late | result-foreign | result-contradict
#          Telegram:  tg-flood N | tg-slow MS SECONDS | tg-blackhole SECONDS
#                     | tg-repeat POSTS COPIES | tg-burst N
#                     | tg-skew SECONDS DURATION AHEAD  (posts for DURATION seconds dated
#                       SECONDS behind the clock, or ahead when AHEAD is 1)
#          the bot:   bot-kill | bot-freeze | bot-term
# A fault fires at the first poll (every 0.2 s) at which its game has reached its phase,
# or any later game has begun. Each firing is a line in RUN/faults.log; problems the
# runner sees while injecting (a slow SIGTERM, a fenced instance that went on serving)
# are lines in RUN/fault-problems.txt, for the final check.

inject_kinds="db-down db-lock db-kill feed-drop table-restart table-cancel result-repeat result-late result-foreign result-contradict tg-flood tg-slow tg-blackhole tg-repeat tg-burst tg-skew bot-kill bot-freeze bot-term"
inject_phases="open last_call closed result settlement"

fault_game=()
fault_phase=()
fault_kind=()
fault_args=()
fault_fired=()
inject_bg_pids=()
inject_opened_ms=()  # when the injector first saw each game's betting open (index = game)

# inject_load FILE: reads and checks the schedule; exits 2 on a line it does not know.
inject_load() {
  local game phase kind args
  : >"$run/faults.log"
  : >"$run/fault-problems.txt"
  : >"$run/deaf.txt"
  while read -r game phase kind args; do
    [ -n "${game:-}" ] && [ "${game:0:1}" != "#" ] || continue
    if ! [[ "$game" =~ ^[0-9]+$ ]] || [[ " $inject_phases " != *" $phase "* ]] ||
       [[ " $inject_kinds " != *" $kind "* ]] || ! [[ "$args" =~ ^[0-9\ ]*$ ]]; then
      echo "demo: bad schedule line: $game $phase $kind $args" >&2
      exit 2
    fi
    fault_game+=("$game")
    fault_phase+=("$phase")
    fault_kind+=("$kind")
    fault_args+=("$args")
    fault_fired+=(0)
  done <"$1"
  say "fault schedule: ${#fault_kind[@]} faults"
}

# The table's progress from its log: "GAMES EVENT", the betting opens so far and the last
# event of the latest game (open, dealing, road, result, cancel).
table_progress() {
  awk '/ send \{"action":"Betting"/ { n++; e = "open" }
       / send \{"action":"Dealing"/ { e = "dealing" }
       / send \{"action":"Road"/    { e = "road" }
       / send \{"action":"Result"/  { e = "result" }
       / send \{"action":"Cancel"/  { e = "cancel" }
       END { print n + 0, (e == "" ? "none" : e) }' "$run/table.log"
}

# phase_reached GAME PHASE CURRENT_GAME EVENT NOW_MS
phase_reached() {
  local game=$1 phase=$2 current=$3 event=$4 now=$5
  [ "$current" -gt "$game" ] && return 0
  [ "$current" -eq "$game" ] || return 1
  case "$phase" in
    open) return 0 ;;
    last_call) [ "$now" -ge $(( ${inject_opened_ms[$game]:-$now} + betting_seconds * 1000 - 2500 )) ] ;;
    closed) [[ " dealing road result cancel " == *" $event "* ]] ;;
    result) [[ " road result cancel " == *" $event "* ]] ;;
    settlement) [[ " result cancel " == *" $event "* ]] ;;
  esac
}

# inject_poll: fires every fault whose moment has come.
inject_poll() {
  local progress current event now i
  progress=$(table_progress)
  read -r current event <<<"$progress"
  now=$(date +%s%3N)
  [ -n "${inject_opened_ms[$current]:-}" ] || inject_opened_ms[$current]=$now
  for i in "${!fault_kind[@]}"; do
    [ "${fault_fired[$i]}" -eq 0 ] || continue
    phase_reached "${fault_game[$i]}" "${fault_phase[$i]}" "$current" "$event" "$now" || continue
    fault_fired[$i]=1
    echo "$(date +%T.%3N) game $current ($event) for game ${fault_game[$i]} ${fault_phase[$i]}: ${fault_kind[$i]} ${fault_args[$i]}" >>"$run/faults.log"
    say "fault: ${fault_kind[$i]} ${fault_args[$i]} (game ${fault_game[$i]}, ${fault_phase[$i]})"
    # shellcheck disable=SC2086  # the arguments are digits and spaces
    inject_fault "${fault_kind[$i]}" ${fault_args[$i]}
  done
}

fault_problem() { echo "$*" >>"$run/fault-problems.txt"; say "fault problem: $*"; }

# A statement the runner's own connections carry, so that db-kill never picks them.
runner_mark="'fault-runner'"

# A span in which no tablebot could have heard the table (a killed, frozen or stopping
# bot until its successor is back, a dropped or restarted feed until it is back): a line
# "FROM_MS TO_MS KIND" in RUN/deaf.txt. A Result the table sent outside every span was
# heard by a serving bot, which must settle it by itself.
deaf_since() { deaf_from=$(date +%s%3N); }
deaf_until_now() { echo "$deaf_from $(( $(date +%s%3N) + ${1:-0} )) $2" >>"$run/deaf.txt"; }

inject_fault() {
  local kind=$1
  shift
  deaf_since
  case "$kind" in
    db-down)
      ( bash scripts/test-db.sh down "$run/db"; sleep "${1:-3}"; bash scripts/test-db.sh up "$run/db" ) \
        >>"$run/db.log" 2>&1 &
      inject_bg_pids+=($!) ;;
    db-lock)
      # One member's row held by another transaction: their bookings and payouts wait.
      local member=$((first_member + ${2:-0} % members))
      sql dov -e "BEGIN; SELECT yue FROM user WHERE userid = '$member' FOR UPDATE;
                  SELECT $runner_mark, SLEEP(${1:-3}); COMMIT;" >>"$run/db-faults.log" 2>&1 &
      inject_bg_pids+=($!) ;;
    db-kill)
      # Every member's row held for up to 4 s, so that the bot's next booking or payout
      # waits inside its transaction; that connection is killed, then the rows let go.
      ( sql dov -e "BEGIN; SELECT COUNT(*) FROM user FOR UPDATE; SELECT $runner_mark, SLEEP(4); COMMIT;" &
        local locker=$! victim="" i
        for i in $(seq 1 35); do
          sleep 0.1
          victim=$(sql -e "SELECT t.trx_mysql_thread_id FROM information_schema.innodb_trx t
                             JOIN information_schema.processlist p ON p.id = t.trx_mysql_thread_id
                           WHERE COALESCE(p.info, '') NOT LIKE '%fault-runner%' LIMIT 1" 2>/dev/null) || true
          [ -z "$victim" ] || break
        done
        if [[ "$victim" =~ ^[0-9]+$ ]]; then
          sql -e "KILL CONNECTION $victim" && echo "db-kill: killed connection $victim inside its transaction"
        else
          echo "db-kill: no transaction of the bot's to kill within 3.5 s"
        fi
        wait "$locker" ) >>"$run/db-faults.log" 2>&1 &
      inject_bg_pids+=($!) ;;
    feed-drop) echo drop >>"$run/table.ctl"; deaf_until_now 3000 "$kind" ;;
    table-cancel) echo cancel >>"$run/table.ctl" ;;
    result-*) echo "result ${kind#result-}" >>"$run/table.ctl" ;;
    table-restart)
      # Killed outright and started again on its port with the games still to play (the
      # game in play is lost: the bot must carry on, and its bets be refunded or settled).
      local opened left listened i
      opened=$(table_progress | cut -d' ' -f1)
      left=$((games - opened)); [ "$left" -ge 1 ] || left=1
      listened=$(grep -c 'listening on ws://127.0.0.1:' "$run/table.log" || true)
      kill -KILL "$table_pid" 2>/dev/null || true
      wait "$table_pid" 2>/dev/null || true
      start_table "$table_port" "$left" $((seed + 1000 + opened))
      for i in $(seq 1 50); do
        [ "$(grep -c 'listening on ws://127.0.0.1:' "$run/table.log" || true)" -gt "$listened" ] && break
        kill -0 "$table_pid" 2>/dev/null || { fault_problem "table-restart: the table did not start again on port $table_port"; break; }
        sleep 0.1
      done
      deaf_until_now 3000 "$kind" ;;
    tg-flood) echo "flood ${1:-5}" >>"$run/botapi.ctl" ;;
    tg-slow) echo "slow ${1:-1000} ${2:-10}" >>"$run/botapi.ctl" ;;
    tg-blackhole) echo "blackhole ${1:-5}" >>"$run/botapi.ctl" ;;
    tg-repeat) echo "repeat ${1:-3} ${2:-2}" >>"$run/members.ctl" ;;
    tg-burst) echo "burst ${1:-8}" >>"$run/members.ctl" ;;
    tg-skew)
      local offset=${1:-30}
      [ "${3:-0}" = 1 ] || offset=$((-offset))
      echo "skew $offset ${2:-10}" >>"$run/members.ctl" ;;
    bot-kill)
      kill -KILL "$bot_pid" 2>/dev/null || true
      wait "$bot_pid" 2>/dev/null || true
      start_bot "${bot_env[@]}"
      wait_until 60 "tablebot to come back" bot_back "$bot_pid" "$bot_log" tablebot
      deaf_until_now 2000 "$kind" ;;
    bot-freeze)
      take_over_frozen_bot
      deaf_until_now 2000 "$kind"
      [ -z "$takeover_problem" ] || fault_problem "fencing: $takeover_problem" ;;
    bot-term)
      term_bot
      deaf_until_now 2000 "$kind"
      [ -z "$term_problem" ] || fault_problem "SIGTERM: $term_problem" ;;
  esac
}

# inject_finish: waits for the faults still running in the background (a database brought
# back up, a lock let go) and names the faults whose moment never came.
inject_finish() {
  local pid i
  for pid in "${inject_bg_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  inject_bg_pids=()
  for i in "${!fault_kind[@]}"; do
    if [ "${fault_fired[$i]}" -eq 0 ]; then
      echo "not reached: game ${fault_game[$i]} ${fault_phase[$i]}: ${fault_kind[$i]} ${fault_args[$i]}" >>"$run/faults.log"
      say "fault never reached (the table ended first): ${fault_kind[$i]} (game ${fault_game[$i]}, ${fault_phase[$i]})"
    fi
  done
}
