#!/bin/bash
# Keeps the rooms' include rules true: each folder of the launcher may include its own
# headers and those of the rooms below it, and nothing else of ours; a header in a room's
# internal/ folder is for that room alone. The rules are the map in ARCHITECTURE.md.
#   scripts/check-rooms.sh [SOURCE-DIR]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

# room: the rooms it may include besides itself ("settings" is the generated build_settings.hpp).
declare -A may=(
  [platform]=""
  [wire]="platform"
  [records]="wire platform settings"
  [tree]="records wire platform settings"
  [net]="records wire platform settings"
  [update]="net tree records wire platform settings"
  [selfupdate]="net tree records wire platform settings"
  [pass]="update selfupdate net tree records wire platform settings"
  [launch]="net records wire platform settings"
  [app]="pass launch selfupdate net tree records wire platform settings"
  [app/window]="app pass launch selfupdate net tree records wire platform settings"
  [tools/publish]="tree records wire platform settings"
  [tools/launch_service]="tools/publish records wire platform settings"
  [tools/artwork]="records platform"
  [tools/pack]=""
)
# The launcher's entry point loads the window as a module; it never includes the window.
room_of_file() {
  case "$1" in
    app/window/*) echo app/window ;;
    tools/*) echo "$1" | cut -d/ -f1-2 ;;
    *) echo "${1%%/*}" ;;
  esac
}
room_of_header() {
  case "$1" in
    build_settings.hpp) echo settings ;;
    app/window/*) echo app/window ;;
    tools/*) echo "$1" | cut -d/ -f1-2 ;;
    */*) echo "${1%%/*}" ;;
    *) echo unknown ;;
  esac
}

broken=0
declare -A room_of=()
# One pass over every file: "file:header" for each include of ours.
while IFS=: read -r file header; do
  [[ -v room_of[$file] ]] || room_of[$file]=$(room_of_file "$file")
  room=${room_of[$file]}
  [[ -v may[$room] ]] || { echo "$file: in no room of the map"; broken=1; continue; }
  target=$(room_of_header "$header")
  if [[ "$header" == */internal/* && "$target" != "$room" ]]; then
    echo "$file: includes $header, internal to $target"; broken=1
  elif [[ "$target" != "$room" && " ${may[$room]} " != *" $target "* ]]; then
    echo "$file: $room may not include $header"; broken=1
  fi
done < <(grep -rH --include='*.cpp' --include='*.hpp' --include='*.h' \
           '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' \
           platform wire records tree net update selfupdate pass launch app tools |
         sed -n 's/^\([^:]*\):[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1:\2/p' | sort)
if (( broken )); then
  echo "The rooms' include rules are broken (see ARCHITECTURE.md)."
  exit 1
fi
