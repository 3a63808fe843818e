#!/usr/bin/env bash
# The update pass on a generated game (a pack of marker-led records of 80-400 kB and 300
# small files; 1 GiB by default), served by nginx over HTTPS on 127.0.0.1 and installed by
# the launcher built for that server: a fresh install of build A, a pass that finds it
# verified, and the update from A to B (about 1% of the records rewritten or inserted).
# Each is run five times, each run right after its reference's run, so that load from
# elsewhere falls on both sides alike: curl fetching A's objects six at a time, openssl
# hashing the installed bundle, and rsync through an rsync daemon updating a copy of A to
# B. Prints the median and spread (lowest to highest) of each side, the ratio of the medians
# and the worst ratio of one pair, the bytes against the chunk rule's minimum, peak memory,
# and where the time of each kind of pass goes (bench/pass_profile, the same update pass
# with its phases timed). casync extracting B with A as its seed is run once beside them.
# Usage: bench/update_pass.sh [MEGABYTES [PACKS [FILES]]], default 1024 MB in 1 pack and 300
# small files; FILES above 300 adds small files of 1-16 KiB. RUNS=N in the environment
# changes the five runs (bench/scale_pass.sh runs each side once on a far larger game).
set -euo pipefail
cd "$(dirname "$0")/.."
megabytes="${1:-1024}"
packs="${2:-1}"
files="${3:-300}"
runs="${RUNS:-5}"
scripts/install-deps.sh rsync casync time
source scripts/lib/build.sh
build_programs launcher_under_test tarnwick-publish tarnwick-make-pack pass_profile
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
mkdir -p "$site"
echo "load before: $(uptime)"

