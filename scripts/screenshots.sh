#!/usr/bin/env bash
# Runs the real launcher (the build for the tests' own server) under a virtual X server in
# each state of its window and saves a picture of each under build/screenshots/:
#   working-indeterminate.png  checking for updates, the manifest still arriving
#   working-determinate.png    downloading a build, about 40 % done
#   failed.png                 no server: the failure with the retry button
# The screen is exactly the window's size, so each picture is the window and nothing else.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh xvfb imagemagick
source scripts/lib/build.sh
build_programs launcher_under_test tarnwick-publish tarnwick-make-pack
source scripts/lib/local-update-server.sh

shots="$PWD/build/screenshots"
work="$(mktemp -d /tmp/tarnwick-screenshots-XXXXXX)"
mkdir -p "$shots"
launcher_pid=""
xvfb_pid=""
stop_launcher() {
  if [ -n "$launcher_pid" ]; then kill "$launcher_pid" 2>/dev/null || true; wait "$launcher_pid" 2>/dev/null || true; fi
  launcher_pid=""
}
cleanup() {
  stop_launcher
  nginx_stop
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

Xvfb -displayfd 3 -screen 0 620x385x24 -nolisten tcp 3> "$work/display" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 200); do [ -s "$work/display" ] && break; sleep 0.05; done
display=":$(cat "$work/display")"

signing_setup "$work"
make_game "$work/build" 1 60 >/dev/null
"$publish" seal --key "$work/seal.pem" --bundle "$work/build/Tarnwick.app" >/dev/null
site="$work/site/beta/mac"
"$publish" publish --key "$work/update.pem" --seal-public "$work/seal.pub" --bundle "$work/build/Tarnwick.app" --out "$site" \
  --version 1.0.0 --sequence 1 --launcher-revision "$revision" >/dev/null

# start_launcher NAME: the launcher in window mode with a data folder of its own.
start_launcher() {
  DISPLAY="$display" XDG_DATA_HOME="$work/data-$1" "$launcher" &
  launcher_pid=$!
}
shot() {
  import -display "$display" -window root "$shots/$1.png"
  echo "saved $shots/$1.png"
}
# Waits (up to 40 s) until nginx has sent at least $1 bytes of chunk objects in full.
wait_for_object_bytes() {
  for _ in $(seq 1 800); do
    [ "$(awk '$1 ~ "/objects/" { sum += $3 } END { print sum + 0 }' "$work/nginx/access.log" 2>/dev/null || echo 0)" \
      -ge "$1" ] && return 0
    sleep 0.05
  done
  echo "the launcher did not get that far" >&2
  return 1
}

# The manifest trickles in at 16 bytes a second: the pass stays at its first report.
nginx_start "$site" "$work/nginx" 'set $rate 0; if ($uri ~ "manifest-v2") { set $rate 16; } limit_rate $rate;'
start_launcher indeterminate
sleep 2
shot working-indeterminate
stop_launcher
nginx_stop

# Objects arrive at 512 KB/s per connection; the picture is taken once 40 % of their bytes have
# been served in full.
rm -f "$work/nginx/access.log"
nginx_start "$site" "$work/nginx" 'set $rate 0; if ($uri ~ "/objects/") { set $rate 512k; } limit_rate $rate;'
object_bytes="$(find "$site/objects" -type f -printf '%s\n' | awk '{ sum += $1 } END { print sum }')"
start_launcher determinate
wait_for_object_bytes $(( object_bytes * 40 / 100 ))
shot working-determinate
stop_launcher
nginx_stop

# Nothing listens on the update host: the failure is shown at once.
start_launcher failed
sleep 2
shot failed
stop_launcher
