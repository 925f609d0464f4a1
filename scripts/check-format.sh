#!/usr/bin/env bash
# Fails when a tracked C++ source differs from what clang-format makes of it.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t sources < <(git ls-files -- '*.cpp' '*.h')
if clang-format --dry-run --Werror "${sources[@]}"; then
  echo "format: ${#sources[@]} sources as clang-format writes them"
else
  echo "format: run clang-format -i on the files named above" >&2
  exit 1
fi
