#!/usr/bin/env bash
# bet_bench on a three-node Galera cluster (written through node 1) and on a plain MariaDB
# server, in one sitting, and the ratio of each figure (cluster / plain).
#
#   bash bench/cluster_bench.sh [BUILD_DIR] [bet_bench options, e.g. --members 20 --bets 600]
#
# Starts both databases with scripts/galera.sh and scripts/test-db.sh in a temporary
# directory and stops them at the end. Goal for the handler end to end: >= 0.7.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
shift || true
bench=$build/bench/bet_bench
[ -x "$bench" ] || { echo "cluster_bench: $bench is not built" >&2; exit 1; }
work=$(mktemp -d /tmp/tablebot-cluster-bench.XXXXXX)
chmod 755 "$work"
cleanup() {
  bash "$root/scripts/galera.sh" stop "$work/cluster" >/dev/null 2>&1 || true
  bash "$root/scripts/test-db.sh" stop "$work/plain" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
bash "$root/scripts/test-db.sh" start "$work/plain" >"$work/plain.log" 2>&1
bash "$root/scripts/galera.sh" start "$work/cluster" >"$work/cluster.log" 2>&1
echo "== plain server"
"$bench" --db-dir "$work/plain" "$@" | tee "$work/plain.txt"
echo "== Galera cluster, node 1 of 3"
"$bench" --db-dir "$work/cluster" "$@" | tee "$work/cluster.txt"
echo "== cluster / plain"
figure() { sed -nE "s/^  $1 +([0-9.]+) .*/\\1/p" "$2" | head -n1; }
for name in "handler end to end \\(confirmed\\)" "raw booking transaction" \
            "Catalogue::BookBets" "the same through the group commit"; do
  plain=$(figure "$name" "$work/plain.txt")
  cluster=$(figure "$name" "$work/cluster.txt")
  label=${name//\\/}
  if [ -n "$plain" ] && [ -n "$cluster" ]; then
    awk -v l="$label" -v p="$plain" -v c="$cluster" \
      'BEGIN { printf "  %-40s %8.0f / %8.0f = %.2f x\n", l, c, p, (p > 0 ? c / p : 0) }'
  fi
done
