#!/usr/bin/env bash
# The fault runner: short games under fault schedules drawn from seeds, every seed checked.
#
#   bash scripts/faults.sh --seeds N [--first-seed S]   N seeds from S (default: the clock)
#   bash scripts/faults.sh --seed S [--seed T ...]       replay seed S (same schedule)
#   bash scripts/faults.sh --ci                          the test command's handful: two
#                          seeds derived from the commit, and every seed in
#                          tests/faults/seeds.txt (seeds that once failed)
#   --commit-seeds N       with --ci: how many seeds to derive from the commit (default 2)
#
# Each seed plays --games games (default 3) at the demo's fast pace with the table
# simulator, the member simulator and the Bot API stand-in against tablebot and a MariaDB
# of its own (scripts/demo.sh --schedule), with 2 to 4 faults drawn from the seed at
# chosen moments of the games (scripts/lib/inject.sh lists the kinds and moments). After
# the games every invariant is checked (scripts/lib/checks.sh): the audit, each member's
# start - stakes + credits = final, no bet in a game left open, payouts by the table's
# result, refunds, every bet post booked and confirmed once or answered or logged, a
# frozen instance fenced, SIGTERM obeyed within 5 s.
#
# The schedule is printed with its seed. A failed seed keeps its run directory (logs, the
# transcript's tables, the databases' dump.sql) under the run directory, and unless
# --no-shrink, its schedule is tried again with faults left out one at a time to print the
# smallest schedule that still fails. At the end: seeds per hour, faults by kind, the
# failures and the operator repairs the bot needed.
#
# Options:
#   --games N          games per seed (default 3)
#   --build-dir DIR    the programs, built (default build); nothing is built here
#   --run-dir DIR      where runs are kept (default .faults)
#   --no-shrink        do not look for a smaller failing schedule
#   --jobs N           seeds played side by side (default 1); each brings up its own
#                      database server, so mind the machine's cores
#   --print-schedule   print the seeds' schedules and stop
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

seeds=0
first_seed=""
one_seed=""
ci=0
commit_seeds=2
games=3
build_dir=build
run_root=.faults
shrink=1
print_only=0
jobs=1
fixed_list=tests/faults/seeds.txt

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
  case "$1" in
    --seeds) seeds=${2:?--seeds needs a number}; shift ;;
    --first-seed) first_seed=${2:?--first-seed needs a number}; shift ;;
    --seed) one_seed+="${one_seed:+ }${2:?--seed needs a number}"; shift ;;
    --ci) ci=1 ;;
    --commit-seeds) commit_seeds=${2:?--commit-seeds needs a number}; shift ;;
    --games) games=${2:?--games needs a number}; shift ;;
    --build-dir) build_dir=${2:?--build-dir needs a directory}; shift ;;
    --run-dir) run_root=${2:?--run-dir needs a directory}; shift ;;
    --no-shrink) shrink=0 ;;
    --jobs) jobs=${2:?--jobs needs a number}; shift ;;
    --print-schedule) print_only=1 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "faults: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
for value in "$seeds" "$games" "$commit_seeds" "$jobs" ${first_seed:+"$first_seed"} $one_seed; do
  [[ "$value" =~ ^[0-9]+$ ]] || { echo "faults: not a number: $value" >&2; exit 2; }
done

# ---------------------------------------------------------------- the seeds
seed_list=()
if [ -n "$one_seed" ]; then
  read -r -a seed_list <<<"$one_seed"
