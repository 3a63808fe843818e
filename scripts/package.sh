#!/usr/bin/env bash
# Builds the two Debian packages, tarnwick-launcher (the player's: launcher bundle, the
# tarnwick-launcher command, desktop entry, icon, man page) and tarnwick-publisher (the
# publisher tool and the launch service, with man pages), and checks them: owners and modes,
# contents, stripped programs, what each depends on, lintian (no error or warning), that the
# launcher unpacked from its package finds its own bundle and verifies a signed manifest with
# a key placed in that bundle, and, as root on a machine where neither is installed, that
# both install and remove cleanly with dpkg. Prints the packages' paths.
#
# By default it packs test packages, which say so in their description, and checks that a
# package for players is refused from a build without the release keys and hosts. With
# TARNWICK_PACKAGE_KIND=player it packs for players from build/ as configured with them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh lintian
source scripts/lib/build.sh
build_programs TarnwickLauncher tarnwick-publish tarnwick-launch-service package_documents
kind="${TARNWICK_PACKAGE_KIND:-test}"
rm -f build/tarnwick-launcher_*.deb build/tarnwick-publisher_*.deb

pack() { (cd build && cpack -G DEB -D CPACK_TARNWICK_PACKAGE_KIND="$1" 2>&1); }
if [ "$kind" = test ]; then
  if refusal="$(pack player)"; then
    echo "a package for players was packed without the release keys and hosts" >&2; exit 1
  fi
  grep -q "A package for players needs TARNWICK_UPDATE_KEY" <<<"$refusal" || { echo "$refusal" >&2; exit 1; }
  if ls build/tarnwick-launcher_*.deb >/dev/null 2>&1; then echo "the refused packing left a package" >&2; exit 1; fi
fi
pack "$kind" >/dev/null
player="$(ls build/tarnwick-launcher_*.deb)"
publisher="$(ls build/tarnwick-publisher_*.deb)"
bundle=usr/lib/tarnwick/Tarnwick.app

# Every entry of a package belongs to root and only root may write it, whatever umask built
# it: directories 0755, the programs (usr/bin and the bundle's Contents/MacOS) 0755, every
# other file 0644; the one link is the player's command. Anything else (another link, a
# set-id bit, another owner) is refused.
check_owners_and_modes() {
  local unexpected
  unexpected="$(dpkg-deb -c "$1" | awk '
    { program = $6 ~ /^\.\/(usr\/bin|usr\/lib\/tarnwick\/Tarnwick\.app\/Contents\/MacOS)\/[^\/]+$/
      command = $6 == "./usr/games/tarnwick-launcher" && $7 == "->" && $8 == "../lib/tarnwick/Tarnwick.app/Contents/MacOS/TarnwickLauncher"
      expected = command ? "lrwxrwxrwx" : $1 ~ /^d/ ? "drwxr-xr-x" : program ? "-rwxr-xr-x" : "-rw-r--r--"
      if ($1 != expected || $2 != "root/root") print "  " $1 " " $2 " " $6 " (expected " expected " root/root)" }')"
  [ -z "$unexpected" ] || { printf '%s has entries with unexpected owners or modes:\n%s\n' "$1" "$unexpected" >&2; exit 1; }
}

# Each path must be in the package.
check_contents() {
  local package="$1" contents path
  shift
  contents="$(dpkg-deb -c "$package")"
  for path in "$@"; do
    grep -q " $path\( -> .*\)\?\$" <<<"$contents" || { echo "$package lacks $path" >&2; exit 1; }
  done
}

check="$(mktemp -d /tmp/tarnwick-package-XXXXXX)"
trap 'rm -rf "$check"' EXIT
for package in "$player" "$publisher"; do check_owners_and_modes "$package"; done
check_contents "$player" "./$bundle/Contents/MacOS/TarnwickLauncher" "./$bundle/Contents/PlugIns/TarnwickWindow.so" \
  "./$bundle/Contents/Info.plist" \
  "./$bundle/Contents/Resources/corvelle-gatehouse.jpg" "./$bundle/Contents/Resources/tarnwick-lettering.svg" \
  ./usr/games/tarnwick-launcher ./usr/share/applications/tarnwick.desktop \
  ./usr/share/icons/hicolor/scalable/apps/tarnwick.svg ./usr/share/man/man6/tarnwick-launcher.6.gz \
  ./usr/share/doc/tarnwick-launcher/copyright ./usr/share/doc/tarnwick-launcher/changelog.gz
