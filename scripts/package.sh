#!/usr/bin/env bash
# Builds the Debian package (launcher bundle, publisher tool, launch service, desktop entry,
# icon) and checks it: its contents, and that the launcher unpacked from it finds its own
# bundle and verifies a signed manifest with a key placed in that bundle. Prints its path.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
source scripts/lib/build.sh
build_programs TarnwickLauncher tarnwick-publish tarnwick-launch-service
(cd build && cpack -G DEB >/dev/null)
package="$(ls build/tarnwick-launcher_*.deb | head -1)"

# Every entry of a package belongs to root and only root may write it, whatever umask built
# it: directories 0755, the programs (usr/bin and the bundle's Contents/MacOS) 0755, every
# other file 0644. Anything else (a link, a set-id bit, another owner) is refused.
check_owners_and_modes() {
  local unexpected
  unexpected="$(dpkg-deb -c "$1" | awk '
    { program = $6 ~ /^\.\/(usr\/bin|opt\/tarnwick\/Tarnwick\.app\/Contents\/MacOS)\/[^\/]+$/
      expected = $1 ~ /^d/ ? "drwxr-xr-x" : program ? "-rwxr-xr-x" : "-rw-r--r--"
      if ($1 != expected || $2 != "root/root") print "  " $1 " " $2 " " $6 " (expected " expected " root/root)" }')"
  [ -z "$unexpected" ] || { printf '%s has entries with unexpected owners or modes:\n%s\n' "$1" "$unexpected" >&2; exit 1; }
}

check="$(mktemp -d /tmp/tarnwick-package-XXXXXX)"
trap 'rm -rf "$check"' EXIT
check_owners_and_modes "$package"
contents="$(dpkg-deb -c "$package")"
for path in ./opt/tarnwick/Tarnwick.app/Contents/MacOS/TarnwickLauncher ./opt/tarnwick/Tarnwick.app/Contents/Info.plist \
            ./usr/bin/tarnwick-publish ./usr/bin/tarnwick-launch-service ./usr/share/applications/tarnwick.desktop \
            ./usr/share/icons/hicolor/scalable/apps/tarnwick.svg \
            ./opt/tarnwick/Tarnwick.app/Contents/Resources/corvelle-gatehouse.jpg \
            ./opt/tarnwick/Tarnwick.app/Contents/Resources/tarnwick-lettering.svg; do
  grep -q " $path\$" <<<"$contents" || { echo "the package lacks $path" >&2; exit 1; }
done
dpkg-deb -f "$package" Depends | grep -q "ca-certificates" || { echo "the package does not depend on ca-certificates" >&2; exit 1; }
dpkg-deb -x "$package" "$check/root"
publish="$check/root/usr/bin/tarnwick-publish"
"$publish" keygen --private "$check/update.pem" --public "$check/update.pub" >/dev/null
cp "$check/update.pub" "$check/root/opt/tarnwick/Tarnwick.app/Contents/Resources/update.pub"
printf '{"launcherRevision":"%s","schema":2,"platform":"macos-universal","channel":"beta","version":"1","sequence":1,"files":[{"path":"Contents/Info.plist","mode":420,"bytes":0,"sha256":"%s","chunks":[]}],"directories":["Contents"],"symlinks":[]}' \
  "$(printf 'a%.0s' $(seq 64))" "$(sha256sum </dev/null | cut -d' ' -f1)" > "$check/payload.json"
"$publish" sign --key "$check/update.pem" --payload "$check/payload.json" --out "$check/manifest-v2.json"
"$check/root/opt/tarnwick/Tarnwick.app/Contents/MacOS/TarnwickLauncher" --verify-manifest "$check/manifest-v2.json"
echo "package: $package"