elif [ $ci -eq 1 ]; then
  commit=$(git rev-parse --short=8 HEAD 2>/dev/null || date +%s | md5sum | cut -c1-8)
  base=$(( 16#$commit % 1000000 ))
  for ((i = 0; i < commit_seeds; i++)); do seed_list+=($((base + i))); done
  echo "faults: seeds from commit $commit: ${seed_list[*]:-none}"
  if [ -f "$fixed_list" ]; then
    while read -r s _; do
      [[ "${s:-}" =~ ^[0-9]+$ ]] && seed_list+=("$s")
    done <"$fixed_list"
    echo "faults: seeds that once failed ($fixed_list): ${seed_list[*]:$commit_seeds}"
  fi
elif [ "$seeds" -gt 0 ]; then
  [ -n "$first_seed" ] || first_seed=$(( $(date +%s) % 1000000 ))
  for ((i = 0; i < seeds; i++)); do seed_list+=($((first_seed + i))); done
else
  usage >&2
  exit 2
fi

# ---------------------------------------------------------------- schedules
# kind: the moments it may fire at
declare -A kind_phases=(
  [db-down]="open last_call closed result settlement"
  [db-lock]="open last_call settlement"
  [db-kill]="open last_call settlement"
  [feed-drop]="open last_call closed result settlement"
  [table-restart]="open last_call closed result"
  [table-cancel]="open last_call closed"
  [result-repeat]="open last_call closed"
  [result-late]="open last_call closed"
  [result-foreign]="open last_call closed"
  [result-contradict]="open last_call closed"
  [tg-flood]="open last_call closed result settlement"
  [tg-slow]="open last_call closed settlement"
  [tg-blackhole]="open last_call closed settlement"
  [tg-repeat]="open last_call"
  [tg-burst]="open result"
  [tg-skew]="open last_call"
  [bot-kill]="open last_call closed result settlement"
  [bot-freeze]="open last_call closed settlement"
  [bot-term]="open closed settlement"
)
kinds=(db-down db-lock db-kill feed-drop table-restart table-cancel result-repeat result-late
  result-foreign result-contradict tg-flood tg-slow tg-blackhole tg-repeat tg-burst bot-kill
  bot-freeze bot-term)

# Draws use bash's own generator, seeded per schedule, and never run in a subshell (which
# would not advance it): the same seed gives the same schedule.
draw=0
pick() { draw=$(( RANDOM % $1 )); }

# make_schedule SEED: the seed's faults, one "GAME PHASE KIND [ARGS]" a line.
make_schedule() {
  RANDOM=$1
  local count kind phases game args bot_faults=0 db_down=0 tries lines=()
  pick 3; count=$((2 + draw))
  while [ "$count" -gt 0 ]; do
    tries=0
    while :; do
      pick ${#kinds[@]}; kind=${kinds[$draw]}
      tries=$((tries + 1))
      # At most two faults of the bot itself and one outage of the database per seed:
      # each costs seconds of the seed's minute.
      if [[ "$kind" == bot-* ]] && [ $bot_faults -ge 2 ] && [ $tries -lt 50 ]; then continue; fi
      if [ "$kind" = db-down ] && [ $db_down -ge 1 ] && [ $tries -lt 50 ]; then continue; fi
      break
    done
    [[ "$kind" == bot-* ]] && bot_faults=$((bot_faults + 1))
    [ "$kind" = db-down ] && db_down=1
    read -r -a phases <<<"${kind_phases[$kind]}"
    pick ${#phases[@]}; local phase=${phases[$draw]}
    pick "$games"; game=$((1 + draw))
    args=""
    case "$kind" in
      db-down) pick 5; args=$((2 + draw)) ;;
      db-lock) pick 5; args=$((2 + draw)); pick 6; args+=" $draw" ;;
      tg-flood) pick 8; args=$((3 + draw)) ;;
      tg-slow) pick 6; args=$((500 * (1 + draw))); pick 11; args+=" $((5 + draw))" ;;
      tg-blackhole) pick 8; args=$((3 + draw)) ;;
      tg-repeat) pick 3; args=$((2 + draw)); pick 4; args+=" $((2 + draw))" ;;
      tg-burst) pick 11; args=$((5 + draw)) ;;
    esac
    lines+=("$game $phase $kind${args:+ $args}")
    count=$((count - 1))
  done
  # A member's messages dated off the bot's clock, in about one seed in six: drawn after the
  # faults above, so that adding it left every earlier seed's faults as they were.
  pick 6
  if [ "$draw" -eq 0 ]; then
    read -r -a phases <<<"${kind_phases[tg-skew]}"
    pick ${#phases[@]}; local skew_phase=${phases[$draw]}
    pick "$games"; game=$((1 + draw))
    pick 90; args=$((5 + draw))
    pick 10; args+=" $((3 + draw))"
    pick 2; args+=" $draw"
    lines+=("$game $skew_phase tg-skew $args")
  fi
  # Sorted by game once every draw is made (a pipe would run the draws in a subshell).
  printf '%s\n' "${lines[@]}" | sort -n -s -k1,1
}

if [ $print_only -eq 1 ]; then
  for s in "${seed_list[@]}"; do
    echo "seed $s:"
    make_schedule "$s" | sed 's/^/  /'
  done
  exit 0
fi

