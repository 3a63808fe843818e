#!/usr/bin/env bash
# The update pass on a generated 1 GiB game (a pack of marker-led records of 80-400 kB and
# 300 small files), served by nginx over HTTPS on 127.0.0.1 and installed by the launcher
# built for that server: a fresh install of build A, a pass that finds it verified, and the
# update from A to B (about 1% of the records rewritten or inserted). Beside them, in the
# same run: the chunk rule's minimum for A to B, rsync through an rsync daemon updating a
# copy of A to B, casync extracting B with A as its seed, openssl hashing the bundle, and
# curl fetching A's objects six at a time. Usage: bench/update_pass.sh [MEGABYTES, default 1024]
set -euo pipefail
cd "$(dirname "$0")/.."
megabytes="${1:-1024}"
scripts/install-deps.sh rsync casync time
source scripts/lib/build.sh
build_programs launcher_under_test tarnwick-publish tarnwick-make-pack
source scripts/lib/local-update-server.sh

work="$(mktemp -d /var/tmp/tarnwick-bench-XXXXXX)"
rsync_pid=""
cleanup() {
  nginx_stop
  [ -n "$rsync_pid" ] && kill "$rsync_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
signing_setup "$work"
site="$work/site"
root="$work/root"
mkdir -p "$site"

echo "== generating builds A and B (${megabytes} MB pack)"
make_game "$work/a" 1 "$megabytes"
make_game "$work/b" 1 "$megabytes"
build/bin/tarnwick-make-pack "$work/b/Tarnwick.app/Contents/Resources/Tarnwick.pck" "$megabytes" 1 1 7
for i in 3 30 300; do printf 'changed in B\n' > "$work/b/Tarnwick.app/Contents/Resources/Data/config-$i.txt"; done
for build in a b; do "$publish" seal --key "$work/seal.pem" --bundle "$work/$build/Tarnwick.app" >/dev/null; done
"$publish" publish --key "$work/update.pem" --seal-public "$work/seal.pub" --bundle "$work/a/Tarnwick.app" --out "$site" --version A \
  --sequence 1 --launcher-revision "$revision" >/dev/null
mkdir -p "$work/published-a" && cp "$site/manifest-v2.json" "$work/published-a/"
nginx_start "$site" "$work/nginx"

served_bytes() { awk '{ sum += $3 } END { printf "%.0f\n", sum }' "$work/nginx/access.log"; }
# run NAME COMMAND...: wall seconds, CPU seconds and peak memory (KiB) into $work/NAME.time.
# Everything runs with the files in the page cache (each reference is run twice and its
# second run kept), so the figures compare work done, not the disk.
run() {
  local name="$1"; shift
  /usr/bin/time -f "%e %U %S %M" -o "$work/$name.time" "$@" > "$work/$name.out" 2>&1
}
run_warm() { run "$@"; run "$@"; }
wall() { cut -d' ' -f1 "$work/$1.time"; }
cpu() { awk '{ print $2 + $3 }' "$work/$1.time"; }
peak_mib() { awk '{ printf "%.0f", $4 / 1024 }' "$work/$1.time"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "== fresh install of A"
before=$(served_bytes); run install "$launcher" --check-only --installation-root "$root"; install_fetched=$(( $(served_bytes) - before ))
cat "$work/install.out"
echo "== a pass that finds A verified"
before=$(served_bytes); run noop "$launcher" --check-only --installation-root "$root"; noop_fetched=$(( $(served_bytes) - before ))
echo "== curl fetching A's objects, six at a time"
find "$site/objects" -type f -printf 'url = "https://127.0.0.1:'"$test_port"'/beta/mac/objects/%P"\noutput = "/dev/null"\n' > "$work/curl.config"
run_warm curl curl --silent --show-error --fail --parallel --parallel-max 6 --cacert "$test_pki/ca.pem" -K "$work/curl.config"
echo "== openssl hashing A's installed bundle"
installed_a="$(sed -n 's/^Ready: //p' "$work/install.out")"
run_warm openssl sh -c "find '$installed_a' -type f -print0 | xargs -0 openssl dgst -sha256 >/dev/null"

echo "== update from A to B"
"$publish" publish --key "$work/update.pem" --seal-public "$work/seal.pub" --bundle "$work/b/Tarnwick.app" --out "$site" --version B \
  --sequence 2 --launcher-revision "$revision" >/dev/null
before=$(served_bytes); run update "$launcher" --check-only --installation-root "$root"; update_fetched=$(( $(served_bytes) - before ))
cat "$work/update.out"
manifest_bytes=$(stat -c %s "$site/manifest-v2.json")
minimum=$("$publish" preview --from "$work/published-a" --to "$site" --json | sed -n 's/.*"updateBytes":\([0-9]*\).*/\1/p')

echo "== rsync daemon updating a copy of A to B"
cp -a "$work/a/Tarnwick.app" "$work/rsync-copy"
cat > "$work/rsyncd.conf" <<CONF
uid = $(id -u)
gid = $(id -g)
use chroot = false
[b]
  path = $work/b/Tarnwick.app
  read only = true
CONF
rsync --daemon --no-detach --port=47492 --address=127.0.0.1 --config="$work/rsyncd.conf" &
rsync_pid=$!
for _ in $(seq 1 200); do (exec 3<>/dev/tcp/127.0.0.1/47492) 2>/dev/null && break; sleep 0.02; done
cat "$work/rsync-copy/Contents/Resources/Tarnwick.pck" "$work/b/Tarnwick.app/Contents/Resources/Tarnwick.pck" >/dev/null
run rsync rsync -a --delete --stats rsync://127.0.0.1:47492/b/ "$work/rsync-copy/"
rsync_received=$(sed -n 's/^Total bytes received: \([0-9,]*\).*/\1/p' "$work/rsync.out" | tr -d ,)

echo "== casync extracting B with A as its seed"
casync make --store="$work/castore" "$work/b.caidx" "$work/b/Tarnwick.app" >/dev/null
run casync casync extract --store="$work/castore" --seed="$work/a/Tarnwick.app" "$work/b.caidx" "$work/casync-out"

echo
echo "| measure | value | reference | target |"
echo "|---|---|---|---|"
echo "| fresh install of A | $(wall install) s wall, $(cpu install) s CPU, peak $(peak_mib install) MiB, $install_fetched bytes | curl --parallel 6: $(wall curl) s (ratio $(ratio "$(wall install)" "$(wall curl)")) | ratio <= 1.5 |"
echo "| pass finding A verified | $(wall noop) s wall, $(cpu noop) s CPU, peak $(peak_mib noop) MiB, $noop_fetched bytes | openssl dgst: $(wall openssl) s (ratio $(ratio "$(wall noop)" "$(wall openssl)")) | ratio <= 1.2 |"
echo "| update A to B | $(wall update) s wall, $(cpu update) s CPU, peak $(peak_mib update) MiB, $update_fetched bytes | rsync: $(wall rsync) s, $rsync_received bytes received; casync --seed: $(wall casync) s | below rsync's time |"
echo "| bytes for A to B | $update_fetched | chunk-rule minimum $minimum + manifest $manifest_bytes = $((minimum + manifest_bytes)) | equal |"
echo "| peak memory | $(peak_mib install) / $(peak_mib update) MiB (install / update) | manifest $((manifest_bytes / 1048576)) MiB + six chunks 12 MiB + 32 MiB = $((manifest_bytes / 1048576 + 44)) MiB | below |"
