#!/usr/bin/env bash
# Renders the update-host configuration for one server.
# Usage: deploy/nginx/render.sh LISTEN SERVER-NAME CERTIFICATE KEY SITE > tarnwick-update-host.conf
#   LISTEN       "443" or "127.0.0.1:8443"
#   SITE         the folder whose beta/mac/ holds what tarnwick-publish wrote
set -euo pipefail
[ $# -eq 5 ] || { sed -n '3,6p' "$0" >&2; exit 2; }
escape() { printf '%s' "$1" | sed 's/[&|\\]/\\&/g'; }
sed -e "s|@LISTEN@|$(escape "$1")|" -e "s|@SERVER_NAME@|$(escape "$2")|" \
    -e "s|@CERTIFICATE@|$(escape "$3")|" -e "s|@CERTIFICATE_KEY@|$(escape "$4")|" -e "s|@SITE@|$(escape "$5")|" \
    "$(dirname "$0")/tarnwick-update-host.conf.in"
