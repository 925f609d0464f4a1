# The money and message checks of a played run, shared by scripts/demo.sh and the fault
# runner (scripts/faults.sh through demo.sh --schedule). Sourced, not run.
#
# The caller defines:
#   sql            runs the mariadb client on the run's server (--batch --skip-column-names)
#   sql_table      the same with --table output
#   check_db       a scratch database for the check's own tables (made by the caller, with
#                  start_balance (userid, yue): every member's balance before play)
#   bot_db         the bot's database
# Every check_* function prints its finding and sets variables named in its comment; the
# caller decides which findings fail its run. Only digits, commas and plain game numbers
# from the logs reach the statements.

# checks_load RUN: the members' posts (members.log), the bot's confirmations and refusals
# as the group saw them (confirmations.tsv, refusals.tsv from the Bot API stand-in), the
# table's results (table.log: its own "send" lines; faults it sent are logged otherwise)
# and the message ids every bot log names, into check_db.
checks_load() {
  local run=$1
  checks_run=$run
  {
    echo "USE $check_db;"
    echo "DROP TABLE IF EXISTS post, confirmation, refusal, table_result, logged_message;"
    echo "CREATE TABLE post (message_id BIGINT PRIMARY KEY, userid VARCHAR(32), intent VARCHAR(16), delivered TINYINT, bet_like TINYINT);"
    echo "CREATE TABLE confirmation (seq INT PRIMARY KEY, reply_to BIGINT, game VARCHAR(64), stake BIGINT, balance BIGINT, member VARCHAR(32));"
    echo "CREATE TABLE refusal (seq INT PRIMARY KEY, reply_to BIGINT, unavailable TINYINT, parts INT);"
    echo "CREATE TABLE table_result (ju VARCHAR(64) PRIMARY KEY, codes VARCHAR(32));"
    echo "CREATE TABLE logged_message (message_id BIGINT PRIMARY KEY);"
    # A post is bet-like when the bot's intake would take it for a bet: after the side
    # emoji are removed, it starts with a side token (ASCII letters in either case) and
    # holds a digit. Other posts are chat, which the bot rightly leaves unanswered.
    perl -ne '
      next unless /\[members\] post #(\d+) .*\((\d+)\) \[[a-z]+ ([a-z]+)\] (.*) -> (.*)$/;
      my ($id, $member, $intent, $text, $outcome) = ($1, $2, $3, $4, $5);
      $text =~ s/\xF0\x9F\x94\xB4|\xF0\x9F\x94\xB5|\xF0\x9F\x9F\xA2|\xE2\x9D\xA4\xEF\xB8\x8F|\xF0\x9F\x92\x99//g;
      my $lower = lc $text;
      my $bet_like = ($lower =~ /^(?:[zxhdl]|庄|闲|和|对子|sb|三宝)/ && $lower =~ /[0-9]/) ? 1 : 0;
      printf "INSERT IGNORE INTO post VALUES (%d, %s, %s, %d, %d);\n", $id, "\x27$member\x27",
        "\x27$intent\x27", $outcome eq "HTTP 200" ? 1 : 0, $bet_like;' "$run/members.log"
    # A merged confirmation's line names its member (5th column); a lone one answers the post.
    awk -F '\t' '$1 ~ /^[0-9]+$/ && $2 ~ /^[A-Za-z0-9_-]+$/ && $3 ~ /^[0-9]+$/ && $4 ~ /^-?[0-9]+$/ && $5 ~ /^[0-9]*$/ {
      printf "INSERT INTO confirmation VALUES (%d, %s, '"'"'%s'"'"', %s, %s, '"'"'%s'"'"');\n", NR, $1, $2, $3, $4, $5 }' "$run/confirmations.tsv"
    if [ -f "$run/refusals.tsv" ]; then
      awk -F '\t' '$1 ~ /^[0-9]+$/ && ($2 == "refused" || $2 == "unavailable") {
        printf "INSERT INTO refusal VALUES (%d, %s, %d, %d);\n", NR, $1, $2 == "unavailable", ($3 ~ /^[0-9]+$/ && $3 > 0) ? $3 : 1 }' "$run/refusals.tsv"
    fi
    sed -nE 's/.*send \{"action":"Result".*"rId":"([0-9]+)".*"result":"([0-9,]*)".*/INSERT IGNORE INTO table_result VALUES ('"'"'\1'"'"', '"'"'\2'"'"');/p' "$run/table.log"
    { cat "$run"/tablebot*.log 2>/dev/null || true; } | { grep -oE 'message [0-9]+' || true; } |
      sort -u | sed -E 's/message ([0-9]+)/INSERT IGNORE INTO logged_message VALUES (\1);/'
  } | sql
}

