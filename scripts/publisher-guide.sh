#!/usr/bin/env bash
# Runs the publisher's guide, docs/PUBLISHING.md, as written: every `sh` block in order in one
# shell, with the guide's settings for 127.0.0.1, and checks after each step what a player got.
# Only the settings and what a server provides in production (a running nginx) are this
# script's own. The launcher build folder is kept between runs, so later runs rebuild little.
#
#   scripts/publisher-guide.sh [WORK [PORT [TOOLS]]]
#     WORK   where the guide works (default build/publisher-guide; emptied but for the launcher build)
#     PORT   the port the guide's host listens on (default: the tests' port of build/)
#     TOOLS  the folder holding tarnwick-publish and tarnwick-launch-service (default build/bin, built here)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/build.sh
export CMAKE_BUILD_PARALLEL_LEVEL=2  # the launcher build of the guide shares this machine

work=$(realpath -m "${1:-build/publisher-guide}")
port=${2:-$(sed -n 's/^TARNWICK_TEST_PORT:STRING=//p' build/CMakeCache.txt 2>/dev/null)}
port=${port:-47491}
tools=${3:-}
if [ -z "$tools" ]; then
  build_programs tarnwick-publish tarnwick-launch-service
  tools="$PWD/build/bin"
fi
tools=$(realpath "$tools")

if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "publisher-guide: port $port is already in use by another program" >&2
  exit 1
fi
mkdir -p "$work"
find "$work" -mindepth 1 -maxdepth 1 ! -name launcher-build -exec rm -rf {} +

free_port() {
  local candidate
  while :; do
    candidate=$(( 20000 + RANDOM % 20000 ))
    (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null || { echo "$candidate"; return; }
  done
}

# The guide's blocks, each followed by a call of after_block "SECTION.BLOCK"; the settings
# block is replaced by the settings below.
guide_steps() {
  awk '
    /^## [0-9]+\./ { section = $2; sub(/\.$/, "", section); block = 0 }
    /^```sh$/ { inside = 1; block++; first = 1; next }
    inside && /^```$/ { inside = 0; if (!skipped) printf "after_block %s.%d\n", section, block; skipped = 0; next }
    inside && first && /^# settings$/ { skipped = 1 }
    inside { first = 0; if (!skipped) print }
  ' docs/PUBLISHING.md
}

cat > "$work/guide.sh" <<SETTINGS
set -euo pipefail
TARNWICK_SOURCE=$PWD
WORK=$work
HOST=127.0.0.1:$port
HOST_NAME=127.0.0.1
LISTEN=127.0.0.1:$port
PUBLISH=$tools/tarnwick-publish
LAUNCH_SERVICE=$tools/tarnwick-launch-service
LAUNCH_PORT=$(free_port)
CERTIFICATE=$work/trial-ca/server.pem
CERTIFICATE_KEY=$work/trial-ca/server.key
LAUNCH_CA=$work/trial-ca/ca.pem
LAUNCH_NAME=localhost
TRIAL_SETTINGS=-DTARNWICK_EXTRA_CA=$work/trial-ca/ca.pem
MIRROR=$work/mirror
SETTINGS
cat >> "$work/guide.sh" <<'CHECKS'
nginx_pid=""
launch_service_pid=""
stop_servers() {
  for pid in $nginx_pid $launch_service_pid; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
}
trap stop_servers EXIT

fail() { echo "publisher-guide: $*" >&2; exit 1; }
until_true() {  # until_true SECONDS COMMAND...: polls for a condition, never for a time
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do [ "$SECONDS" -lt "$deadline" ] || return 1; sleep 0.1; done
}
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
player_build() {
  XDG_DATA_HOME="$WORK/player/data" "$WORK/player/Applications/Tarnwick.app/Contents/MacOS/TarnwickLauncher" \
    --check-only | sed -n 's/^Build: \([0-9]*\) .*/\1/p'
}
expect_player_on() {
  local build
  build=$(player_build)
  [ "$build" = "$1" ] || fail "the player is on build '$build', not $1"
  echo "publisher-guide: the player is on build $1"
}

# What a production host runs already: nginx, here a private one including the rendered block.
start_nginx() {
  mkdir -p "$WORK/nginx/temp"
  cat > "$WORK/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections 64; }
http {
  access_log $WORK/nginx/access.log;
  client_body_temp_path $WORK/nginx/temp/body; proxy_temp_path $WORK/nginx/temp/proxy;
  fastcgi_temp_path $WORK/nginx/temp/fastcgi; uwsgi_temp_path $WORK/nginx/temp/uwsgi; scgi_temp_path $WORK/nginx/temp/scgi;
  include $WORK/nginx/tarnwick.conf;
}
CONF
  /usr/sbin/nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -e "$WORK/nginx/error.log" </dev/null >/dev/null 2>&1 &
  nginx_pid=$!
  until_true 30 listening "${LISTEN##*:}" || { cat "$WORK/nginx/error.log" >&2; fail "nginx did not start"; }
}

after_block() {
  case "$1" in
    7.1) start_nginx ;;
    7.2)
      launch_service_pid=$!
      until_true 30 grep -q '^launch service on ' "$WORK/launch-service.log" || fail "the launch service did not start"
      # The same service again on its port: refused, with the reason.
      if "$LAUNCH_SERVICE" --listen 127.0.0.1 --port "$LAUNCH_PORT" --certificate "$CERTIFICATE" \
           --key "$CERTIFICATE_KEY" --sequence 1 2>"$WORK/second-service.err"; then
        fail "a second launch service started on a port in use"
      fi
      grep -q 'is already in use' "$WORK/second-service.err" || fail "no clear message for a port in use" ;;
    8.1)
      until_true 30 test -f "$WORK/game-started" || fail "the game was not opened"
      grep -qx 'started with -- --beta --party-guest and a grant of 43 characters' "$WORK/game-started" ||
        fail "the game was started otherwise: $(cat "$WORK/game-started")"
      expect_player_on 1 ;;
    9.1) expect_player_on 2 ;;
    10.1)
      expect_player_on 3
      [ -n "$(ls "$WORK/player/data/Tarnwick Beta/v2/engines")" ] || fail "the player's launcher was not replaced" ;;
    10.2) expect_player_on 4 ;;
    11.1) cmp "$WORK/site/beta/mac/manifest-v2.json" "$WORK/mirror/beta/mac/manifest-v2.json" ;;
  esac
}
CHECKS
guide_steps >> "$work/guide.sh"
echo 'echo "publisher-guide: every step of docs/PUBLISHING.md ran as written"' >> "$work/guide.sh"
# A window that could not open the game would wait for its user; the limit ends such a run.
timeout 1800 bash "$work/guide.sh"
