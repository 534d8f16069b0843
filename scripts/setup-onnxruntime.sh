#!/usr/bin/env bash
# Puts ONNX Runtime into third_party/onnxruntime (git-ignored):
#   lib/libonnxruntime.so.1           the Linux runtime, from the npm package onnxruntime-node
#   lib/onnxruntime.dll, DirectML.dll the Windows runtime of the same package, for the Windows
#                                     build that runs its tests under Wine
#   include/                          the C/C++ API headers, from Debian 13's libonnxruntime-dev
# The Debian package is only downloaded and unpacked, never installed; the mirror is the
# one this machine's own apt sources name.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
dest="$(cd "$here/.." && pwd)/third_party/onnxruntime"
ort_version=1.30.0
stamp="$dest/.installed-$ort_version"
win_stamp="$dest/.installed-win-$ort_version"
[ -f "$stamp" ] && [ -f "$win_stamp" ] && exit 0

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$dest/lib" "$dest/include"

echo "setup: fetching ONNX Runtime $ort_version"
(cd "$scratch" && npm pack --silent "onnxruntime-node@$ort_version" >/dev/null)
tar -xzf "$scratch"/onnxruntime-node-*.tgz -C "$scratch"

if [ ! -f "$win_stamp" ]; then
  windir="$scratch/package/bin/napi-v6/win32/x64"
  for dll in onnxruntime.dll DirectML.dll; do
    [ -f "$windir/$dll" ] || { echo "setup: $dll missing from the ONNX Runtime package" >&2; exit 1; }
    cp "$windir/$dll" "$dest/lib/"
  done
  touch "$win_stamp"
fi
[ -f "$stamp" ] && exit 0

libdir="$scratch/package/bin/napi-v6/linux/x64"
cp "$libdir"/libonnxruntime.so.1* "$dest/lib/"
real="$(ls "$dest/lib" | grep -E '^libonnxruntime\.so\.1(\.[0-9.]+)?$' | sort | tail -n 1)"
[ "$real" = libonnxruntime.so.1 ] || ln -sf "$real" "$dest/lib/libonnxruntime.so.1"
ln -sf libonnxruntime.so.1 "$dest/lib/libonnxruntime.so"

# The Debian mirror this machine already uses, from its apt sources (deb822 or one-line form).
mirror="$(grep -hE '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | grep -v security | head -n 1 | awk '{print $2}')"
if [ -z "$mirror" ]; then
  mirror="$(grep -hE '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | grep -v security \
            | sed -E 's/\[[^]]*\]//' | awk '{print $2}' | head -n 1)"
fi
[ -n "$mirror" ] || { echo "setup: no Debian mirror found in the apt sources" >&2; exit 1; }

mkdir -p "$scratch/lists/partial" "$scratch/cache/archives/partial"
echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror trixie main" > "$scratch/sources.list"
apt_opts=(-o Dir::Etc::sourcelist="$scratch/sources.list" -o Dir::Etc::sourceparts=-
          -o Dir::State::Lists="$scratch/lists" -o Dir::Cache="$scratch/cache"
          -o Acquire::IndexTargets::deb::Contents-deb::DefaultEnabled=false -o APT::Sandbox::User=root -qq)
apt-get "${apt_opts[@]}" update >/dev/null
(cd "$scratch" && apt-get "${apt_opts[@]}" download libonnxruntime-dev >/dev/null)
dpkg-deb -x "$scratch"/libonnxruntime-dev_*.deb "$scratch/deb"
rm -rf "$dest/include"
cp -r "$scratch/deb/usr/include/onnxruntime" "$dest/include"
touch "$stamp"
