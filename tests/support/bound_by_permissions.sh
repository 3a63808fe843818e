#!/bin/sh
# Runs a test program as a process that file permissions bind. Root reads past them, so as
# root the program runs with that power dropped; where a confined root cannot drop it, the
# run says it was skipped.
set -eu
if [ "$(id -u)" != 0 ]; then exec "$@"; fi
drop="setpriv --inh-caps -dac_override,-dac_read_search --bounding-set -dac_override,-dac_read_search"
if ! $drop true 2>/dev/null; then
  echo "[  SKIPPED ] this root cannot give up reading past file permissions"
  exit 0
fi
exec $drop "$@"