# more_game_files APP SEED: further packs beside the first (each MEGABYTES / PACKS) and small
# files beyond the first 300, below Data/more/<thousands>/, pseudo-random and fixed by SEED.
more_game_files() {
  local resources="$1/Contents/Resources" seed="$2" pack
  for pack in $(seq 2 "$packs"); do
    build/bin/tarnwick-make-pack "$resources/Tarnwick-$pack.pck" $(( megabytes / packs )) "$(( seed * 100 + pack ))"
  done
  [ "$files" -gt 300 ] || return 0
  python3 - "$resources/Data/more" "$(( files - 300 ))" "$seed" <<'PY'
import os, random, sys
root, count, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(seed)
for i in range(count):
    folder = os.path.join(root, "%03d" % (i // 1000))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "file-%05d.dat" % i), "wb") as out:
        out.write(rng.randbytes(rng.randint(1024, 16384)))
PY
}

echo "== generating builds A and B (${megabytes} MB in $packs pack(s), $files small files)"
pack_megabytes=$(( megabytes / packs ))
make_game "$work/a" 1 "$pack_megabytes"
make_game "$work/b" 1 "$pack_megabytes"
more_game_files "$work/a/Tarnwick.app" 1
more_game_files "$work/b/Tarnwick.app" 1
build/bin/tarnwick-make-pack "$work/b/Tarnwick.app/Contents/Resources/Tarnwick.pck" "$pack_megabytes" 1 1 7
for i in 3 30 300; do printf 'changed in B\n' > "$work/b/Tarnwick.app/Contents/Resources/Data/config-$i.txt"; done
# About 1% of the further small files change too.
find "$work/b/Tarnwick.app/Contents/Resources/Data" -name 'file-*00.dat' -exec sh -c 'printf "changed in B\n" >> "$1"' _ {} \;
for build in a b; do "$publish" seal --key "$work/seal.pem" --bundle "$work/$build/Tarnwick.app" >/dev/null; done
"$publish" publish --key "$work/update.pem" --seal-public "$work/seal.pub" --bundle "$work/a/Tarnwick.app" --out "$site" --version A \
  --sequence 1 --launcher-revision "$revision" >/dev/null
mkdir -p "$work/published-a" && cp "$site/manifest-v2.json" "$work/published-a/"
find "$site/objects" -type f -printf 'url = "https://127.0.0.1:'"$test_port"'/beta/mac/objects/%P"\noutput = "/dev/null"\n' > "$work/curl.config"
"$publish" publish --key "$work/update.pem" --seal-public "$work/seal.pub" --bundle "$work/b/Tarnwick.app" --out "$site" --version B \
  --sequence 2 --launcher-revision "$revision" >/dev/null
cp "$site/manifest-v2.json" "$work/manifest-b.json"
manifest_bytes=$(stat -c %s "$work/manifest-b.json")
minimum=$("$publish" preview --from "$work/published-a" --to "$site" --json | sed -n 's/.*"updateBytes":\([0-9]*\).*/\1/p')
offer() { cp "$1" "$site/manifest-v2.json.new" && mv "$site/manifest-v2.json.new" "$site/manifest-v2.json"; }
nginx_start "$site" "$work/nginx"

served_bytes() { awk '{ sum += $3 } END { printf "%.0f\n", sum }' "$work/nginx/access.log"; }
# run NAME COMMAND...: wall seconds, CPU seconds and peak memory (KiB) of one run, appended
# to $work/NAME.times. Everything runs with the files in the page cache (each reference is
# run once unmeasured first), so the figures compare work done, not the disk.
run() {
  local name="$1"; shift
  /usr/bin/time -f "%e %U %S %M" -o "$work/$name.time" "$@" > "$work/$name.out" 2>&1
  cat "$work/$name.time" >> "$work/$name.times"
}
column_of() { awk -v c="$2" '{ print $c }' "$work/$1.times"; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
spread() { sort -g | awk 'NR == 1 { low = $1 } { high = $1 } END { printf "%s-%s", low, high }'; }
wall() { column_of "$1" 1 | median; }
walls() { column_of "$1" 1 | spread; }
cpu() { awk '{ print $2 + $3 }' "$work/$1.times" | median; }
peak_mib() { column_of "$1" 4 | sort -g | tail -1 | awk '{ printf "%.0f", $1 / 1024 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
worst_ratio() { paste <(column_of "$1" 1) <(column_of "$2" 1) | awk '{ r = $1 / $2; if (r > w) w = r } END { printf "%.2f", w }'; }
side() { echo "$(wall "$1") s (runs $(walls "$1") s)"; }

echo "== fresh install of A, and curl fetching A's objects six at a time ($runs runs each)"
offer "$work/published-a/manifest-v2.json"
curl_fetch=(curl --silent --show-error --fail --parallel --parallel-max 6 --cacert "$test_pki/ca.pem" -K "$work/curl.config")
"${curl_fetch[@]}" >/dev/null 2>&1
for i in $(seq 1 "$runs"); do
  rm -rf "$work/root"
  before=$(served_bytes); run install "$launcher" --check-only --installation-root "$work/root"
  install_fetched=$(( $(served_bytes) - before ))
  run curl "${curl_fetch[@]}"
done
cat "$work/install.out"
installed_a="$(sed -n 's/^Ready: //p' "$work/install.out")"

echo "== a pass that finds A verified, and openssl hashing A's installed bundle ($runs runs each)"
openssl_hash=(sh -c "find '$installed_a' -type f -print0 | xargs -0 openssl dgst -sha256 >/dev/null")  # one core
"${openssl_hash[@]}"
for i in $(seq 1 "$runs"); do
  before=$(served_bytes); run noop "$launcher" --check-only --installation-root "$work/root"
  noop_fetched=$(( $(served_bytes) - before ))
  run openssl "${openssl_hash[@]}"
done

echo "== update from A to B, and an rsync daemon updating a copy of A to B ($runs runs each)"
offer "$work/manifest-b.json"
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
for i in $(seq 1 "$runs"); do
  rm -rf "$work/updated" "$work/rsync-copy"
  # Hard-linked copies: neither the pass nor rsync writes into an existing file (both write
  # new files and rename them into place), and an 8 GiB game then needs no second copy.
  cp -al "$work/root" "$work/updated"
  cp -al "$work/a/Tarnwick.app" "$work/rsync-copy"
  before=$(served_bytes); run update "$launcher" --check-only --installation-root "$work/updated"
  update_fetched=$(( $(served_bytes) - before ))
  run rsync rsync -a --delete --stats rsync://127.0.0.1:47492/b/ "$work/rsync-copy/"
done
cat "$work/update.out"
rsync_received=$(sed -n 's/^Total bytes received: \([0-9,]*\).*/\1/p' "$work/rsync.out" | tr -d ,)

rm -rf "$work/rsync-copy"

casync_wall="not run"
if [ "${CASYNC:-1}" = 1 ]; then
  echo "== casync extracting B with A as its seed (once)"
  casync make --store="$work/castore" "$work/b.caidx" "$work/b/Tarnwick.app" >/dev/null
  run casync casync extract --store="$work/castore" --seed="$work/a/Tarnwick.app" "$work/b.caidx" "$work/casync-out"
  casync_wall="$(wall casync) s"
  rm -rf "$work/castore" "$work/casync-out"
fi

echo "== where the time goes (one profiled pass of each kind)"
profile() {
  echo "-- $1"
  build/bench/pass_profile "$2" "https://127.0.0.1:$test_port/beta/mac/" "$test_pki/ca.pem" \
    "$work/update.pub" "$work/seal.pub" "$revision"
}
offer "$work/published-a/manifest-v2.json"
profile "fresh install" "$work/profiled"
profile "pass finding the game verified" "$work/profiled"
rm -rf "$work/profiled"
offer "$work/manifest-b.json"
rm -rf "$work/updated" && cp -al "$work/root" "$work/updated"
profile "update A to B" "$work/updated"

echo
echo "load after: $(uptime)"
echo "| measure | median (runs) | reference median (runs) | ratio of medians, worst pair | target |"
echo "|---|---|---|---|---|"
echo "| fresh install of A | $(side install), $(cpu install) s CPU, peak $(peak_mib install) MiB, $install_fetched bytes | curl --parallel 6: $(side curl) | $(ratio "$(wall install)" "$(wall curl)"), $(worst_ratio install curl) | <= 1.5 |"
echo "| pass finding A verified | $(side noop), $(cpu noop) s CPU, peak $(peak_mib noop) MiB, $noop_fetched bytes | openssl dgst: $(side openssl) | $(ratio "$(wall noop)" "$(wall openssl)"), $(worst_ratio noop openssl) | <= 0.6 |"
echo "| update A to B | $(side update), $(cpu update) s CPU, peak $(peak_mib update) MiB, $update_fetched bytes | rsync: $(side rsync), $rsync_received bytes received; casync --seed: $casync_wall | $(ratio "$(wall update)" "$(wall rsync)"), $(worst_ratio update rsync) | <= 0.5 |"
echo "| bytes for A to B | $update_fetched | chunk-rule minimum $minimum + manifest $manifest_bytes = $((minimum + manifest_bytes)) | | equal |"
echo "| peak memory | $(peak_mib install) / $(peak_mib noop) / $(peak_mib update) MiB (install / no-op / update) | manifest $((manifest_bytes / 1048576)) MiB + six chunks 12 MiB + 32 MiB = $((manifest_bytes / 1048576 + 44)) MiB | | below |"
