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

check="$(mktemp -d /tmp/tarnwick-package-XXXXXX)"
trap 'rm -rf "$check"' EXIT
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
