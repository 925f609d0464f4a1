#!/usr/bin/env bash
# CTest: the transcript page as headless Chromium showed it at the end of the demo run
# (demo_command dumps the DOM with --dump-dom). Exit 77 (skipped) without chromium.
#   check_page_dom.sh DOM_FILE GAMES
set -uo pipefail
dom=$1 games=$2
if ! command -v chromium >/dev/null && ! command -v chromium-browser >/dev/null; then
  echo "SKIPPED: chromium is not installed (scripts/install-deps.sh installs Debian's chromium)"
  exit 77
fi
if [ ! -s "$dom" ]; then
  echo "no DOM dump at $dom: see demo_command's output for why Chromium did not load the page"
  exit 1
fi
failed=0
expect() {  # expect MIN PATTERN WHAT
  local found
  found=$(grep -o -- "$2" "$dom" | wc -l)
  if [ "$found" -ge "$1" ]; then
    echo "ok: $3 ($found)"
  else
    echo "MISSING: $3: expected at least $1 of '$2', found $found"
    failed=1
  fi
}
expect "$games" '开始下注' "a betting-open announcement per game"
expect 1 '【投注成功】' "bet confirmations"
expect 1 'class="msg member' "the members' own messages"
expect 1 'class="reply"' "replies linked to the member message they answer"
expect "$games" 'class="kb inline"' "the inline keyboard of each betting open"
expect "$games" 'class="media photo"' "a result photo (by file id) per game"
expect 1 '<img class="upload"[^>]*data-loaded="1"' "result table pictures the browser decoded"
expect 1 '<aside id="admin">' "the admin chat's column beside the group"
expect 1 'k-member admin' "the staff's own messages in the admin chat"
expect 1 '上分成功' "the desk's answer to the staff credit"
exit $failed
