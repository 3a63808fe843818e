#!/usr/bin/env bash
# The update pass at the size of a real game, run by hand (not by the test command): the
# benchmark of bench/update_pass.sh, each side run once, on four layouts, so that growth
# with size and with file count can be read apart:
#   1 GiB in one pack and 300 small files (the everyday benchmark's game),
#   about 7.5 GiB in 20 packs of 384 MB and 300 small files,
#   1 GiB in one pack and 30,000 small files of 1-16 KiB,
#   about 7.5 GiB in 20 packs and 30,000 small files (near the manifest's entry cap).
# A layout needs about six times its size free below /var/tmp (two builds, the published
# objects, the installed copy and the object cache while it installs); one that does not
# fit is skipped with a note. Usage: bench/scale_pass.sh [LAYOUT...] with LAYOUT as
# MEGABYTES:PACKS:FILES; RUNS=N runs each side N times.
set -euo pipefail
cd "$(dirname "$0")/.."
layouts=("$@")
[ ${#layouts[@]} -gt 0 ] || layouts=(1024:1:300 7680:20:300 1024:1:30000 7680:20:30000)
for layout in "${layouts[@]}"; do
  IFS=: read -r megabytes packs files <<<"$layout"
  needed_kib=$(( megabytes * 1024 * 6 + files * 64 ))
  free_kib=$(df -Pk /var/tmp | awk 'NR == 2 { print $4 }')
  echo "=== layout: $megabytes MB in $packs pack(s), $files files; free below /var/tmp $(( free_kib / 1048576 )) GiB"
  if [ "$free_kib" -lt "$needed_kib" ]; then
    echo "skipped: needs about $(( needed_kib / 1048576 )) GiB free"
    continue
  fi
  RUNS="${RUNS:-1}" CASYNC=0 bench/update_pass.sh "$megabytes" "$packs" "$files"
done