check_contents "$publisher" ./usr/bin/tarnwick-publish ./usr/bin/tarnwick-launch-service \
  ./usr/share/man/man1/tarnwick-publish.1.gz ./usr/share/man/man1/tarnwick-launch-service.1.gz \
  ./usr/share/doc/tarnwick-publisher/copyright ./usr/share/doc/tarnwick-publisher/changelog.gz
if dpkg-deb -c "$player" | grep -q "tarnwick-publish\|tarnwick-launch-service"; then
  echo "the player's package carries a publisher's program" >&2; exit 1
fi
dpkg-deb -f "$player" Depends | grep -q "ca-certificates" || { echo "the player's package does not depend on ca-certificates" >&2; exit 1; }
dpkg-deb -f "$player" Depends | grep -q "libqt6widgets6" || { echo "the player's package does not depend on the window's toolkit" >&2; exit 1; }
if dpkg-deb -f "$publisher" Depends | grep -q "libqt6"; then echo "the publisher's package pulls in Qt" >&2; exit 1; fi
if [ "$kind" = test ]; then
  for package in "$player" "$publisher"; do
    dpkg-deb -f "$package" Description | grep -q "TEST PACKAGE, NOT FOR PLAYERS" ||
      { echo "$package does not say that it is a test package" >&2; exit 1; }
  done
fi

dpkg-deb -x "$player" "$check/root"
dpkg-deb -x "$publisher" "$check/root"
for program in "$check/root/$bundle/Contents/MacOS/TarnwickLauncher" "$check/root/$bundle/Contents/PlugIns/TarnwickWindow.so" \
               "$check/root/usr/bin/tarnwick-publish" \
               "$check/root/usr/bin/tarnwick-launch-service"; do
  if readelf -S "$program" | grep -q " \.symtab\| \.debug_"; then echo "$program is not stripped" >&2; exit 1; fi
done
readelf --dyn-syms --wide "$check/root/$bundle/Contents/PlugIns/TarnwickWindow.so" | grep -q " tarnwick_run_window_mode$" ||
  { echo "the packaged window module does not export its entry" >&2; exit 1; }
"$check/root/usr/games/tarnwick-launcher" --version | grep -q "^Launcher revision [0-9a-f]\{64\}$" ||
  { echo "the player's command does not run the launcher" >&2; exit 1; }
publish="$check/root/usr/bin/tarnwick-publish"
"$publish" keygen --private "$check/update.pem" --public "$check/update.pub" >/dev/null
cp "$check/update.pub" "$check/root/$bundle/Contents/Resources/update.pub"
printf '{"launcherRevision":"%s","schema":2,"platform":"macos-universal","channel":"beta","version":"1","sequence":1,"files":[{"path":"Contents/Info.plist","mode":420,"bytes":0,"sha256":"%s","chunks":[]}],"directories":["Contents"],"symlinks":[]}' \
  "$(printf 'a%.0s' $(seq 64))" "$(sha256sum </dev/null | cut -d' ' -f1)" > "$check/payload.json"
"$publish" sign --key "$check/update.pem" --payload "$check/payload.json" --out "$check/manifest-v2.json"
"$check/root/usr/games/tarnwick-launcher" --verify-manifest "$check/manifest-v2.json" >/dev/null

# Debian's package checker, with the overrides the player's package ships.
lintian --fail-on error,warning "$player" "$publisher" >&2 || { echo "lintian found errors or warnings" >&2; exit 1; }

# Installed and removed with dpkg, as a player's machine would (root only, and never over a
# copy that someone installed here).
if [ "$(id -u)" -ne 0 ]; then
  echo "not root: installing and removing the packages left out" >&2
elif dpkg-query -W tarnwick-launcher tarnwick-publisher >/dev/null 2>&1; then
  echo "tarnwick packages are installed on this machine: installing and removing them left out" >&2
else
  dpkg -i "$player" "$publisher" >/dev/null
  /usr/games/tarnwick-launcher --help | grep -q "^Usage: TarnwickLauncher" || { echo "the installed command does not run" >&2; exit 1; }
  tarnwick-publish --version >/dev/null
  dpkg -r tarnwick-launcher tarnwick-publisher >/dev/null
  for path in /usr/lib/tarnwick /usr/games/tarnwick-launcher /usr/bin/tarnwick-publish /usr/share/doc/tarnwick-launcher; do
    if [ -e "$path" ] || [ -L "$path" ]; then echo "$path is left after removal" >&2; exit 1; fi
  done
fi
echo "packages: $player $publisher"
