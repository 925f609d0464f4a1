#!/usr/bin/env bash
# Fails when a source file includes a header from a layer above its own, naming the file
# and line. The layers, lowest first; each may include only itself and those below it:
#   core → platform → base → store → telegram → betting → settlement → feed → host → host/window
# and on top the program's entry (host/main.cpp), which picks the window or the console.
# The core (the game and its money, no I/O) is the bottom: every layer may use it, and it
# includes nothing of ours but itself, so that nothing that does I/O can reach it.
set -euo pipefail
cd "$(dirname "$0")/.."

layers=(core platform base store telegram betting settlement feed host host/window host/main.cpp)

rank_of() {  # rank of the layer a path belongs to (the longest matching folder), or -1
  local path=$1 best=-1 best_len=0 i
  for i in "${!layers[@]}"; do
    local layer=${layers[$i]}
    if [[ ($path == "$layer"/* || $path == "$layer") && ${#layer} -gt $best_len ]]; then
      best=$i
      best_len=${#layer}
    fi
  done
  echo "$best"
}

status=0
while IFS= read -r file; do
  own=$(rank_of "$file")
  [ "$own" -ge 0 ] || continue
  while IFS=: read -r line target; do
    theirs=$(rank_of "$target")
    if [ "$theirs" -gt "$own" ]; then
      echo "$file:$line: includes \"$target\" from ${layers[$theirs]}/, a layer above ${layers[$own]}/"
      status=1
    elif [ "${layers[$own]}" = core ] && [ "$theirs" -ne "$own" ]; then
      echo "$file:$line: includes \"$target\"; the core includes only core/ and the standard library"
      status=1
    fi
  done < <(grep -n -o -E '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[^"]+"' "$file" |
           sed -E 's/^([0-9]+):.*"([^"]+)"/\1:\2/')
done < <(git ls-files --cached --others --exclude-standard -- '*.h' '*.cpp')

if [ "$status" -eq 0 ]; then echo "layers: every include runs downward"; fi
exit "$status"
