#!/usr/bin/env bash
# The .deb packages as docs/deploy.md builds them (Release, prefix /usr): what they hold,
# lintian at its default profile with neither errors nor warnings, and an upgrade from an
# older build to this one in a scratch root (dpkg --root; nothing touches this machine's
# own packages, users or services): the new program replaces the old, the settings stay,
# purge removes /etc/tablebot and /var/lib/tablebot and keeps the user.
#   usage: package_test.sh BUILD_DIR
# The package build is BUILD_DIR itself when it is such a build, else BUILD_DIR/package
# (kept, so that the next run compiles only what changed).
set -euo pipefail
build=$(cd "$1" && pwd)
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
source_dir=$(cache CMAKE_HOME_DIRECTORY)

if [ -n "$(cache TABLEBOT_SANITIZE)" ]; then
  echo "SKIPPED: the packages are built and checked from the plain build, not a sanitizer's"
  exit 77
fi
pkg_build=$build
if [ "$(cache CMAKE_INSTALL_PREFIX)" != /usr ] || [ "$(cache CMAKE_BUILD_TYPE)" != Release ]; then
  pkg_build=$build/package
  launcher=$(cache CMAKE_CXX_COMPILER_LAUNCHER)
  cmake -S "$source_dir" -B "$pkg_build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    ${launcher:+-DCMAKE_CXX_COMPILER_LAUNCHER=$launcher -DCMAKE_C_COMPILER_LAUNCHER=$launcher} \
    > "$pkg_build.configure.log" 2>&1 || { cat "$pkg_build.configure.log"; exit 1; }
fi
log=$pkg_build/package-test.log
cmake --build "$pkg_build" -j"$(nproc)" --target tablebot tablebot-window > "$log" 2>&1 ||
  { tail -40 "$log"; exit 1; }
rm -f "$pkg_build"/*.deb
(cd "$pkg_build" && cpack >> "$log" 2>&1) || { tail -40 "$log"; exit 1; }
version=$(cat "$pkg_build/generated/build_version.txt")
arch=$(dpkg --print-architecture)
server=$pkg_build/tablebot_${version}_$arch.deb
window=$pkg_build/tablebot-window_${version}_$arch.deb

fail=0
problem() { echo "package: $*"; fail=1; }
for deb in "$server" "$window"; do [ -f "$deb" ] || { echo "package: no $deb"; exit 1; }; done

# What each package holds and needs.
[ "$(dpkg-deb -f "$server" Version)" = "$version" ] || problem "the package's version is not $version"
contents=$(dpkg-deb -c "$server")
for path in usr/bin/tablebot usr/share/man/man8/tablebot.8.gz usr/share/doc/tablebot/copyright \
  usr/share/doc/tablebot/changelog.gz usr/share/doc/tablebot/tablebot-alerts.yml \
  usr/share/doc/tablebot/tablebot-dashboard.json usr/share/doc/tablebot/haproxy-front.cfg \
  usr/lib/systemd/system/tablebot.service \
  "usr/lib/systemd/system/tablebot@.service" usr/lib/sysusers.d/tablebot.conf; do
  grep -q " \./$path\$" <<<"$contents" || problem "tablebot holds no /$path"
done
if grep -q "usr/bin/tablebot-window" <<<"$contents"; then problem "tablebot holds the window"; fi
if dpkg-deb -f "$server" Depends | grep -qi widgets; then
  problem "tablebot depends on Qt Widgets: $(dpkg-deb -f "$server" Depends)"
fi
dpkg-deb -f "$window" Depends | grep -q "tablebot (= $version)" ||
  problem "tablebot-window does not depend on tablebot $version"
# (Listings are read whole: grep -q ending a pipe early would fail it under pipefail.)
window_contents=$(dpkg-deb -c "$window")
grep -q " \./usr/bin/tablebot-window$" <<<"$window_contents" || problem "no tablebot-window"
changelog=$(dpkg-deb --fsys-tarfile "$server" | tar -xO ./usr/share/doc/tablebot/changelog.gz | zcat)
[[ "$changelog" == "tablebot ($version) "* ]] || problem "the changelog's top entry is not $version"

if command -v lintian >/dev/null; then
  # --fail-on: an error or a warning fails; info tags are shown, not counted.
  if lintian --fail-on error,warning "$server" "$window" 2>&1 | grep -v "root privileges"; then :; fi
  lintian --fail-on error,warning "$server" "$window" >/dev/null 2>&1 ||
    problem "lintian reports errors or warnings (above)"
  echo "package: lintian done"
else
  echo "SKIPPED: lintian is not installed (scripts/install-deps.sh installs it)"
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: the upgrade in a scratch root needs root (dpkg --root)"
  [ "$fail" -eq 0 ] && echo "package: $version built"
  exit "$fail"
fi

# An older build of the same program: this package with the version of a commit made a
# second earlier (dpkg orders the two as their commits; version_test checks the rule).
work=$(mktemp -d)
root=$work/root
trap 'rm -rf "$work"' EXIT
if [[ "$version" =~ \+git([0-9]{8})([0-9]{2})([0-9]{2})([0-9]{2})\. ]]; then
  m=("${BASH_REMATCH[@]}")
  earlier=$(date -u -d "${m[1]} ${m[2]}:${m[3]}:${m[4]} UTC 1 second ago" +%Y%m%d%H%M%S)
  old_version=${version%%+git*}+git$earlier.00000000
else
  old_version=$version~older
fi
dpkg --compare-versions "$old_version" lt "$version" || problem "$version does not upgrade $old_version"
dpkg-deb -R "$server" "$work/old"
sed -i "s/^Version: .*/Version: $old_version/" "$work/old/DEBIAN/control"
# The old build is told apart by its program.
printf '#!/bin/sh\necho "tablebot %s"\n' "$old_version" > "$work/old/usr/bin/tablebot"
(cd "$work/old" && find usr -type f -exec md5sum {} + > DEBIAN/md5sums)
dpkg-deb -b "$work/old" "$work/tablebot_old.deb" > /dev/null

mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/etc"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
in_root() {  # dpkg ARGS... in the scratch root; the scripts honour DPKG_ROOT
  dpkg --root="$root" --force-script-chrootless --force-depends --force-not-root \
    --log=/dev/null "$@" >> "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; return 1; }
}
installed() { dpkg-query --admindir="$root/var/lib/dpkg" -W -f '${Version}' tablebot 2>/dev/null; }

in_root -i "$work/tablebot_old.deb"
[ "$(installed)" = "$old_version" ] || problem "the older build is not installed"
grep -q "^tablebot:" "$root/etc/passwd" || problem "installing made no user tablebot"
[ -d "$root/etc/tablebot" ] && [ -d "$root/var/lib/tablebot" ] ||
  problem "installing made no /etc/tablebot or /var/lib/tablebot"
[ "$(stat -c %a "$root/etc/tablebot")" = 750 ] || problem "/etc/tablebot is not mode 750"
echo "[telegram]" > "$root/etc/tablebot/tablebot.toml"

in_root -i "$server"
[ "$(installed)" = "$version" ] || problem "after the upgrade dpkg holds $(installed), not $version"
printed=$("$root/usr/bin/tablebot" --version) || problem "the upgraded program does not run"
[ "$printed" = "tablebot $version" ] || problem "the upgraded program says: $printed"
[ -f "$root/etc/tablebot/tablebot.toml" ] || problem "the upgrade lost /etc/tablebot/tablebot.toml"
echo "package: $old_version upgraded to $version"

in_root --purge tablebot
[ -z "$(installed)" ] || problem "purge left tablebot installed"
[ ! -e "$root/etc/tablebot" ] || problem "purge left /etc/tablebot"
[ ! -e "$root/var/lib/tablebot" ] || problem "purge left /var/lib/tablebot"
grep -q "^tablebot:" "$root/etc/passwd" || problem "purge removed the user tablebot"

[ "$fail" -eq 0 ] && echo "package: $version built, lintian clean, upgraded and purged"
exit "$fail"
