#!/usr/bin/env bash
# CTest: scripts/demo.sh at the fast pace, using the programs of this build. Passes when
# the demo exits 0 and reports that the money check holds.
#   run_demo_test.sh SOURCE_DIR BUILD_DIR RUN_DIR [DEMO OPTIONS...]
# Without options: two games, and the transcript page dumped for the browser test.
set -uo pipefail
src=$1 build=$2 run=$3
shift 3
options=("$@")
[ ${#options[@]} -gt 0 ] || options=(--games 2 --dump-dom "$run/page-dom.html")
output=$run-output.txt
rm -f "$run/page-dom.html"
bash "$src/scripts/demo.sh" --fast --no-build --build-dir "$build" --run-dir "$run" \
  "${options[@]}" 2>&1 | tee "$output"
status=${PIPESTATUS[0]}
if [ "$status" -ne 0 ]; then
  echo "demo_command: scripts/demo.sh exited with status $status (logs in $run)"
  exit 1
fi
if ! grep -q '^money check: holds' "$output"; then
  echo "demo_command: the demo did not report 'money check: holds'"
  exit 1
fi
echo "demo_command: passed"
