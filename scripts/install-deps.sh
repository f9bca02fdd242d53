#!/usr/bin/env bash
# Installs every Debian package that Nimbrel's build, tests, fixtures and benchmarks need.
# Idempotent: prints nothing and touches nothing when everything is already there.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build ccache pkg-config clang libclang-rt-14-dev
  # libraries
  zlib1g-dev libjpeg62-turbo-dev libsqlite3-dev nlohmann-json3-dev libpugixml-dev
  libboost-dev libcurl4-openssl-dev libc-ares-dev libssl-dev libzip-dev
  libhivex-dev libhivex-bin ntfs-3g-dev
  qt6-base-dev fonts-dejavu-core qt6-webengine-dev qt6-webchannel-dev
  # the pages: jQuery from npm, pictures and icon font drawn at build time, page script tests
  nodejs python3-fonttools python3-pil librsvg2-bin
  # tests, fixtures and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  dosfstools mtools ntfs-3g osslsigncode openssl liblnk-utils libmsiecf-utils chromium curl
  # the demo without a display: a virtual X server, its window list and a screenshot
  xvfb x11-utils imagemagick
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done
# npm is Debian's own package where nodejs does not bring it along.
command -v npm >/dev/null 2>&1 || missing+=(npm)
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
