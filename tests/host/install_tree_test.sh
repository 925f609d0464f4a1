#!/usr/bin/env bash
# `cmake --install` of a build tree into a staging directory (DESTDIR) holds the program,
# its data files and the systemd unit, the unit starts the installed program, and the
# installed program runs.   usage: install_tree_test.sh BUILD_DIR
set -euo pipefail
build=$1
source_dir=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

DESTDIR="$stage/root" cmake --install "$build" > "$stage/install.log"
root="$stage/root$prefix"

fail=0
problem() { echo "install tree: $*"; fail=1; }
expect() { [ -f "$root/$1" ] || problem "missing $prefix/$1"; }

expect bin/tablebot
[ -x "$root/bin/tablebot" ] || problem "$prefix/bin/tablebot is not executable"
expect share/tablebot/rec/title.png
expect share/tablebot/example_config.sql
expect share/tablebot/tablebot.example.toml
for sql in "$source_dir"/store/migrations/*.sql; do
  expect "share/tablebot/migrations/$(basename "$sql")"
done
expect share/doc/tablebot/README.md
expect share/doc/tablebot/deploy.md
expect share/doc/tablebot/copyright
expect share/doc/tablebot/changelog.gz
expect share/doc/tablebot/tablebot-alerts.yml
expect share/doc/tablebot/tablebot-dashboard.json
expect share/doc/tablebot/haproxy-front.cfg
expect share/man/man8/tablebot.8.gz
expect lib/systemd/system/tablebot.service
expect lib/systemd/system/tablebot@.service
expect lib/sysusers.d/tablebot.conf

unit="$root/lib/systemd/system/tablebot.service"
if [ -f "$unit" ]; then
  grep -q "^ExecStart=$prefix/bin/tablebot --headless --config /etc/tablebot/tablebot.toml --run " \
    "$unit" || problem "the unit does not start $prefix/bin/tablebot headless"
  for line in Type=notify User=tablebot StateDirectory=tablebot Restart=on-failure \
    AmbientCapabilities=CAP_NET_BIND_SERVICE WatchdogSec= RestartPreventExitStatus=2; do
    grep -q "^$line" "$unit" || problem "the unit has no $line"
  done
  if grep -q "@[A-Z_]*@" "$unit"; then problem "the unit holds an unreplaced @VARIABLE@"; fi
fi
grep -q "^u tablebot " "$root/lib/sysusers.d/tablebot.conf" 2>/dev/null ||
  problem "sysusers.d/tablebot.conf does not make the user tablebot"

version=$("$root/bin/tablebot" --version) || problem "the installed program does not run"
[[ "$version" == "tablebot "* ]] || problem "--version printed: $version"

if [ "$fail" -eq 0 ]; then echo "install tree: complete under $prefix ($version)"; fi
exit "$fail"
