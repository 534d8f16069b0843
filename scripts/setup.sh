#!/usr/bin/env bash
# Installs everything Quorrel needs to build, test and run on Debian 12.
# Idempotent and quiet: a second run only checks and takes seconds.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"

packages=(
  build-essential cmake ninja-build pkg-config git
  nlohmann-json3-dev libturbojpeg0-dev libjpeg-dev libpng-dev libwebp-dev libstb-dev
  libcurl4-openssl-dev libsodium-dev minisign libmimalloc-dev libcpp-httplib-dev libssl-dev openssl
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev xvfb xauth
  libgtest-dev libgmock-dev libbenchmark-dev
  libopencv-dev libopencv-contrib-dev
  python3-onnx python3-numpy
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev googletest wine64 dpkg-dev
  chromium
)

sudo_if_needed() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

missing=()
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  sudo_if_needed apt-get update -qq
  sudo_if_needed apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

"$here/setup-onnxruntime.sh"

# The settings page's browser tests drive Debian's Chromium with playwright-core, pinned by
# the lock file; npm takes it from its configured registry.
ui_tests="$root/quorrel-app/ui-tests"
if [ ! -f "$ui_tests/node_modules/.package-lock.json" ] || [ "$ui_tests/package-lock.json" -nt "$ui_tests/node_modules/.package-lock.json" ]; then
  echo "setup: installing the page test tools (npm ci)"
  (cd "$ui_tests" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi
"$here/setup-windows-codecs.sh"
