#!/usr/bin/env bash
# The build's version (cmake/WriteBuildVersion.cmake) orders builds as their commits, so
# that installing a newer build's package upgrades an older one (dpkg --compare-versions):
# two commits a second apart on one day, uncommitted changes, a release tag and a commit
# after it, an archive from `git archive` and a tree without any of it. The program built
# here prints the version its build wrote.
#   usage: version_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail=0
problem() { echo "version: $*"; fail=1; }
version_of() {  # tree → the version its build would carry
  rm -rf "$work/out"
  cmake -DSOURCE_DIR="$1" -DBASE_VERSION=0.1.0 -DOUTPUT_DIR="$work/out" \
    -P "$source_dir/cmake/WriteBuildVersion.cmake"
  cat "$work/out/build_version.txt"
}
newer() {  # label older newer
  if dpkg --compare-versions "$2" lt "$3"; then
    echo "version: $1: $2 < $3"
  else
    problem "$1: $3 does not upgrade $2"
  fi
}

repo=$work/repo
git init -q "$repo"
git -C "$repo" config user.name test && git -C "$repo" config user.email test@example.org
commit() {  # UTC date → commits a change made then
  echo "$1" >> "$repo/file"
  git -C "$repo" add file
  GIT_COMMITTER_DATE="$1" GIT_AUTHOR_DATE="$1" git -C "$repo" commit -q -m "at $1"
}
commit "2026-12-14T10:00:00Z"
first=$(version_of "$repo")
[[ "$first" =~ ^0\.1\.0\+git20261214100000\.[0-9a-f]{8}$ ]] || problem "first commit: $first"
commit "2026-12-14T10:00:01Z"
second=$(version_of "$repo")
newer "a second later, same day" "$first" "$second"
echo change >> "$repo/file"
dirty=$(version_of "$repo")
[[ "$dirty" == "$second.dirty" ]] || problem "uncommitted changes: $dirty"
git -C "$repo" checkout -q file
git -C "$repo" tag v0.2.0
tagged=$(version_of "$repo")
[[ "$tagged" == "0.2.0" ]] || problem "tagged commit: $tagged"
newer "release tag" "$second" "$tagged"
commit "2026-12-15T09:00:00Z"
after=$(version_of "$repo")
newer "commit after the tag" "$tagged" "$after"

# An archive made by git archive: the commit time and hash come with it.
mkdir -p "$repo/cmake"
cp "$source_dir/cmake/archive-version.txt" "$repo/cmake/"
cp "$source_dir/.gitattributes" "$repo/"
git -C "$repo" add -A && GIT_COMMITTER_DATE="2026-12-16T08:00:00Z" git -C "$repo" commit -q -m archive
mkdir "$work/archive"
git -C "$repo" archive HEAD | tar -x -m -C "$work/archive"
archived=$(version_of "$work/archive")
[[ "$archived" =~ ^0\.1\.0\+git20261216080000\.[0-9a-f]+$ ]] || problem "git archive: $archived"
# A tree with neither builds too, with a version below every git build of it.
mkdir "$work/bare"
bare=$(version_of "$work/bare")
[[ "$bare" == "0.1.0" ]] || problem "no git: $bare"
newer "no git information" "$bare" "$first"

# The program built here says the version its build wrote.
written=$(cat "$build/generated/build_version.txt")
printed=$("$build/host/tablebot" --version)
[[ "$printed" == "tablebot $written" ]] || problem "--version printed '$printed', the build wrote $written"

[ "$fail" -eq 0 ] && echo "version: builds order as their commits ($written)"
exit "$fail"