# ---------------------------------------------------------------- running
build_dir=$(cd "$build_dir" 2>/dev/null && pwd) || { echo "faults: no build directory $build_dir" >&2; exit 2; }
for program in host/tablebot tools/table_simulator tools/member_simulator tools/tablebot_botapi; do
  [ -x "$build_dir/$program" ] || { echo "faults: $build_dir/$program is not built" >&2; exit 2; }
done
mkdir -p "$run_root"
run_root=$(cd "$run_root" && pwd)
summary=$run_root/summary.txt
: >"$summary"

declare -A fired_by_kind=()
failed_seeds=()
repaired_seeds=0
restarted_seeds=0
restarts=0
never_reached=0
answers_taken_over=0
seeds_taken_over=0
feed_held=0
seeds_held=0
journals_read=0

# run_schedule SEED FILE DIR: one play under FILE's schedule in DIR; its output in
# DIR.out. Exit status as the demo's (0: every check held).
run_schedule() {
  local seed=$1 file=$2 dir=$3
  rm -rf "$dir"
  bash scripts/demo.sh --no-build --build-dir "$build_dir" --run-dir "$dir" --seed "$seed" \
    --games "$games" --schedule "$file" >"$dir.out" 2>&1
}

# What failed, from a run's output: the check's own lines, else the demo's last word.
failure_lines() {
  local out=$1
  if grep -q '^fault check: ' "$out"; then
    grep '^fault check: ' "$out" | grep -v '^fault check: FAILED$'
  else
    grep -E 'FAILED|fail' "$out" | tail -n 3
  fi
}

# play_seed SEED: plays the seed, prints its lines, and leaves its outcome in
# seed-SEED.status (0: held) beside the schedule, the fault log and the restarts.
play_seed() {
  local seed=$1 schedule_file=$run_root/seed-$1.schedule dir=$run_root/seed-$1
  local seed_started status=0 took repairs="" restarted=""
  rm -f "$run_root/seed-$seed".{faults,restarts,repairs,status,events}
  make_schedule "$seed" >"$schedule_file"
  { echo "faults: seed $seed, schedule:"; sed 's/^/  /' "$schedule_file"; } | flush_lines
  seed_started=$(date +%s)
  run_schedule "$seed" "$schedule_file" "$dir" || status=$?
  took=$(( $(date +%s) - seed_started ))
  [ ! -f "$dir/faults.log" ] || cp "$dir/faults.log" "$run_root/seed-$seed.faults"
  [ ! -f "$dir/restarts.txt" ] || cp "$dir/restarts.txt" "$run_root/seed-$seed.restarts"
  [ ! -f "$dir/repairs.txt" ] || cp "$dir/repairs.txt" "$run_root/seed-$seed.repairs"
  [ ! -s "$dir/repairs.txt" ] || repairs=$(tr '\n' ';' <"$dir/repairs.txt")
  [ ! -s "$dir/restarts.txt" ] || restarted=$(tr '\n' ';' <"$dir/restarts.txt")
  # What the bots did about the faults, counted from their logs before a passed run goes.
  { cat "$dir"/tablebot*.log 2>/dev/null || true; } | awk '
    /answers: sending / { for (i = 1; i < NF; i++) if ($i == "sending") taken += $(i + 1) }
    / held: this instance is not serving/ { held++ }
    /holds [0-9]+ marks and [0-9]+ refusals an earlier run could not write/ { journals++ }
    END { printf "%d %d %d\n", taken, held, journals }' >"$run_root/seed-$seed.events"
  echo "$status" >"$run_root/seed-$seed.status"
  if [ $status -eq 0 ]; then
    echo "faults: seed $seed holds (${took} s)${repairs:+; operator repairs: $repairs}${restarted:+; restarted: $restarted}" | tee -a "$summary"
    rm -rf "$dir"  # a passed seed keeps only its output, schedule and fault log
    return 0
  fi
  {
    echo "faults: seed $seed FAILED (${took} s); run kept in $dir (output $dir.out)"
    failure_lines "$dir.out" | sed 's/^/  /'
    [ -z "$repairs" ] || echo "  operator repairs: $repairs"
  } | flush_lines | tee -a "$summary"

  # The smallest schedule that still fails: faults left out one at a time, greedily.
  if [ $shrink -eq 1 ] && [ "$(wc -l <"$schedule_file")" -gt 1 ]; then
    cp "$schedule_file" "$run_root/seed-$seed.smallest"
    local n i
    n=$(wc -l <"$schedule_file")
    for ((i = n; i >= 1; i--)); do
      [ "$(wc -l <"$run_root/seed-$seed.smallest")" -gt 1 ] || break
      sed "${i}d" "$run_root/seed-$seed.smallest" >"$run_root/seed-$seed.try"
      echo "faults: seed $seed without \"$(sed -n "${i}p" "$run_root/seed-$seed.smallest")\"..."
      if run_schedule "$seed" "$run_root/seed-$seed.try" "$run_root/seed-$seed-shrink"; then
        echo "faults:   seed $seed holds: that fault is needed"
      else
        echo "faults:   seed $seed still fails: left out"
        mv "$run_root/seed-$seed.try" "$run_root/seed-$seed.smallest"
      fi
      rm -rf "$run_root/seed-$seed-shrink"
    done
    { echo "faults: smallest failing schedule of seed $seed:"
      sed 's/^/  /' "$run_root/seed-$seed.smallest"; } | flush_lines | tee -a "$summary"
  fi
}