# Per member: start - stakes + payouts + staff credits - staff debits = final balance
# (printed as a table). Payouts are what settled bets paid back (stake and winnings, or the
# stake of a refunded bet); staff moves are the ledger rows the admin chat caused.
# Sets ledger_wrong (members whose balance differs).
check_member_money() {
  echo "per member: start - stakes + payouts + staff credits - staff debits = final balance"
  sql -e "
    CREATE OR REPLACE VIEW $check_db.member_money AS
    SELECT s.userid AS member,
           COALESCE((SELECT MAX(p.name) FROM $bot_db.play p WHERE p.userid = s.userid), '') AS name,
           s.yue AS start,
           (SELECT COALESCE(SUM(p.jine), 0) FROM $bot_db.play p WHERE p.userid = s.userid) AS stakes,
           (SELECT COALESCE(SUM(p.jine + p.peifu), 0) FROM $bot_db.play p
             WHERE p.userid = s.userid AND p.peifu IS NOT NULL) AS payouts,
           (SELECT COALESCE(SUM(l.amount), 0) FROM $bot_db.ledger l
             WHERE l.userid = s.userid AND l.cause LIKE 'admin:%' AND l.amount > 0) AS staff_in,
           (SELECT COALESCE(-SUM(l.amount), 0) FROM $bot_db.ledger l
             WHERE l.userid = s.userid AND l.cause LIKE 'admin:%' AND l.amount < 0) AS staff_out,
           u.yue AS final
    FROM $check_db.start_balance s
    JOIN $bot_db.user u ON u.userid = s.userid" || return 1
  sql_table -e "
    SELECT member, name, start, stakes, payouts, staff_in, staff_out, final,
           IF(start - stakes + payouts + staff_in - staff_out = final, 'ok', 'WRONG') AS \`check\`
    FROM $check_db.member_money ORDER BY member" | sed 's/^/  /'
  ledger_wrong=$(sql -e "SELECT COUNT(*) FROM $check_db.member_money
                         WHERE start - stakes + payouts + staff_in - staff_out <> final")
}

# The bot's own audit (BOT --audit --config CONFIG): every balance against the ledger of
# its changes, every game's stakes and payouts against its ledger rows, every bet against
# a known game. Output in RUN/audit.txt. Sets audit_status (0 = holds).
check_audit() {
  local bot=$1 config=$2 run=$3
  echo "the bot's audit (tablebot --audit):"
  audit_status=0
  "$bot" --audit --config "$config" >"$run/audit.txt" 2>>"$run/audit.log" || audit_status=$?
  sed 's/^/  /' "$run/audit.txt"
}

# Stakes: the sum of every confirmation the bot posted for a game (the side lines of
# "投注成功") against the stakes booked for that game.
# Sets stake_games_wrong, confirmed_stake, games_with_bets, stakes_booked.
check_confirmed_stakes() {
  games_with_bets=$(sql -e "SELECT COUNT(DISTINCT ju) FROM $bot_db.play")
  stakes_booked=$(sql -e "SELECT COALESCE(SUM(jine), 0) FROM $bot_db.play")
  stake_games_wrong=$(sql -e "
    SELECT COUNT(*) FROM (
      SELECT g.ju, COALESCE(c.s, 0) AS confirmed, COALESCE(b.s, 0) AS booked
      FROM (SELECT ju FROM $bot_db.play UNION SELECT game FROM $check_db.confirmation) g
      LEFT JOIN (SELECT game, SUM(stake) s FROM $check_db.confirmation GROUP BY game) c ON c.game = g.ju
      LEFT JOIN (SELECT ju, SUM(jine) s FROM $bot_db.play GROUP BY ju) b ON b.ju = g.ju) x
    WHERE confirmed <> booked")
  confirmed_stake=$(sql -e "SELECT COALESCE(SUM(stake), 0) FROM $check_db.confirmation")
  echo "  stakes confirmed in the group, per game, = stakes booked: $((games_with_bets - stake_games_wrong))/$games_with_bets games agree ($confirmed_stake confirmed, $stakes_booked booked)"
}

# Balances: every confirmation states the member's balance after that booking. The ledger
# says: start - stakes of earlier games + their payouts + staff moves booked before the
# game's first stake - the stakes confirmed so far in this game (a member's bets are
# booked and confirmed one message at a time, in order; games in the order of their first
# booking; the demo's staff move while a game's betting is closed).
# Sets balance_checked, balance_wrong, unmatched.
check_stated_balances() {
  local rows
  rows=$(sql -e "
    WITH conf AS (
      SELECT x.userid, x.game, x.balance,
             SUM(x.stake) OVER (PARTITION BY x.userid, x.game ORDER BY x.seq) AS stakes_so_far
      FROM (SELECT c.seq, c.game, c.stake, c.balance, IF(c.member <> '', c.member, p.userid) AS userid
            FROM $check_db.confirmation c LEFT JOIN $check_db.post p ON p.message_id = c.reply_to) x
      WHERE x.userid IS NOT NULL),
    game_order AS (SELECT ju, MIN(id) AS first_bet FROM $bot_db.play GROUP BY ju),
    ledger AS (
      SELECT f.balance,
             s.yue - f.stakes_so_far
               - (SELECT COALESCE(SUM(p.jine), 0) FROM $bot_db.play p JOIN game_order o ON o.ju = p.ju
                  WHERE p.userid = f.userid AND o.first_bet < g.first_bet)
               + (SELECT COALESCE(SUM(p.jine + p.peifu), 0) FROM $bot_db.play p JOIN game_order o ON o.ju = p.ju
                  WHERE p.userid = f.userid AND o.first_bet < g.first_bet AND p.peifu IS NOT NULL)
               + (SELECT COALESCE(SUM(l.amount), 0) FROM $bot_db.ledger l
                  WHERE l.userid = f.userid AND l.cause LIKE 'admin:%'
                    AND l.id < (SELECT MIN(k.id) FROM $bot_db.ledger k
                                WHERE k.ju = f.game AND k.kind = 'stake')) AS expected
      FROM conf f
      JOIN $check_db.start_balance s ON s.userid = f.userid
      JOIN game_order g ON g.ju = f.game)
    SELECT COUNT(*), COALESCE(SUM(balance <> expected), 0) FROM ledger")
  read -r balance_checked balance_wrong <<<"$rows"
  unmatched=$(sql -e "SELECT COUNT(*) FROM $check_db.confirmation c LEFT JOIN $check_db.post p ON p.message_id = c.reply_to WHERE p.userid IS NULL AND c.member = ''")
  echo "  balances stated in the confirmations = the ledger at that moment: $((balance_checked - balance_wrong))/$balance_checked confirmations agree$([ "$unmatched" -gt 0 ] && echo "; $unmatched confirmations answer no known member post")"
}

# Payouts: against the table's own results (codes 1 banker, 2 player, 3 tie, 4 banker
# pair, 5 player pair, 6 lucky 6, stored as side l), every bet on a winning side is paid
# stake x odds (truncated) and every other bet is unpaid. Bets of a game the bot called
# off are checked by check_refunds instead.
# Sets payout_checked, payout_won, payout_wrong, unsettled.
check_payouts() {
  local rows
  rows=$(sql -e "
    SELECT COUNT(*),
           COALESCE(SUM(win), 0),
           COALESCE(SUM(CASE WHEN win AND (peifu IS NULL OR peifu <> FLOOR(jine * peilv + 1e-6)) THEN 1
                             WHEN NOT win AND peifu IS NOT NULL THEN 1 ELSE 0 END), 0)
    FROM (
      SELECT p.jine, p.peilv, p.peifu,
             FIND_IN_SET(CASE p.fangwei WHEN '庄' THEN '1' WHEN '闲' THEN '2' WHEN '和' THEN '3'
                                        WHEN '庄对' THEN '4' WHEN '闲对' THEN '5' WHEN 'l' THEN '6' END,
                         t.codes) > 0 AS win
      FROM $bot_db.play p JOIN $check_db.table_result t ON t.ju = p.ju
      WHERE NOT EXISTS (SELECT 1 FROM $bot_db.game g WHERE g.ju = p.ju AND g.state = 'cancelled')) x")
  read -r payout_checked payout_won payout_wrong <<<"$rows"
  unsettled=$(sql -e "SELECT COUNT(*) FROM $bot_db.play p LEFT JOIN $check_db.table_result t ON t.ju = p.ju WHERE t.ju IS NULL")
  echo "  payouts against the table's results: $((payout_checked - payout_wrong))/$payout_checked bets right ($payout_won winning bets paid stake x odds, the rest unpaid)$([ "$unsettled" -gt 0 ] && echo "; $unsettled bets of a game without a result")"
}

# Stranded money: every bet belongs to a game that is settled or cancelled.
# Sets stranded_bets and stranded_games (the games, space-separated).
check_stranded() {
  stranded_bets=$(sql -e "
    SELECT COUNT(*) FROM $bot_db.play p LEFT JOIN $bot_db.game g ON g.ju = p.ju
    WHERE g.ju IS NULL OR g.state NOT IN ('settled', 'cancelled')")
  stranded_games=$(sql -e "
    SELECT DISTINCT CONCAT(p.ju, '(', COALESCE(g.state, 'no game row'), ')')
    FROM $bot_db.play p LEFT JOIN $bot_db.game g ON g.ju = p.ju
    WHERE g.ju IS NULL OR g.state NOT IN ('settled', 'cancelled')" | tr '\n' ' ')
  echo "  bets in a game neither settled nor cancelled: $stranded_bets${stranded_games:+ (games $stranded_games)}"
}

# Refunds: every bet of a cancelled game has its stake back (one refund ledger row) and no
# payout. Sets refund_wrong.
check_refunds() {
  refund_wrong=$(sql -e "
    SELECT COUNT(*) FROM $bot_db.play p JOIN $bot_db.game g ON g.ju = p.ju
    WHERE g.state = 'cancelled' AND (
      (SELECT COUNT(*) FROM $bot_db.ledger l WHERE l.cause = CONCAT('refund:', p.id)) <> 1
      OR EXISTS (SELECT 1 FROM $bot_db.ledger l WHERE l.cause = CONCAT('payout:', p.id)))")
  echo "  bets of cancelled games refunded once and not paid: $( [ "$refund_wrong" -eq 0 ] && echo all || echo "$refund_wrong wrong")"
}

# Every bet-like message a member posted (and the webhook took, HTTP 200: one it did not
# take Telegram would deliver again) is accounted
# for: booked and confirmed once, or answered with a refusal, or named in a bot log (a
# bet not taken, or already booked). Confirmation of a booked post: a lone confirmation
# answering it, or a merged line for its member and game.
# Sets posts_silent, posts_unconfirmed, posts_double, posts_unavailable_booked and, for
# each, a few message ids in *_ids.
check_posts() {
  sql -e "
    DROP TABLE IF EXISTS $check_db.post_account, $check_db.member_game_account;
    CREATE TABLE $check_db.post_account AS
    SELECT p.message_id, p.userid,
           (SELECT l.ju FROM $bot_db.ledger l
             WHERE l.cause = CONCAT('stake:', p.userid, ':', p.message_id) LIMIT 1) AS booked_game,
           (SELECT COUNT(*) FROM $check_db.confirmation c
             WHERE c.reply_to = p.message_id AND c.member = '') AS lone,
           (SELECT COUNT(*) FROM $check_db.refusal r WHERE r.reply_to = p.message_id) AS refused,
           (SELECT COUNT(*) FROM $check_db.refusal r
             WHERE r.reply_to = p.message_id AND r.unavailable = 1) AS unavailable,
           EXISTS (SELECT 1 FROM $check_db.logged_message m WHERE m.message_id = p.message_id) AS logged
    FROM $check_db.post p
    WHERE p.bet_like = 1 AND p.delivered = 1" || return 1
  # A merged confirmation covers a member's bookings in one game: confirmed stakes per
  # member and game, against the booked ones.
  sql -e "
    CREATE TABLE $check_db.member_game_account AS
    SELECT b.userid, b.ju, b.booked,
           COALESCE((SELECT SUM(c.stake) FROM $check_db.confirmation c
                     LEFT JOIN $check_db.post p ON p.message_id = c.reply_to
                     WHERE c.game = b.ju AND IF(c.member <> '', c.member, p.userid) = b.userid), 0)
             AS confirmed
    FROM (SELECT userid, ju, SUM(jine) AS booked FROM $bot_db.play GROUP BY userid, ju) b" || return 1
  # A merged refusal answers the member's first post and carries one refusal for each of
  # their later posts: those extra parts cover as many unanswered posts of that member.
  local where_silent="booked_game IS NULL AND refused = 0 AND lone = 0 AND NOT logged
    AND userid IN (SELECT s.userid FROM (
          SELECT a.userid, COUNT(*) AS unanswered,
                 (SELECT COALESCE(SUM(r.parts - 1), 0) FROM $check_db.refusal r
                    JOIN $check_db.post p ON p.message_id = r.reply_to WHERE p.userid = a.userid) AS extra
          FROM $check_db.post_account a
          WHERE a.booked_game IS NULL AND a.refused = 0 AND a.lone = 0 AND NOT a.logged
          GROUP BY a.userid) s WHERE s.unanswered > s.extra)"
  local where_unconfirmed="booked_game IS NOT NULL AND lone = 0 AND NOT EXISTS (
      SELECT 1 FROM $check_db.member_game_account a
      WHERE a.userid = post_account.userid AND a.ju = post_account.booked_game AND a.confirmed >= a.booked)"
  local where_double="lone > 1"
  local where_unavailable="booked_game IS NOT NULL AND unavailable > 0"
  posts_checked=$(sql -e "SELECT COUNT(*) FROM $check_db.post_account")
  posts_silent=$(sql -e "SELECT COUNT(*) FROM $check_db.post_account WHERE $where_silent")
  posts_silent_ids=$(sql -e "SELECT message_id FROM $check_db.post_account WHERE $where_silent LIMIT 8" | tr '\n' ' ')
  posts_unconfirmed=$(sql -e "SELECT COUNT(*) FROM $check_db.post_account WHERE $where_unconfirmed")
  posts_unconfirmed_ids=$(sql -e "SELECT message_id FROM $check_db.post_account WHERE $where_unconfirmed LIMIT 8" | tr '\n' ' ')
  posts_double=$(sql -e "SELECT COUNT(*) FROM $check_db.post_account WHERE $where_double")
  posts_double=$((posts_double + $(sql -e "SELECT COUNT(*) FROM $check_db.member_game_account WHERE confirmed > booked")))
  posts_double_ids=$(sql -e "(SELECT message_id FROM $check_db.post_account WHERE $where_double LIMIT 4)
                            UNION ALL (SELECT CONCAT(userid, '@', ju) FROM $check_db.member_game_account
                                       WHERE confirmed > booked LIMIT 4)" | tr '\n' ' ')
  posts_unavailable_booked=$(sql -e "SELECT COUNT(*) FROM $check_db.post_account WHERE $where_unavailable")
  posts_unavailable_booked_ids=$(sql -e "SELECT message_id FROM $check_db.post_account WHERE $where_unavailable LIMIT 8" | tr '\n' ' ')
  echo "  bet-like posts the webhook took: $posts_checked; unanswered and unlogged: $posts_silent; booked but never confirmed: $posts_unconfirmed; confirmed twice: $posts_double; booked yet told \"unavailable\": $posts_unavailable_booked"
}

# check_invariants [PROBLEMS_FILE]: once check_member_money, check_audit (or audit_status
# set) and check_payouts have run, the remaining checks; then `problems` holds one line
# per failed invariant, each starting with the name of what failed, followed by the lines
# of PROBLEMS_FILE (what the fault runner saw while injecting).
# check_fenced_sends [RUN]: the Bot API requests an instance made after it was resumed from
# a freeze that another instance had taken the lease over in. RUN (default: the loaded
# run) holds fenced.txt, "TAG RESUMED_UNIX_MS" a line for each such instance, and the
# stand-in's requests.tsv, "UNIX_MS TAG METHOD" a line. Sets fenced_sends: "" when there
# were none, else "TAG: METHOD COUNT, ..." for each instance.
check_fenced_sends() {
  local dir=${1:-$checks_run} tag resumed late
  fenced_sends=""
  [ -s "$dir/fenced.txt" ] || return 0
  while read -r tag resumed; do
    [[ "$resumed" =~ ^[0-9]+$ ]] || continue
    late=$(awk -F '\t' -v tag="$tag" -v since="$resumed" '$2 == tag && $1 >= since { n[$3]++ }
           END { for (m in n) printf "%s%s %d", (k++ ? ", " : ""), m, n[m] }' "$dir/requests.tsv" 2>/dev/null || true)
    [ -z "$late" ] || fenced_sends+="${fenced_sends:+; }$tag: $late"
  done <"$dir/fenced.txt"
}

check_invariants() {
  problems=()
  check_stranded || return 1
  check_refunds || return 1
  check_posts || return 1
  check_fenced_sends
  [ -z "$fenced_sends" ] || problems+=("fencing: the fenced tablebot made Bot API requests after it was resumed: $fenced_sends")
  [ "$audit_status" -eq 0 ] || problems+=("audit: the audit does not hold (exit status $audit_status)")
  [ "$ledger_wrong" -eq 0 ] || problems+=("member money: $ledger_wrong members' final balance is not start - stakes + payouts + staff credits - staff debits")
  [ "$payout_wrong" -eq 0 ] || problems+=("payouts: $payout_wrong bets not paid stake x odds by the table's result")
  [ "$refund_wrong" -eq 0 ] || problems+=("refunds: $refund_wrong bets of cancelled games not refunded exactly once")
  [ "$stranded_bets" -eq 0 ] || problems+=("stranded money: $stranded_bets bets in games neither settled nor cancelled: $stranded_games")
  [ "$posts_silent" -eq 0 ] || problems+=("messages: $posts_silent bet posts neither booked, answered nor logged (message ids $posts_silent_ids)")
  [ "$posts_unconfirmed" -eq 0 ] || problems+=("messages: $posts_unconfirmed booked bet posts never confirmed (message ids $posts_unconfirmed_ids)")
  [ "$posts_double" -eq 0 ] || problems+=("messages: $posts_double confirmed twice (message ids or member@game: $posts_double_ids)")
  [ "$posts_unavailable_booked" -eq 0 ] || problems+=("messages: $posts_unavailable_booked booked bet posts told \"unavailable\" (message ids $posts_unavailable_booked_ids)")
  local line
  if [ -n "${1:-}" ] && [ -f "$1" ]; then
    while IFS= read -r line; do
      [ -z "$line" ] || problems+=("$line")
    done <"$1"
  fi
  return 0
}
