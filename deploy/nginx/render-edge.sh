#!/usr/bin/env bash
# Renders the caching edge's configuration for one edge in front of the update host.
# Usage: deploy/nginx/render-edge.sh LISTEN SERVER-NAME CERTIFICATE KEY ORIGIN ORIGIN-NAME ORIGIN-CA CACHE ACCESS-LOG RECORD-SECONDS > tarnwick-edge.conf
#   LISTEN          "443" or "127.0.0.1:8443"
#   ORIGIN          the update host's "host:port"; ORIGIN-NAME the name on its certificate
#   ORIGIN-CA       the CA file that the origin's certificate is checked against
#   CACHE           the folder the edge keeps objects in (room for every build players still run)
#   ACCESS-LOG      the log the hit ratio is read from ("URI STATUS BYTES CACHE-STATUS")
#   RECORD-SECONDS  how long the edge may keep a signed record (0 to 5; 2 is a good choice)
set -euo pipefail
[ $# -eq 10 ] || { sed -n '3,10p' "$0" >&2; exit 2; }
longest_record_seconds=5
[[ "${10}" =~ ^[0-9]+$ ]] && [ "${10}" -le "$longest_record_seconds" ] || {
  echo "RECORD-SECONDS must be a whole number from 0 to $longest_record_seconds" >&2; exit 2; }
escape() { printf '%s' "$1" | sed 's/[&|\\]/\\&/g'; }
sed -e "s|@LISTEN@|$(escape "$1")|" -e "s|@SERVER_NAME@|$(escape "$2")|" \
    -e "s|@CERTIFICATE@|$(escape "$3")|" -e "s|@CERTIFICATE_KEY@|$(escape "$4")|" \
    -e "s|@ORIGIN@|$(escape "$5")|" -e "s|@ORIGIN_NAME@|$(escape "$6")|" -e "s|@ORIGIN_CA@|$(escape "$7")|" \
    -e "s|@CACHE@|$(escape "$8")|" -e "s|@ACCESS_LOG@|$(escape "$9")|" -e "s|@RECORD_SECONDS@|$(escape "${10}")|" \
    "$(dirname "$0")/tarnwick-edge.conf.in"
