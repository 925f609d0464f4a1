#!/usr/bin/env bash
# The fault runner's own checks (scripts/lib/checks.sh) against a small played record in
# the `mariadb` fixture's server: the record as it should be holds, and each deliberately
# broken copy is caught by the check that names it.
#
#   oracle_test.sh SOURCE_DIR TEST_DB_DIR
#
# The record: members A and B with 1000 each; game 7001 dealt banker (A's 庄100 booked
# and paid 95, B's 闲100 booked and lost, B's 庄50 refused, A's 和10 too late and logged);
# game 7002 called off (A's 庄200 booked and refunded); B's chat and 幸运6200 (no side token
# first: chat to the bot) unanswered.
set -euo pipefail
source_dir=$1
db_dir=$2
cd "$source_dir"
# shellcheck source=../../scripts/lib/checks.sh
source scripts/lib/checks.sh

work=$(mktemp -d)
suffix=$$
bot_db=faults_oracle_bot_$suffix
check_db=faults_oracle_check_$suffix
client=$(command -v mariadb || command -v mysql)
(umask 077
 printf '[client]\nuser=%s\npassword=%s\nsocket=%s\ndefault-character-set=utf8mb4\n' \
   "$(cat "$db_dir/user")" "$(cat "$db_dir/password")" "$(cat "$db_dir/socket")" >"$work/client.cnf")
sql() { "$client" --defaults-file="$work/client.cnf" --batch --skip-column-names "$@"; }
sql_table() { "$client" --defaults-file="$work/client.cnf" --table "$@"; }
cleanup() {
  sql -e "DROP DATABASE IF EXISTS $bot_db; DROP DATABASE IF EXISTS $check_db;" || true
  rm -rf "$work"
}
trap cleanup EXIT

A=910000001
B=910000002

# A fresh copy of the record: databases and the logs a run leaves.
make_record() {
  sql -e "DROP DATABASE IF EXISTS $bot_db; DROP DATABASE IF EXISTS $check_db;
          CREATE DATABASE $bot_db CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin;
          CREATE DATABASE $check_db CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin;"
  cat store/migrations/[0-9][0-9][0-9]_*.sql | sql "$bot_db"
  sql "$bot_db" <<SQL
INSERT INTO user (userid, yue, liushui) VALUES ('$A', 1000, 0), ('$B', 1000, 0);
INSERT INTO ledger (userid, amount, kind, cause, time) VALUES
  ('$A', 1000, 'opening', 'opening:$A', NOW()), ('$B', 1000, 'opening', 'opening:$B', NOW());
CREATE TABLE $check_db.start_balance AS SELECT userid, yue FROM user;
INSERT INTO game (ju, state, result_codes) VALUES ('7001', 'settled', '1'), ('7002', 'cancelled', '');
INSERT INTO play (id, userid, name, ju, fangwei, jine, time, peilv, zhuangtai, peifu) VALUES
  (1, '$A', 'A', '7001', '庄', 100, NOW(), 0.95, '1', 95),
  (2, '$B', 'B', '7001', '闲', 100, NOW(), 1, '1', NULL),
  (3, '$A', 'A', '7002', '庄', 200, NOW(), 0.95, '0', 0);
INSERT INTO ledger (userid, amount, kind, cause, ju, time) VALUES
  ('$A', -100, 'stake', 'stake:$A:1001', '7001', NOW()),
  ('$B', -100, 'stake', 'stake:$B:1002', '7001', NOW()),
  ('$A', 195, 'payout', 'payout:1', '7001', NOW()),
  ('$A', -200, 'stake', 'stake:$A:1005', '7002', NOW()),
  ('$A', 200, 'refund', 'refund:3', '7002', NOW());
UPDATE user SET yue = 1095 WHERE userid = '$A';
UPDATE user SET yue = 900 WHERE userid = '$B';
SQL
  cat >"$work/members.log" <<EOF
12:00:01.000 [members] post #1001 A($A) [open bet] 庄100 -> HTTP 200
12:00:02.000 [members] post #1002 B($B) [open bet] 闲100 -> HTTP 200
12:00:03.000 [members] post #1003 B($B) [open odd] 庄50 -> HTTP 200
12:00:04.000 [members] post #1004 A($A) [after bet] 和10 -> HTTP 200
12:00:05.000 [members] post #1005 A($A) [open bet] 庄200 -> HTTP 200
12:00:06.000 [members] post #1006 B($B) [open chat] 你好 -> HTTP 200
12:00:06.500 [members] post #1007 B($B) [open odd] 幸运6200 -> HTTP 200
12:00:07.000 [members] post #1008 B($B) [open bet] 庄300 -> failed: connection refused
EOF
  printf '1001\t7001\t100\t900\n1002\t7001\t100\t900\n1005\t7002\t200\t995\n' >"$work/confirmations.tsv"
  printf '1003\trefused\n' >"$work/refusals.tsv"
  cat >"$work/table.log" <<'EOF'
12:00:09.000 [table] send {"action":"Result","data":{"rId":"7001","result":"1"},"time":1}
EOF
  echo "12:00:05.000 bet not taken (after the close): member $A (A), game 7001, message 1004, \"和10\"; not answered" \
    >"$work/tablebot.log"
  # Instance i1 was frozen and taken over by i2; it woke at 1700000005000.
  echo "i1 1700000005000" >"$work/fenced.txt"
  printf '1700000001000\ti1\tsendMessage\n1700000006000\ti2\tsendMessage\n' >"$work/requests.tsv"
}

