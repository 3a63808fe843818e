#!/usr/bin/env bash
# The launcher on an embedded default: builds it, generates fresh keys, seals and publishes
# a generated demo build of the game, signs a release record for an archive of it, and has
# the built launcher (a copy carrying the demo keys) verify the manifest, the release and
# the bundle.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target TarnwickLauncher tarnwick-publish

demo="$PWD/demo"
rm -rf "$demo"
mkdir -p "$demo"
publish="$PWD/build/bin/tarnwick-publish"

step() { printf '\n== %s\n' "$*"; }

step "Generating the update and code-seal key pairs"
"$publish" keygen --private "$demo/update.pem" --public "$demo/update.pub"
"$publish" keygen --private "$demo/codesign.pem" --public "$demo/codesign.pub"

step "Making a demo game bundle"
game="$demo/game/Tarnwick.app"
mkdir -p "$game/Contents/MacOS" "$game/Contents/Resources/Data" "$game/Contents/Frameworks"
cat > "$game/Contents/Info.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleIdentifier</key>
	<string>com.corvelle.tarnwick</string>
	<key>CFBundleExecutable</key>
	<string>Tarnwick</string>
</dict>
</plist>
PLIST
printf '#!/bin/sh\necho "Tarnwick (demo build) started with: $*"\n' > "$game/Contents/MacOS/Tarnwick"
chmod 755 "$game/Contents/MacOS/Tarnwick"
head -c 24000000 /dev/urandom > "$game/Contents/Resources/Data/world.pak"
head -c 3000000 /dev/urandom > "$game/Contents/Resources/Data/music.pak"
printf 'Tarnwick demo build\n' > "$game/Contents/Resources/readme.txt"
: > "$game/Contents/Resources/Data/empty.cfg"
ln -s ../Resources/Data "$game/Contents/Frameworks/Data"
find "$game" | sed "s|$demo/game/||" | sort

step "Sealing the bundle"
"$publish" seal --key "$demo/codesign.pem" --bundle "$game"

step "Publishing build 1.0.0 (sequence 1)"
"$publish" publish --key "$demo/update.pem" --bundle "$game" --out "$demo/site/beta/mac" \
  --version 1.0.0 --sequence 1 \
  --launcher-revision "$(sed -n 's/.*<string>\([0-9a-f]\{64\}\)<\/string>.*/\1/p' build/Tarnwick.app/Contents/Info.plist)"
echo "objects stored: $(find "$demo/site/beta/mac/objects" -type f | wc -l)"

step "Signing a release record for an archive of the build"
tar -C "$demo/game" -czf "$demo/Tarnwick-1.0.0.tar.gz" Tarnwick.app
"$publish" release --key "$demo/update.pem" --archive "$demo/Tarnwick-1.0.0.tar.gz" \
  --out "$demo/release.json" --sequence 1 --version 1.0.0

step "A copy of the built launcher carrying the demo keys"
mkdir -p "$demo/launcher"
cp -R build/Tarnwick.app "$demo/launcher/"
cp "$demo/update.pub" "$demo/launcher/Tarnwick.app/Contents/Resources/update.pub"
cp "$demo/codesign.pub" "$demo/launcher/Tarnwick.app/Contents/Resources/codesign.pub"
launcher="$demo/launcher/Tarnwick.app/Contents/MacOS/TarnwickLauncher"

step "TarnwickLauncher --verify-manifest"
"$launcher" --verify-manifest "$demo/site/beta/mac/manifest-v2.json"
step "TarnwickLauncher --verify-release"
"$launcher" --verify-release "$demo/release.json" "$demo/Tarnwick-1.0.0.tar.gz"

step "TarnwickLauncher --verify-patch (the exported bundle against its manifest)"
"$launcher" --verify-patch "$demo/site/beta/mac/manifest-v2.json" "$game"

step "A tampered archive is refused"
cp "$demo/Tarnwick-1.0.0.tar.gz" "$demo/tampered.tar.gz"
printf 'X' | dd of="$demo/tampered.tar.gz" bs=1 seek=100 conv=notrunc status=none
status=0
"$launcher" --verify-release "$demo/release.json" "$demo/tampered.tar.gz" || status=$?
if [ "$status" -ne 1 ]; then
  echo "unexpected: the tampered archive gave status $status" >&2
  exit 1
fi
echo "(refused with status $status, as it should be)"
printf '\nDemo finished; everything it made is in %s\n' "$demo"
