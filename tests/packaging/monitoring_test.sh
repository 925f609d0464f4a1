#!/usr/bin/env bash
# The alerting rules load in Prometheus (promtool check rules) and fire on the series that
# mean trouble (promtool test rules alerts_test.yml); the Grafana dashboard is JSON that
# names only tablebot's families and the process and scrape series beside them.
#   usage: monitoring_test.sh SOURCE_DIR          exit 77: promtool is not installed
set -euo pipefail
source_dir=$1
rules=$source_dir/packaging/monitoring/tablebot-alerts.yml
dashboard=$source_dir/packaging/monitoring/tablebot-dashboard.json

if ! command -v promtool >/dev/null; then
  echo "SKIPPED: promtool is not installed (Debian package prometheus; scripts/install-deps.sh)"
  exit 77
fi
promtool check rules "$rules"
promtool test rules "$source_dir/tests/packaging/alerts_test.yml"

python3 - "$dashboard" <<'PY'
import json, re, sys
dash = json.load(open(sys.argv[1]))
exprs = [t["expr"] for p in dash["panels"] for t in p.get("targets", [])]
assert exprs, "the dashboard has no queries"
names = set()
for e in exprs:
    names |= set(re.findall(r"\b([a-z_]+)\{", e))
foreign = sorted(n for n in names if not n.startswith(("tablebot_", "process_")) and n != "up")
assert not foreign, "the dashboard queries unknown series: %s" % foreign
ids = [p["id"] for p in dash["panels"]]
assert len(ids) == len(set(ids)), "two panels share an id"
print("dashboard: %d panels, %d queries" % (len(ids), len(exprs)))
PY