# The checks as the fault runner runs them; `problems` holds what failed.
run_checks() {
  checks_load "$work"
  check_member_money >/dev/null
  audit_status=0
  check_payouts >/dev/null
  check_invariants >/dev/null
}

failures=0
expect() {  # expect NAME PATTERN: the problems name PATTERN (or none, for "")
  local name=$1 pattern=$2 joined
  joined=$(printf '%s\n' "${problems[@]}")
  if [ -z "$pattern" ]; then
    if [ ${#problems[@]} -eq 0 ]; then echo "ok: $name holds"; return; fi
  elif grep -q -- "$pattern" <<<"$joined"; then
    echo "ok: $name caught: $(grep -- "$pattern" <<<"$joined" | head -n1)"
    return
  fi
  echo "FAIL: $name: expected ${pattern:-no problem}, got: ${joined:-nothing}"
  failures=$((failures + 1))
}

make_record
run_checks
expect "the record as played" ""

# Each case: a name, the breakage (shell run after make_record), what must be named.
cases=(
  "a balance changed by hand|sql $bot_db -e \"UPDATE user SET yue = yue + 1 WHERE userid = '$A'\"|^member money: 1 members"
  "a bet left in an open game|sql $bot_db -e \"UPDATE game SET state = 'open' WHERE ju = '7001'\"|^stranded money: 2 bets.*7001(open)"
  "a confirmation sent twice|printf '1001\t7001\t100\t900\n' >>$work/confirmations.tsv|^messages: 2 confirmed twice.*1001"
  "a booked bet never confirmed|sed -i '/^1002/d' $work/confirmations.tsv|^messages: 1 booked bet posts never confirmed (message ids 1002"
  "a bet post met with silence|sed -i '/message 1004/d' $work/tablebot.log|^messages: 1 bet posts neither booked, answered nor logged (message ids 1004"
  "a merged refusal answering a later post too|sed -i '/message 1004/d' $work/tablebot.log; printf '1001\trefused\t2\n' >>$work/refusals.tsv|"
  "a booked bet told unavailable|printf '1001\tunavailable\n' >>$work/refusals.tsv|^messages: 1 booked bet posts told \"unavailable\""
  "a winning bet paid wrong|sql $bot_db -e \"UPDATE play SET peifu = 96 WHERE id = 1; UPDATE user SET yue = yue + 1 WHERE userid = '$A'\"|^payouts: 1 bets"
  "a fenced instance sending after it woke|printf '1700000005200\ti1\tsendMessage\n' >>$work/requests.tsv|^fencing: .*i1: sendMessage 1"
  "a cancelled game's bet not refunded|sql $bot_db -e \"DELETE FROM ledger WHERE cause = 'refund:3'\"|^refunds: 1 bets"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name breakage pattern <<<"$entry"
  make_record
  eval "$breakage"
  run_checks
  expect "$name" "$pattern"
done

[ $failures -eq 0 ] || { echo "$failures of the runner's checks missed a broken record"; exit 1; }
echo "every broken record was caught"
