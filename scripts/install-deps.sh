#!/usr/bin/env bash
# Installs every Debian 12 package tablebot needs to build, test and run its demo.
# (lintian checks the .deb packages; prometheus brings promtool, which checks the alerting
# rules: about 7 and 96 MB installed.)
# Idempotent: packages already present are left alone. Works as root or through sudo.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config git ca-certificates clang-format
  clang libclang-rt-14-dev
  googletest libgtest-dev libgmock-dev
  libcurl4-openssl-dev curl libssl-dev openssl
  libmariadb-dev mariadb-server mariadb-client
  galera-4 rsync haproxy  # the cluster rehearsal (scripts/galera.sh, demo.sh --cluster)
  libsystemd-dev
  libhowardhinnant-date-dev tzdata  # the group's time zone by its IANA name
  libjsoncpp-dev libtomlplusplus-dev libcpp-httplib-dev libmicrohttpd-dev zlib1g-dev
  wrk
  qt6-base-dev qt6-websockets-dev libgl-dev
  fonts-wqy-microhei fonts-noto-color-emoji
  xvfb xauth imagemagick
  chromium
  lintian prometheus
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
