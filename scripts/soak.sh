#!/usr/bin/env bash
# Recovery soak: N update passes against nginx, each killed with SIGKILL at a random moment
# and followed by a clean pass. After each killed pass every digest-named object in the
# cache must be complete (its SHA-256 is its name); after each clean pass the installed
# bundle must equal the published build byte for byte, modes and links included. Rounds
# alternate between a fresh install of build A and the update from A to build B, each pass
# killed within the time an uninterrupted pass of its kind takes.
# Usage: scripts/soak.sh [N, default 50]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds="${1:-50}"
scripts/install-deps.sh
source scripts/lib/build.sh
build_programs launcher_under_test tarnwick-publish tarnwick-make-pack
source scripts/lib/local-update-server.sh

work="$(mktemp -d /tmp/tarnwick-soak-XXXXXX)"
trap 'nginx_stop; rm -rf "$work"' EXIT
signing_setup "$work"
root="$work/root"
site="$work/site"
mkdir -p "$site"

# Two builds of the game, sealed once, published in turn with rising sequence numbers.
for version in a b; do
  mkdir -p "$work/$version"
  make_game "$work/$version" 1 150
  if [ "$version" = b ]; then
    build/bin/tarnwick-make-pack "$work/b/Tarnwick.app/Contents/Resources/Tarnwick.pck" 150 1 5 9
    printf 'changed in b\n' > "$work/b/Tarnwick.app/Contents/Resources/Data/config-7.txt"
  fi
  "$publish" seal --key "$work/seal.pem" --bundle "$work/$version/Tarnwick.app" >/dev/null
done
nginx_start "$site" "$work/nginx"

sequence=0
publish_build() {
  sequence=$((sequence + 1))
  "$publish" publish --key "$work/update.pem" --seal-public "$work/seal.pub" --bundle "$work/$1/Tarnwick.app" --out "$site" \
    --version "soak $sequence" --sequence "$sequence" --launcher-revision "$revision" >/dev/null
}
forget_installed_releases() { rm -rf "$root/v2/releases" "$root/v2/current.json"; }
milliseconds_of_pass() {
  local started=$(date +%s%N)
  "$launcher" --check-only --installation-root "$root" >/dev/null
  echo $(( ($(date +%s%N) - started) / 1000000 ))
}

# How long uninterrupted passes take: kills land anywhere within that span.
publish_build a
install_ms=$(milliseconds_of_pass)
publish_build b
update_ms=$(milliseconds_of_pass)
forget_installed_releases
echo "uninterrupted: a fresh install takes ${install_ms} ms, the update from A to B ${update_ms} ms"

# Kind, mode, size, link text and content digest of every entry, for byte-for-byte equality.
describe_tree() {
  (cd "$1" && find . -printf '%y %m %s %P -> %l\n' | sort && find . -type f -print0 | sort -z | xargs -0 sha256sum)
}

killed_clean=0
for round in $(seq 1 "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then
    version=a span_ms=$install_ms
    forget_installed_releases
  else
    version=b span_ms=$update_ms
  fi
  publish_build "$version"
  "$launcher" --check-only --installation-root "$root" >/dev/null 2>&1 &
  pass=$!
  delay_ms=$(( (RANDOM * 32768 + RANDOM) % span_ms ))
  sleep "$((delay_ms / 1000)).$(printf '%03d' $((delay_ms % 1000)))"
  if kill -9 "$pass" 2>/dev/null; then :; else killed_clean=$((killed_clean + 1)); fi
  wait "$pass" 2>/dev/null || true

  for object in "$root"/v2/partial-objects/*; do
    [ -e "$object" ] || continue
    name="$(basename "$object")"
    [[ "$name" =~ ^[0-9a-f]{64}$ ]] || continue
    if [ "$(sha256sum < "$object" | cut -d' ' -f1)" != "$name" ]; then
      echo "round $round: incomplete object $name in the cache" >&2
      exit 1
    fi
  done

  if ! report="$("$launcher" --check-only --installation-root "$root" 2>&1)"; then
    echo "round $round: the pass after the kill failed: $report" >&2
    exit 1
  fi
  installed="$(sed -n 's/^Ready: //p' <<<"$report")"
  if ! diff <(describe_tree "$work/$version/Tarnwick.app") <(describe_tree "$installed") >/dev/null; then
    echo "round $round: the installed bundle differs from build $version" >&2
    diff <(describe_tree "$work/$version/Tarnwick.app") <(describe_tree "$installed") | head -20 >&2
    exit 1
  fi
  printf 'round %d/%d: build %s installed and identical\n' "$round" "$rounds" "$version"
done
echo "soak: $rounds of $rounds killed passes recovered ($killed_clean passes had finished before their kill)"