# A block of lines written at once, so that seeds played side by side do not interleave.
flush_lines() { local all; all=$(cat); printf '%s\n' "$all"; }

started=$(date +%s)
if [ "$jobs" -le 1 ]; then
  for seed in "${seed_list[@]}"; do play_seed "$seed"; done
else
  # Seeds side by side, each with its own database server, table, stand-in and ports.
  running=0
  for seed in "${seed_list[@]}"; do
    if [ $running -ge "$jobs" ]; then wait -n || true; running=$((running - 1)); fi
    play_seed "$seed" &
    running=$((running + 1))
  done
  wait || true
fi
for seed in "${seed_list[@]}"; do
  # Faults that fired, by kind (a fault whose moment never came is counted apart).
  if [ -f "$run_root/seed-$seed.faults" ]; then
    while read -r line; do
      if [[ "$line" == "not reached"* ]]; then never_reached=$((never_reached + 1)); continue; fi
      kind=$(sed -nE 's/.*: ([a-z-]+)( [0-9 ]*)?$/\1/p' <<<"$line")
      [ -n "$kind" ] && fired_by_kind[$kind]=$(( ${fired_by_kind[$kind]:-0} + 1 ))
    done <"$run_root/seed-$seed.faults"
  fi
  if [ -s "$run_root/seed-$seed.restarts" ]; then
    restarts=$((restarts + $(wc -l <"$run_root/seed-$seed.restarts")))
    restarted_seeds=$((restarted_seeds + 1))
  fi
  [ ! -s "$run_root/seed-$seed.repairs" ] || repaired_seeds=$((repaired_seeds + 1))
  if [ -s "$run_root/seed-$seed.events" ]; then
    read -r taken held journals <"$run_root/seed-$seed.events"
    answers_taken_over=$((answers_taken_over + taken))
    [ "$taken" -eq 0 ] || seeds_taken_over=$((seeds_taken_over + 1))
    feed_held=$((feed_held + held))
    [ "$held" -eq 0 ] || seeds_held=$((seeds_held + 1))
    journals_read=$((journals_read + journals))
  fi
  [ "$(cat "$run_root/seed-$seed.status" 2>/dev/null || echo 1)" = 0 ] || failed_seeds+=("$seed")
done
elapsed=$(( $(date +%s) - started ))

# ---------------------------------------------------------------- figures
echo
echo "faults: ${#seed_list[@]} seeds in ${elapsed} s ($(( ${#seed_list[@]} * 3600 / (elapsed > 0 ? elapsed : 1) )) seeds per hour); ${#failed_seeds[@]} failed${failed_seeds[*]:+: ${failed_seeds[*]}}"
line="faults injected by kind:"
for kind in "${kinds[@]}" tg-skew; do
  [ -z "${fired_by_kind[$kind]:-}" ] || line+=" $kind ${fired_by_kind[$kind]};"
done
echo "$line"
echo "faults whose moment never came (the table ended first): $never_reached; seeds that needed an operator's repair: $repaired_seeds"
echo "tablebot ended by itself and was started again (as systemd would): $restarts times in $restarted_seeds seeds"
echo "answers an earlier instance owed, sent by its successor: $answers_taken_over in $seeds_taken_over seeds; journals of unwritten answers read at a start: $journals_read"
echo "feed messages held while an instance had paused serving, run once it served again: $feed_held in $seeds_held seeds"
echo "summary: $summary"
[ ${#failed_seeds[@]} -eq 0 ]
