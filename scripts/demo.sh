#!/usr/bin/env bash
# The launcher's main job on an embedded default: builds a launcher whose update host and
# extra CA point at a local nginx, generates fresh keys, seals and publishes a demo build of
# the game, and has the launcher install it headless and report; then the launcher opens the
# game through a one-time grant from a local launch service (in its window, drawn offscreen
# when there is no display); then publishes a second build and shows the update that follows
# (bytes downloaded against bytes reused), repairs a damaged copy, and checks signed records
# offline. Everything it starts is stopped on every way out; running it again starts afresh
# and reuses the build.
set -euo pipefail
cd "$(dirname "$0")/.."

demo_started=$EPOCHREALTIME
step_started=""
step_finished() {
  [ -z "$step_started" ] || printf '(took %s)\n' "$(elapsed "$step_started")"
}
step() {
  step_finished
  printf '\n== %s\n' "$*"
  step_started=$EPOCHREALTIME
}
# The time since a start taken from EPOCHREALTIME, in tenths of a second or minutes and seconds.
elapsed() {
  awk -v from="$1" -v to="$EPOCHREALTIME" 'BEGIN { s = to - from
    if (s >= 60) printf "%d min %d s", s / 60, s % 60; else printf "%.1f s", s }'
}
# A byte count the way the launcher's window writes it: decimal units, KB without decimals,
# MB with one, GB with two, trailing zero decimals dropped.
readable() {
  awk -v n="$1" 'BEGIN {
    if (n == 0) { print "Zero KB"; exit } if (n == 1) { print "1 byte"; exit } if (n < 1000) { print n " bytes"; exit }
    split("KB MB GB TB", unit, " "); split("0 1 2 2", places, " "); i = 1; v = n / 1000
    while (v >= 999.5 && i < 4) { v /= 1000; i++ }
    text = sprintf("%." places[i] "f", v); if (text ~ /\./) { sub(/0+$/, "", text); sub(/\.$/, "", text) }
    print text " " unit[i] }'
}
# Runs a command that takes seconds; on a terminal a dot appears every second on standard
# error, so the wait is visible without mixing into what the command prints.
with_progress() {
  if [ ! -t 2 ]; then "$@"; return; fi
  "$@" &
  local job=$!
  while kill -0 "$job" 2>/dev/null; do printf '.' >&2; sleep 1; done
  printf '\n' >&2
  wait "$job"
}

step "Installing what the demo needs and building the launcher (first run: about ten minutes on two cores)"
scripts/install-deps.sh
source scripts/lib/build.sh
with_progress build_programs launcher_under_test tarnwick-publish tarnwick-make-pack tarnwick-launch-service
source scripts/lib/local-update-server.sh

demo="$PWD/demo"
rm -rf "$demo"
mkdir -p "$demo"
trap 'status=$?; nginx_stop; launch_service_stop; [ $status -eq 0 ] || echo "demo stopped (status $status); the local server is down" >&2' EXIT
trap 'exit 130' INT TERM

step "Fresh update and code-seal keys; a launcher carrying them (update host 127.0.0.1:$test_port)"
signing_setup "$demo"
echo "launcher: $demo/Launcher.app (revision ${revision:0:12}…)"

step "Making and sealing two builds of a demo game (200 MB each; build 2 changes about 1%)"
make_game "$demo/build-1" 1 200
make_game "$demo/build-2" 1 200
build/bin/tarnwick-make-pack "$demo/build-2/Tarnwick.app/Contents/Resources/Tarnwick.pck" 200 1 1 7
printf 'new in build 2\n' > "$demo/build-2/Tarnwick.app/Contents/Resources/Data/config-1.txt"
# The demo game writes down what it was given and redeems its grant once at the launch service.
for build in 1 2; do
  cat > "$demo/build-$build/Tarnwick.app/Contents/MacOS/Tarnwick" <<GAME
#!/bin/sh
{
  echo "Tarnwick build $build started with arguments: \$*"
  echo "launch grant: \${#TARNWICK_LAUNCH_GRANT} characters (not shown)"
  redeem() {
    curl -s -o /dev/null -w '%{http_code}' --cacert "$test_pki/ca.pem" -H 'Content-Type: application/json' \\
      --data-binary "{\"grant\":\"\$TARNWICK_LAUNCH_GRANT\"}" https://127.0.0.1:$test_port/api/game/redeem
  }
  echo "grant redeemed at the launch service: HTTP \$(redeem); a second time: HTTP \$(redeem)"
} > "$demo/game.tmp"
mv "$demo/game.tmp" "$demo/game.txt"
GAME
done
for build in 1 2; do "$publish" seal --key "$demo/seal.pem" --bundle "$demo/build-$build/Tarnwick.app"; done

