#!/usr/bin/env bash
# Both systemd units as `cmake --install` writes them pass `systemd-analyze verify`, keep
# their hardening, and the template unit gives each group its own settings file and state
# directory. Prints the `systemd-analyze security` exposure of each.
#   usage: units_test.sh BUILD_DIR          exit 77: systemd-analyze is not installed
set -euo pipefail
build=$1
if ! command -v systemd-analyze >/dev/null; then
  echo "SKIPPED: systemd-analyze is not installed (Debian package systemd)"
  exit 77
fi
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR="$stage/root" cmake --install "$build" --component server > "$stage/install.log"
units=$stage/root$prefix/lib/systemd/system

fail=0
problem() { echo "units: $*"; fail=1; }
for unit in tablebot.service tablebot@.service; do
  [ -f "$units/$unit" ] || { problem "missing $prefix/lib/systemd/system/$unit"; continue; }
  # verify wants the program where ExecStart names it: point it at the staged one.
  sed "s|$prefix/bin/tablebot|$stage/root$prefix/bin/tablebot|" "$units/$unit" > "$stage/$unit"
  for line in SystemCallFilter=@system-service RemoveIPC=yes ProtectProc=invisible \
    ProcSubset=pid NoNewPrivileges=yes ProtectSystem=strict; do
    grep -qx "$line" "$stage/$unit" || problem "$unit has no $line"
  done
done
systemd-analyze verify "$stage/tablebot.service" "$stage/tablebot@.service" ||
  problem "systemd-analyze verify failed"

template=$stage/tablebot@.service
grep -q -- "--config /etc/tablebot/%i.toml " "$template" ||
  problem "tablebot@.service does not read /etc/tablebot/%i.toml"
grep -qx "StateDirectory=tablebot/%i" "$template" ||
  problem "tablebot@.service has no state directory of its own"
grep -qx "WorkingDirectory=/var/lib/tablebot/%i" "$template" ||
  problem "tablebot@.service does not work in its own state directory"

for unit in tablebot.service tablebot@.service; do
  systemd-analyze security --offline=true "$stage/$unit" 2>/dev/null | tail -1
done
[ "$fail" -eq 0 ] && echo "units: verified"
exit "$fail"
