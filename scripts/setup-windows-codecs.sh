#!/usr/bin/env bash
# Puts the sources of the picture codec libraries (libpng, libjpeg-turbo, libwebp) into
# third_party/windows-codecs (git-ignored), for the Windows build, which compiles them with
# MinGW-w64: the registries have no MinGW build of them. The sources are Debian's own for
# this machine's release, with Debian's patches applied, fetched through a temporary sources
# list from the mirror this machine's apt sources name; nothing is installed.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
dest="$(cd "$here/.." && pwd)/third_party/windows-codecs"
stamp="$dest/.installed-1"
[ -f "$stamp" ] && exit 0

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

. /etc/os-release
[ -n "${VERSION_CODENAME:-}" ] || { echo "setup: unknown Debian release" >&2; exit 1; }
mirror="$(grep -hE '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | grep -v security | head -n 1 | awk '{print $2}')"
if [ -z "$mirror" ]; then
  mirror="$(grep -hE '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | grep -v security \
            | sed -E 's/\[[^]]*\]//' | awk '{print $2}' | head -n 1)"
fi
[ -n "$mirror" ] || { echo "setup: no Debian mirror found in the apt sources" >&2; exit 1; }

echo "setup: fetching the picture codec sources for the Windows build"
mkdir -p "$scratch/lists/partial" "$scratch/cache/archives/partial"
echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $VERSION_CODENAME main" \
  > "$scratch/sources.list"
apt_opts=(-o Dir::Etc::sourcelist="$scratch/sources.list" -o Dir::Etc::sourceparts=-
          -o Dir::State::Lists="$scratch/lists" -o Dir::Cache="$scratch/cache"
          -o Acquire::IndexTargets::deb::Contents-deb::DefaultEnabled=false -o APT::Sandbox::User=root -qq)
apt-get "${apt_opts[@]}" update >/dev/null
(cd "$scratch" && apt-get "${apt_opts[@]}" source --download-only libpng1.6 libjpeg-turbo libwebp >/dev/null)

rm -rf "$dest"
mkdir -p "$dest"
for pair in libpng1.6:libpng libjpeg-turbo:libjpeg-turbo libwebp:libwebp; do
  package="${pair%%:*}"
  dsc="$(ls "$scratch/${package}_"*.dsc | head -n 1)"
  # The signatures of the source files were checked by apt against the signed release file.
  dpkg-source --no-check -q -x "$dsc" "$dest/${pair##*:}" >/dev/null
done
rm -f "$dest"/*.tar.* "$dest"/*.asc
touch "$stamp"