site="$demo/site/beta/mac"
step "Publishing build 1 and serving it over HTTPS with nginx on 127.0.0.1:$test_port"
with_progress "$publish" publish --key "$demo/update.pem" --seal-public "$demo/seal.pub" --bundle "$demo/build-1/Tarnwick.app" --out "$site" \
  --version 1.0.0 --sequence 1 --launcher-revision "$revision"
launch_service_start "$demo/launch-service" 1
if ! nginx_start "$site" "$demo/nginx" "$launch_service_location"; then
  echo "the demo's local update server could not start on 127.0.0.1:$test_port (see above)" >&2
  exit 1
fi

root="$demo/Tarnwick Beta"
# One headless pass: its report is shown, and the installed bundle noted from it.
check_only() {
  with_progress "$launcher" --check-only --installation-root "$root" > "$demo/report.txt"
  cat "$demo/report.txt"
  installed="$(sed -n 's/^Ready: //p' "$demo/report.txt")"
  local downloaded reused
  read -r downloaded reused < <(sed -n 's/^Build: .*Downloaded: \(-\?[0-9]*\) bytes  Reused: \(-\?[0-9]*\) bytes$/\1 \2/p' "$demo/report.txt")
  echo "  (downloaded $(readable "$downloaded"), reused $(readable "$reused"))"
}

step "TarnwickLauncher --check-only: installing build 1"
check_only

step "TarnwickLauncher --check-only again: the installed copy verifies in place"
check_only

if [ -n "${DISPLAY:-}" ]; then where="in its window"; else where="in its window, drawn offscreen as there is no display"; fi
step "TarnwickLauncher: checks again, asks the launch service for a one-time grant and opens the game, $where"
rm -f "$demo/game.txt"
if [ -n "${DISPLAY:-}" ]; then
  XDG_DATA_HOME="$demo" "$launcher"
else
  QT_QPA_PLATFORM=offscreen XDG_DATA_HOME="$demo" "$launcher"
fi
echo "the launcher exited with status $? once the game had started; the game says:"
for _ in $(seq 1 200); do [ -f "$demo/game.txt" ] && break; sleep 0.05; done
sed 's/^/  /' "$demo/game.txt"

step "Publishing build 2; the update downloads only the chunks build 1 lacks"
cp "$site/manifest-v2.json" "$demo/build-1-manifest.json"
with_progress "$publish" publish --key "$demo/update.pem" --seal-public "$demo/seal.pub" --bundle "$demo/build-2/Tarnwick.app" --out "$site" \
  --version 1.1.0 --sequence 2 --launcher-revision "$revision"
mkdir -p "$demo/published-1" && cp "$demo/build-1-manifest.json" "$demo/published-1/manifest-v2.json"
echo "what the publisher expects users on build 1 to fetch:"
"$publish" preview --from "$demo/published-1" --to "$site" | head -3
check_only

step "A damaged copy is repaired by an atomic exchange"
printf 'X' | dd of="$installed/Contents/Resources/Tarnwick.pck" bs=1 seek=1000 conv=notrunc status=none
echo "one byte of the installed Tarnwick.pck changed"
check_only

step "Offline checks of the signed records"
"$launcher" --verify-manifest "$site/manifest-v2.json"
"$launcher" --verify-patch "$site/manifest-v2.json" "$demo/build-2/Tarnwick.app"

step "A bundle checked against another build's manifest is refused, as it should be"
echo "TarnwickLauncher --verify-patch build-1-manifest.json build-2/Tarnwick.app says:"
status=0
refusal="$("$launcher" --verify-patch "$demo/build-1-manifest.json" "$demo/build-2/Tarnwick.app" 2>&1)" || status=$?
echo "  $refusal"
[ "$status" -eq 1 ] || { echo "expected status 1, got $status" >&2; exit 1; }
echo "(status 1: build 2's files do not match the chunks build 1 published)"
step_finished

demo_size=$(du -sb "$demo" | cut -f1)
build_size=$(du -sb build | cut -f1)
cat <<DONE

Demo finished in $(elapsed "$demo_started"); everything it made is in $demo ($(readable "$demo_size")):
  site/            the published update folder nginx served (two builds of the game)
  Tarnwick Beta/   the launcher's installation root (the installed game and its records)
  build-1, build-2 the two game bundles as the publisher sealed them
  Launcher.app     the launcher carrying this demo's keys; update.pem, seal.pem its keys
Remove it with:  rm -rf demo     (the build, $(readable "$build_size") in build/, is reused by the next run;
                                 rm -rf build removes it too)
DONE
