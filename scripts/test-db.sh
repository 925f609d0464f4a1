#!/usr/bin/env bash
# A throwaway MariaDB server for tests and the demo.
#
#   scripts/test-db.sh start DIR   initialise DIR/data, start mariadbd, wait until ready
#   scripts/test-db.sh stop DIR    shut it down (the data directory is kept)
#   scripts/test-db.sh down DIR    shut it down, keeping the socket's directory for `up`
#   scripts/test-db.sh up DIR      start it again on the same data, socket and port (a
#                                  database outage and its end, for the fault tests)
#
# The server listens on a Unix socket and on a free loopback TCP port. After `start`,
# DIR holds the connection details, one value per file without a newline:
#   socket    the socket path       port      the TCP port on 127.0.0.1
#   user      "tablebot"            password  a generated password (mode 600)
# The account tablebot@localhost / tablebot@127.0.0.1 has every privilege on this server.
# The administrative account uses socket authentication only: it has no password.
#
# Works as root (the server then runs with --user=root) or as an ordinary user; uses
# neither systemd nor the system's configuration files.
set -euo pipefail

usage() { echo "usage: $0 start|stop DIR" >&2; exit 2; }
[ $# -eq 2 ] || usage
action=$1
mkdir -p "$2"
dir=$(cd "$2" && pwd)

MARIADBD=$(command -v mariadbd || command -v mysqld || echo /usr/sbin/mariadbd)
INSTALL_DB=$(command -v mariadb-install-db || command -v mysql_install_db || true)
CLIENT=$(command -v mariadb || command -v mysql || true)
ADMIN=$(command -v mariadb-admin || command -v mysqladmin || true)
os_user=$(id -un)

log() { echo "test-db: $*"; }
fail() { echo "test-db: $*" >&2; exit 1; }

server_pid() {
  local pid
  [ -s "$dir/mysqld.pid" ] || return 1
  pid=$(cat "$dir/mysqld.pid")
  kill -0 "$pid" 2>/dev/null || return 1
  echo "$pid"
}

stop_server() {
  kill_server
  if [ -s "$dir/socket_dir" ]; then
    rm -rf "$(cat "$dir/socket_dir")"
    rm -f "$dir/socket_dir"
  fi
}
kill_server() {
  local pid i
  pid=$(server_pid) || { rm -f "$dir/mysqld.pid"; return 0; }
  kill -TERM "$pid" 2>/dev/null || true
  for i in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    log "server $pid did not stop in 30 s; killing it"
    kill -KILL "$pid" 2>/dev/null || true
    sleep 0.5
  fi
  rm -f "$dir/mysqld.pid"
}

# shellcheck source=lib/free_port.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/free_port.sh"

admin_sql() {
  "$CLIENT" --no-defaults --protocol=socket --socket="$socket" -u "$os_user" "$@"
}

start() {
  [ -x "$MARIADBD" ] || fail "mariadbd not found (install mariadb-server)"
  [ -n "$INSTALL_DB" ] || fail "mariadb-install-db not found (install mariadb-server)"
  [ -n "$CLIENT" ] || fail "mariadb client not found (install mariadb-client)"

  # A server left over from an interrupted run holds the data directory: end it first.
  stop_server
  rm -rf "$dir/data"
  rm -f "$dir/socket" "$dir/port" "$dir/user" "$dir/password" "$dir/error.log"

  # Socket paths are limited to about 107 bytes; fall back to a short private directory.
  socket="$dir/mysqld.sock"
  if [ ${#socket} -gt 100 ]; then
    local sdir
    sdir=$(mktemp -d /tmp/tablebot-db.XXXXXX)
    echo -n "$sdir" >"$dir/socket_dir"
    socket="$sdir/mysqld.sock"
  fi

  local as_root=()
  if [ "$(id -u)" -eq 0 ]; then as_root=(--user=root); fi

  # A temporary directory of this server's own: servers of parallel test runs must not
  # share one in /tmp.
  mkdir -p "$dir/tmp"
  log "initialising $dir/data"
  if ! "$INSTALL_DB" --no-defaults "${as_root[@]}" --datadir="$dir/data" --tmpdir="$dir/tmp" \
      --auth-root-authentication-method=socket --auth-root-socket-user="$os_user" \
      --skip-test-db --skip-name-resolve >"$dir/install.log" 2>&1; then
    cat "$dir/install.log" >&2
    fail "mariadb-install-db failed"
  fi

  local attempt port ready
  for attempt in 1 2 3 4 5; do
    port=$(free_port) || fail "no free loopback port"
    ready=0
    launch "$port" && ready=1
    if [ $ready -eq 1 ]; then break; fi
    if grep -q "Address already in use\|Can't start server: Bind" "$dir/error.log" 2>/dev/null; then
      log "port $port was taken; trying another"
      continue
    fi
    tail -n 30 "$dir/error.log" >&2 || true
    fail "mariadbd did not become ready"
  done
  [ $ready -eq 1 ] || fail "mariadbd did not start"
  finish_start "$port"
}

# Starts mariadbd on the data directory, the socket and `port`; true once it answers.
launch() {
  local port=$1 pid i
  local as_root=()
  if [ "$(id -u)" -eq 0 ]; then as_root=(--user=root); fi
    # setsid and closed standard streams: the server must not hold the caller's pipes
    # (CTest waits for them to close).
    setsid "$MARIADBD" --no-defaults "${as_root[@]}" \
      --datadir="$dir/data" --tmpdir="$dir/tmp" --socket="$socket" --pid-file="$dir/mysqld.pid" \
      --port="$port" --bind-address=127.0.0.1 --skip-name-resolve \
      --log-error="$dir/error.log" \
      --character-set-server=utf8mb4 --collation-server=utf8mb4_nopad_bin \
      --max-connections=1000 --innodb-buffer-pool-size=64M \
      --innodb-flush-log-at-trx-commit=2 --innodb-doublewrite=0 \
      --skip-log-bin --performance-schema=OFF \
      </dev/null >>"$dir/mariadbd.out" 2>&1 &
    pid=$!
    for i in $(seq 1 600); do
      if ! kill -0 "$pid" 2>/dev/null; then break; fi
      if [ -S "$socket" ] && admin_sql -e "SELECT 1" >/dev/null 2>&1; then return 0; fi
      sleep 0.1
    done
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    return 1
}

# The server came up on `port` for the first time: its account and connection details.
finish_start() {
  local port=$1
  # A dedicated account with a generated password (never a built-in one).
  local password
  password=$(od -An -N18 -tx1 /dev/urandom | tr -d ' \n')
  admin_sql <<SQL
CREATE USER 'tablebot'@'localhost' IDENTIFIED BY '$password';
CREATE USER 'tablebot'@'127.0.0.1' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON *.* TO 'tablebot'@'localhost' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO 'tablebot'@'127.0.0.1' WITH GRANT OPTION;
SQL
  (umask 077; echo -n "$password" >"$dir/password")
  chmod 600 "$dir/password"
  echo -n "$socket" >"$dir/socket"
  echo -n "$port" >"$dir/port"
  echo -n "tablebot" >"$dir/user"
  log "ready: socket $socket, 127.0.0.1:$port, user tablebot (password in $dir/password)"
}

# The same server again after `down`: its data, socket and port are kept.
up() {
  [ -s "$dir/socket" ] && [ -s "$dir/port" ] || fail "no server was started in $dir"
  socket=$(cat "$dir/socket")
  mkdir -p "$(dirname "$socket")"
  launch "$(cat "$dir/port")" || { tail -n 30 "$dir/error.log" >&2; fail "mariadbd did not come back"; }
  log "up again"
}

case "$action" in
  start) start ;;
  stop) stop_server; log "stopped" ;;
  down) kill_server; log "down" ;;
  up) up ;;
  *) usage ;;
esac
