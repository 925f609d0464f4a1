#!/usr/bin/env bash
# The include-direction check: the tree passes, and an include that runs up a layer fails
# with the file and line named.
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

bash "$src/scripts/check-layers.sh" >/dev/null || { echo "the tree itself fails the check"; exit 1; }

# A copy of the script in a small tree of its own, with one include against the direction.
mkdir -p "$work/scripts" "$work/store" "$work/host"
cp "$src/scripts/check-layers.sh" "$work/scripts/"
printf '#pragma once\n' >"$work/host/app.h"
printf '#include <string>\n\n#include "host/app.h"\n' >"$work/store/database.cpp"
(cd "$work" && git init -q && git add -A)
if output=$(bash "$work/scripts/check-layers.sh" 2>&1); then
  echo "a store/ file including host/ passed the check"
  exit 1
fi
grep -q 'store/database.cpp:3: includes "host/app.h"' <<<"$output" || {
  echo "the failure does not name the file and line: $output"
  exit 1
}
# The core includes nothing of ours but itself.
rm "$work/store/database.cpp"
mkdir -p "$work/core" "$work/base"
printf '#pragma once\n' >"$work/base/settings.h"
printf '#include "core/money.h"\n#include "base/settings.h"\n' >"$work/core/money.cpp"
printf '#pragma once\n' >"$work/core/money.h"
(cd "$work" && git add -A)
if output=$(bash "$work/scripts/check-layers.sh" 2>&1); then
  echo "a core/ file including base/ passed the check"
  exit 1
fi
grep -q 'core/money.cpp:2: includes "base/settings.h"' <<<"$output" || {
  echo "the core's failure does not name the file and line: $output"
  exit 1
}
echo "check-layers: passes on the tree, names store/database.cpp:3 and core/money.cpp:2 in the broken copies"
