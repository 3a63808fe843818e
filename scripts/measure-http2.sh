#!/usr/bin/env bash
# Whether the update host should offer HTTP/2, measured: the rendered origin serves a published
# game once as shipped (HTTP/2 offered) and once with "http2" taken off its listen line. Each way, every
# object of the game is fetched six at a time (curl --parallel: six connections over HTTP/1.1,
# one multiplexed connection over HTTP/2), and the launcher under test installs the game afresh
# (it negotiates HTTP/2 when offered). Prints the median of a few rounds of each.
# Usage: scripts/measure-http2.sh [ROUNDS, default 3]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds="${1:-3}"
game_megabytes=200
scripts/install-deps.sh
source scripts/lib/build.sh
build_programs launcher_under_test tarnwick-publish tarnwick-make-pack
source scripts/lib/local-update-server.sh
source scripts/lib/deployed-hosts.sh
# The launcher under test only talks to its own port, so here the origin takes it.
origin_port=$test_port

work="$(mktemp -d /tmp/tarnwick-http2-XXXXXX)"
trap 'deployed_stop; rm -rf "$work"' EXIT
signing_setup "$work"
site="$work/www/beta/mac"
mkdir -p "$site"
make_game "$work/game" 1 "$game_megabytes"
"$publish" seal --key "$work/seal.pem" --bundle "$work/game/Tarnwick.app" >/dev/null
"$publish" publish --key "$work/update.pem" --seal-public "$work/seal.pub" --bundle "$work/game/Tarnwick.app" --out "$site" \
  --version 1 --sequence 1 --launcher-revision "$revision" >/dev/null
(cd "$site" && find objects -name '*.bin' | sort) | sed "s|^|https://127.0.0.1:$test_port/beta/mac/|" > "$work/urls"
objects=$(wc -l < "$work/urls")
bytes=$(du -cb "$site/objects" | tail -n 1 | cut -f1)

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
seconds_since() { awk -v from="$1" -v to="$EPOCHREALTIME" 'BEGIN { printf "%.3f\n", to - from }'; }

# measure NAME LABEL CURL-PROTOCOL [ORIGIN-EDIT]
measure() {
  local name="$1" label="$2" protocol="$3" edit="${4:-}" started
  origin_start "$work/www" "$work/origin-$name" "$edit"
  : > "$work/curl-$name"
  : > "$work/pass-$name"
  for _ in $(seq 1 "$rounds"); do
    started=$EPOCHREALTIME
    sed 's/^/url = /; s/$/\noutput = "\/dev\/null"/' "$work/urls" \
      | curl -s --fail "$protocol" --parallel --parallel-max 6 --cacert "$test_pki/ca.pem" \
          -w '%{num_connects} %{http_version}\n' -K - > "$work/connects-$name" 2> "$work/curl-errors"
    seconds_since "$started" >> "$work/curl-$name"
    rm -rf "$work/root"
    started=$EPOCHREALTIME
    "$launcher" --check-only --installation-root "$work/root" >/dev/null
    seconds_since "$started" >> "$work/pass-$name"
  done
  deployed_stop
  printf '%-34s curl, 6 at a time: %6.3f s over %s connection(s) (HTTP/%s); launcher fresh install: %6.3f s\n' \
    "$label" "$(median < "$work/curl-$name")" "$(awk '{ n += $1 } END { print n }' "$work/connects-$name")" \
    "$(awk '{ print $2 }' "$work/connects-$name" | sort -u | tr '\n' ' ' | sed 's/ $//')" "$(median < "$work/pass-$name")"
}

echo "$objects objects, $bytes bytes (a $game_megabytes MB game), median of $rounds rounds, on 127.0.0.1:"
measure h1 "HTTP/1.1 (http2 taken off)" --http1.1 's/^\(    listen .*\) ssl http2;/\1 ssl;/'
measure h2 "HTTP/2 (as shipped)" --http2
