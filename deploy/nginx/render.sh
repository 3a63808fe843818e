#!/usr/bin/env bash
# Renders the update host's server block for nginx: the published folder at /beta/mac/ and,
# when a launch service is named, the launch endpoint /api/game/launch passed on to it.
usage() {
  cat <<'USAGE'
Usage: deploy/nginx/render.sh LISTEN SERVER-NAME CERTIFICATE KEY SITE [LAUNCH-SERVICE LAUNCH-CA LAUNCH-NAME] > tarnwick.conf
  LISTEN          where nginx listens: "443", or an address and port such as "127.0.0.1:8443"
  SERVER-NAME     the host's name, as the launcher was built with (TARNWICK_UPDATE_HOST without its port)
  CERTIFICATE     the PEM certificate chain for SERVER-NAME (an absolute path)
  KEY             its PEM private key (an absolute path)
  SITE            the folder whose beta/mac/ holds what tarnwick-publish wrote, that is the folder
                  given to tarnwick-publish as --out SITE/beta/mac (an absolute path)
  LAUNCH-SERVICE  "host:port" of tarnwick-launch-service, started with --trusted-proxy set to the
                  address nginx reaches it from; /api/game/launch is passed on to it over TLS
  LAUNCH-CA       the CA certificate that issued the launch service's certificate (an absolute path)
  LAUNCH-NAME     the name in the launch service's certificate
The output is one server block: save it (for example as /etc/nginx/conf.d/tarnwick.conf, which
nginx.conf includes inside its http block), then check it with "nginx -t" and reload nginx.
USAGE
}
set -euo pipefail
case "${1-}" in -h|--help) usage; exit 0 ;; esac
[ $# -eq 5 ] || [ $# -eq 8 ] || { echo "render.sh: expected 5 or 8 arguments, got $#" >&2; usage >&2; exit 2; }
# nginx reads a relative path against its own prefix, not where this script ran.
for path in "$3" "$4" "$5" ${8:+"$7"}; do
  [[ "$path" == /* ]] || { echo "render.sh: $path must be an absolute path (nginx would read it relative to its own prefix)" >&2; exit 2; }
done
escape() { printf '%s' "$1" | sed 's/[&|\\]/\\&/g'; }
launch_endpoint=""
if [ $# -eq 8 ]; then
  launch_endpoint=$(cat <<LOCATION
    # The launch endpoint, passed on to tarnwick-launch-service over TLS that is verified. The
    # service counts each player by the address nginx saw (X-Real-IP), and trusts that header
    # from nginx's address alone (its --trusted-proxy). Only the launcher's request goes through.
    location = /api/game/launch {
        limit_except POST { deny all; }
        client_max_body_size 1k;
        proxy_pass https://$6;
        proxy_ssl_verify on;
        proxy_ssl_trusted_certificate $7;
        proxy_ssl_name $8;
        proxy_ssl_server_name on;
        proxy_set_header X-Real-IP \$remote_addr;
        proxy_redirect off;
    }
LOCATION
)
fi
sed -e "s|@LISTEN@|$(escape "$1")|" -e "s|@SERVER_NAME@|$(escape "$2")|" \
    -e "s|@CERTIFICATE@|$(escape "$3")|" -e "s|@CERTIFICATE_KEY@|$(escape "$4")|" -e "s|@SITE@|$(escape "$5")|" \
    "$(dirname "$0")/tarnwick-update-host.conf.in" |
  launch_endpoint="$launch_endpoint" awk '/@LAUNCH_ENDPOINT@/ { if (ENVIRON["launch_endpoint"] != "") print ENVIRON["launch_endpoint"]; next } { print }'
