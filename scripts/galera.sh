#!/usr/bin/env bash
# A three-node MariaDB Galera cluster on this machine, for the cluster rehearsal and tests.
#
#   scripts/galera.sh start DIR      initialise DIR/node1..3, bootstrap node 1, join 2 and 3
#   scripts/galera.sh stop DIR       shut every node down (the data is kept)
#   scripts/galera.sh kill N DIR     SIGKILL node N (a node lost mid-work)
#   scripts/galera.sh up N DIR       start node N again on its data: it rejoins (IST, or SST)
#   scripts/galera.sh status DIR     one line per node: its port and wsrep state
#
# After `start`, DIR holds one value per file without a newline:
#   nodes     "127.0.0.1:P1,127.0.0.1:P2,127.0.0.1:P3" (for database.nodes)
#   port1..3  each node's client port    user  "tablebot"    password  generated (mode 600)
#   name      the database name ("dov")
#   socket, port  node 1's, as scripts/test-db.sh leaves them (bet_bench --db-dir DIR)
# Nodes run as the `mysql` user when started as root (their data directories are owned by
# it), as the caller otherwise. Forming the cluster takes about 15 s. State transfers use
# rsync. No systemd, no system configuration files, loopback only.
set -euo pipefail

usage() { echo "usage: $0 start|stop|status DIR | kill|up N DIR" >&2; exit 2; }
[ $# -ge 2 ] || usage
action=$1
node_arg=""
if [ "$action" = kill ] || [ "$action" = up ]; then
  [ $# -eq 3 ] || usage
  node_arg=$2
  shift
fi
mkdir -p "$2"
dir=$(cd "$2" && pwd)

MARIADBD=$(command -v mariadbd || echo /usr/sbin/mariadbd)
INSTALL_DB=$(command -v mariadb-install-db || command -v mysql_install_db || true)
CLIENT=$(command -v mariadb || command -v mysql || true)
PROVIDER=${GALERA_PROVIDER:-/usr/lib/galera/libgalera_smm.so}

log() { echo "galera: $*"; }
fail() { echo "galera: $*" >&2; exit 1; }

if [ "$(id -u)" -eq 0 ]; then run_user=mysql; else run_user=$(id -un); fi

# shellcheck source=lib/free_port.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/free_port.sh"

node_dir() { echo "$dir/node$1"; }
sock() { cat "$(node_dir "$1")/socket_path"; }

admin_sql() {
  local n=$1
  shift
  "$CLIENT" --no-defaults --protocol=socket --socket="$(sock "$n")" -u root "$@"
}

node_pid() {
  local f pid
  f="$(node_dir "$1")/mysqld.pid"
  [ -s "$f" ] || return 1
  pid=$(cat "$f")
  kill -0 "$pid" 2>/dev/null || return 1
  echo "$pid"
}

# The node's settings file: ports of its own, the cluster's addresses.
write_cnf() {
  local n=$1 nd
  nd=$(node_dir "$n")
  local gcomm="gcomm://127.0.0.1:$(cat "$dir/gport1"),127.0.0.1:$(cat "$dir/gport2"),127.0.0.1:$(cat "$dir/gport3")"
  cat >"$nd/my.cnf" <<CNF
[mysqld]
user=$run_user
datadir=$nd/data
tmpdir=$nd/tmp
socket=$(sock "$n")
pid-file=$nd/mysqld.pid
port=$(cat "$dir/port$n")
bind-address=127.0.0.1
skip-name-resolve
log-error=$nd/error.log
character-set-server=utf8mb4
collation-server=utf8mb4_nopad_bin
max-connections=500
innodb-buffer-pool-size=64M
innodb-flush-log-at-trx-commit=2
innodb-doublewrite=0
performance-schema=OFF
binlog_format=ROW
default_storage_engine=InnoDB
innodb_autoinc_lock_mode=2
wsrep_on=ON
wsrep_provider=$PROVIDER
wsrep_cluster_name=tablebot_rehearsal
wsrep_cluster_address=$gcomm
wsrep_node_name=node$n
wsrep_node_address=127.0.0.1:$(cat "$dir/gport$n")
wsrep_provider_options="gmcast.listen_addr=tcp://127.0.0.1:$(cat "$dir/gport$n");ist.recv_addr=127.0.0.1:$(cat "$dir/iport$n");gcache.size=64M;evs.suspect_timeout=PT3S;evs.inactive_timeout=PT6S;evs.install_timeout=PT6S"
wsrep_sst_method=rsync
wsrep_sst_receive_address=127.0.0.1:$(cat "$dir/sport$n")
wsrep_slave_threads=2
CNF
  chmod 644 "$nd/my.cnf"
}

# Starts node n (`--wsrep-new-cluster` for the first); true once it is Synced.
launch() {
  local n=$1 extra=${2:-} nd pid i state
  nd=$(node_dir "$n")
  mkdir -p "$(dirname "$(sock "$n")")"
  [ "$run_user" = mysql ] && chown mysql:mysql "$(dirname "$(sock "$n")")"
  # setsid and closed standard streams: the node must not hold the caller's pipes.
  setsid "$MARIADBD" --defaults-file="$nd/my.cnf" $extra </dev/null >>"$nd/mariadbd.out" 2>&1 &
  pid=$!
  for i in $(seq 1 1200); do
    if ! kill -0 "$pid" 2>/dev/null; then break; fi
    state=$(admin_sql "$n" -N -e "SHOW STATUS LIKE 'wsrep_local_state_comment'" 2>/dev/null | cut -f2 || true)
    if [ "$state" = Synced ]; then return 0; fi
    sleep 0.1
  done
  tail -n 40 "$nd/error.log" >&2 || true
  return 1
}

start() {
  [ -x "$MARIADBD" ] || fail "mariadbd not found (install mariadb-server)"
  [ -f "$PROVIDER" ] || fail "$PROVIDER not found (install galera-4)"
  command -v rsync >/dev/null || fail "rsync not found (state transfers use it)"
  stop_all
  # The nodes' user must reach its directories.
  chmod 755 "$dir"
  local n p socket_base
  socket_base=$(mktemp -d /tmp/tablebot-galera.XXXXXX)
  chmod 755 "$socket_base"
  echo -n "$socket_base" >"$dir/socket_dir"
  for n in 1 2 3; do
    for kind in port gport iport sport; do
      p=$(free_port) || fail "no free port"
      echo -n "$p" >"$dir/$kind$n"
    done
  done
  for n in 1 2 3; do
    local nd
    nd=$(node_dir "$n")
    rm -rf "$nd"
    mkdir -p "$nd/tmp"
    echo -n "$socket_base/node$n/mysqld.sock" >"$nd/socket_path"
    write_cnf "$n"
    mkdir -p "$nd/data"
    [ "$run_user" = mysql ] && chown -R mysql:mysql "$nd"
    if [ "$n" -eq 1 ]; then
      "$INSTALL_DB" --no-defaults --user="$run_user" --datadir="$nd/data" --tmpdir="$nd/tmp" \
        --auth-root-authentication-method=socket --skip-test-db --skip-name-resolve \
        --wsrep-on=OFF >"$nd/install.log" 2>&1 || { cat "$nd/install.log" >&2; fail "install failed"; }
    fi
    [ "$run_user" = mysql ] && chown -R mysql:mysql "$nd"
  done
  log "bootstrapping node 1"
  launch 1 --wsrep-new-cluster || fail "node 1 did not start"
  local password
  password=$(od -An -N18 -tx1 /dev/urandom | tr -d ' \n')
  admin_sql 1 <<SQL
CREATE USER 'tablebot'@'localhost' IDENTIFIED BY '$password';
CREATE USER 'tablebot'@'127.0.0.1' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON *.* TO 'tablebot'@'localhost';
GRANT ALL PRIVILEGES ON *.* TO 'tablebot'@'127.0.0.1';
CREATE DATABASE IF NOT EXISTS dov CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin;
SQL
  for n in 2 3; do
    log "joining node $n"
    launch "$n" || fail "node $n did not join"
  done
  (umask 077; echo -n "$password" >"$dir/password")
  echo -n tablebot >"$dir/user"
  echo -n dov >"$dir/name"
  # Node 1 in the form scripts/test-db.sh leaves (for bet_bench --db-dir and the tests).
  echo -n "$(sock 1)" >"$dir/socket"
  cp "$dir/port1" "$dir/port"
  echo -n "127.0.0.1:$(cat "$dir/port1"),127.0.0.1:$(cat "$dir/port2"),127.0.0.1:$(cat "$dir/port3")" >"$dir/nodes"
  log "ready: nodes $(cat "$dir/nodes"), cluster size $(admin_sql 1 -N -e "SHOW STATUS LIKE 'wsrep_cluster_size'" | cut -f2)"
}

stop_node() {
  local n=$1 pid i
  pid=$(node_pid "$n") || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for i in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

stop_all() {
  local n
  for n in 3 2 1; do
    [ -d "$(node_dir "$n")" ] && stop_node "$n"
  done
  if [ -s "$dir/socket_dir" ]; then
    rm -rf "$(cat "$dir/socket_dir")"
    rm -f "$dir/socket_dir"
  fi
  return 0
}

status() {
  local n state
  for n in 1 2 3; do
    if node_pid "$n" >/dev/null; then
      state=$(admin_sql "$n" -N -e "SHOW STATUS LIKE 'wsrep_local_state_comment'" 2>/dev/null | cut -f2 || true)
      echo "node$n 127.0.0.1:$(cat "$dir/port$n") ${state:-unknown}"
    else
      echo "node$n 127.0.0.1:$(cat "$dir/port$n") down"
    fi
  done
}

case "$action" in
  start) start ;;
  stop) stop_all; log "stopped" ;;
  status) status ;;
  kill)
    pid=$(node_pid "$node_arg") || fail "node $node_arg is not running"
    kill -KILL "$pid"
    rm -f "$(node_dir "$node_arg")/mysqld.pid"
    log "node $node_arg killed"
    ;;
  up)
    launch "$node_arg" || fail "node $node_arg did not rejoin"
    log "node $node_arg rejoined"
    ;;
  *) usage ;;
esac
