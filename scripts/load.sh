#!/usr/bin/env bash
# Many players at once behind a caching edge: N headless launchers, each with an installation
# root of its own holding build A, update to build B at the same moment through the edge
# (deploy/nginx/tarnwick-edge.conf.in) in front of the origin (tarnwick-update-host.conf.in),
# all on 127.0.0.1. Reports the passes that succeeded (all must), the requests and bytes the
# edge and the origin served, the edge's hit ratio (answers from its cache over all answers,
# from its log), the origin's bytes against one player's update (an edge brings the origin near
# one copy), and each launcher's wall time and peak memory. Every launcher is stopped after
# $pass_seconds; the last line keeps its form from run to run, so runs can be compared:
#   passes: S of N succeeded; edge hit ratio: H; origin bytes: O; one update: U bytes
# Usage: scripts/load.sh N   (1 to 200 players)
set -euo pipefail
cd "$(dirname "$0")/.."
most_players=200
pass_seconds=600
record_seconds=2  # what deploy/CAPACITY.md recommends for records at an edge
game_megabytes=40
changed_percent=10
players="${1:-}"
if ! [[ "$players" =~ ^[0-9]+$ ]] || [ "$players" -lt 1 ] || [ "$players" -gt "$most_players" ]; then
  echo "usage: scripts/load.sh N (1 to $most_players players)" >&2
  exit 2
fi

scripts/install-deps.sh
source scripts/lib/build.sh
build_programs launcher_under_test tarnwick-publish tarnwick-make-pack
source scripts/lib/local-update-server.sh
source scripts/lib/deployed-hosts.sh

work="$(mktemp -d /tmp/tarnwick-load-XXXXXX)"
trap 'deployed_stop; rm -rf "$work"' EXIT
signing_setup "$work"
site="$work/www/beta/mac"
mkdir -p "$site"

# Build B rewrites about a tenth of build A's pack and one of its settings.
make_game "$work/a" 1 "$game_megabytes"
make_game "$work/b" 1 "$game_megabytes"
build/bin/tarnwick-make-pack "$work/b/Tarnwick.app/Contents/Resources/Tarnwick.pck" "$game_megabytes" 1 "$changed_percent" 9
printf 'changed in b\n' > "$work/b/Tarnwick.app/Contents/Resources/Data/config-7.txt"
for version in a b; do "$publish" seal --key "$work/seal.pem" --bundle "$work/$version/Tarnwick.app" >/dev/null; done
publish_build() {
  "$publish" publish --key "$work/update.pem" --seal-public "$work/seal.pub" --bundle "$work/$1/Tarnwick.app" --out "$site" \
    --version "load $2" --sequence "$2" --launcher-revision "$revision" >/dev/null
}

publish_build a 1
origin_start "$work/www" "$work/origin"
edge_start "$work/edge" "$record_seconds"

# One installation of A, copied to every player, so that what is measured is the update.
"$launcher" --check-only --installation-root "$work/installed-a" >/dev/null
for player in $(seq 1 "$players"); do cp -a --reflink=auto "$work/installed-a" "$work/player-$player"; done
publish_build b 2
# The edge may keep A's record for $record_seconds more seconds: the passes start once it offers B.
offered_b=""
for _ in $(seq 1 $((record_seconds * 20 + 20))); do
  if curl -s --cacert "$test_pki/ca.pem" "https://127.0.0.1:$test_port/beta/mac/manifest-v2.json" \
    | cmp -s - "$site/manifest-v2.json"; then offered_b=yes; break; fi
  sleep 0.1
done
[ -n "$offered_b" ] || { echo "the edge did not offer build B within its record lifetime" >&2; exit 1; }
edge_before=$(wc -l < "$work/edge/access.log")
origin_before=$(wc -l < "$work/origin/access.log")

started=$EPOCHREALTIME
passes=()
for player in $(seq 1 "$players"); do
  (
    status=0
    timeout "$pass_seconds" /usr/bin/time -f '%e %M' -o "$work/time-$player" \
      "$launcher" --check-only --installation-root "$work/player-$player" > "$work/out-$player" 2> "$work/err-$player" \
      || status=$?
    echo "$status" > "$work/status-$player"
  ) &
  passes+=($!)
done
wait "${passes[@]}"
wall=$(awk -v from="$started" -v to="$EPOCHREALTIME" 'BEGIN { printf "%.1f", to - from }')

succeeded=0
one_update=0
for player in $(seq 1 "$players"); do
  if [ "$(cat "$work/status-$player")" = 0 ] && grep -q '^Build: 2 ' "$work/out-$player"; then
    succeeded=$((succeeded + 1))
    one_update=$(sed -n 's/^Build: 2  Downloaded: \([0-9]*\) bytes.*/\1/p' "$work/out-$player")
  else
    printf 'player %d failed (status %s): %s\n' "$player" "$(cat "$work/status-$player")" "$(head -c 300 "$work/err-$player")"
  fi
done

# "URI STATUS BYTES [CACHE-STATUS]" lines written during the passes.
tail -n +"$((edge_before + 1))" "$work/edge/access.log" > "$work/edge.log"
tail -n +"$((origin_before + 1))" "$work/origin/access.log" > "$work/origin.log"
summary() {
  awk '{ requests++; bytes += $3; if ($4 == "HIT") hits++
         if ($1 ~ /\/objects\//) { objects++; object_bytes += $3 } }
       END { printf "%d %d %d %d %d\n", requests, bytes, hits, objects, object_bytes }' "$1"
}
read -r edge_requests edge_bytes edge_hits _ _ < <(summary "$work/edge.log")
read -r origin_requests origin_bytes _ origin_objects origin_object_bytes < <(summary "$work/origin.log")
hit_ratio=$(awk -v h="$edge_hits" -v r="$edge_requests" 'BEGIN { printf "%.3f", r ? h / r : 0 }')
# Smallest, median and largest of a column of the launchers' "%e %M" lines.
spread() {
  for player in $(seq 1 "$players"); do tail -n 1 "$work/time-$player"; done \
    | awk -v column="$1" -v scale="$2" '{ print $column / scale }' | sort -n \
    | awk '{ v[NR] = $1 } END { printf "%.1f / %.1f / %.1f", v[1], v[int((NR + 1) / 2)], v[NR] }'
}

echo "players: $players updating build A to build B (a ${game_megabytes} MB game, ${changed_percent}% of its pack changed) at once"
echo "edge:   $edge_requests requests, $edge_bytes bytes, $edge_hits answered from its cache"
echo "origin: $origin_requests requests, $origin_bytes bytes ($origin_objects object requests, $origin_object_bytes object bytes)"
awk -v o="$origin_bytes" -v u="$one_update" 'BEGIN { printf "origin bytes per one update: %.3f\n", u ? o / u : 0 }'
echo "per launcher, smallest / median / largest: wall time $(spread 1 1) s, peak memory $(spread 2 1024) MiB"
echo "wall time of all passes: $wall s"
echo "passes: $succeeded of $players succeeded; edge hit ratio: $hit_ratio; origin bytes: $origin_bytes; one update: $one_update bytes"
[ "$succeeded" -eq "$players" ]
