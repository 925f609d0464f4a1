#!/usr/bin/env bash
# The test command: installs what is missing, builds, and runs every test with CTest.
# CTest starts a throwaway MariaDB server for the run (fixture "mariadb") and stops it.
#   scripts/run-tests.sh                 normal build in build/
#   TABLEBOT_SANITIZE=address scripts/run-tests.sh   ASan+UBSan build in build-address/
#   TABLEBOT_SANITIZE=thread  scripts/run-tests.sh   TSan build in build-thread/
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

sanitize="${TABLEBOT_SANITIZE:-}"
build_dir="build${sanitize:+-$sanitize}"
cmake -S . -B "$build_dir" -DTABLEBOT_SANITIZE="$sanitize" >/dev/null
cmake --build "$build_dir" -j"$(nproc)"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan-suppressions.txt}"
ctest --test-dir "$build_dir" --output-on-failure -j2 "$@"
