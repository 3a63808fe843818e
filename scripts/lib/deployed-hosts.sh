# Sourced after local-update-server.sh by the scripts that measure the update host as it is
# deployed: the origin rendered from deploy/nginx/tarnwick-update-host.conf.in on a port of
# its own, and the caching edge rendered from deploy/nginx/tarnwick-edge.conf.in in front of
# it on the port the launcher under test was built for.

origin_port=$((test_port + 10))
# One worker each (the machine is shared); room for six connections from every player.
deployed_worker_connections=2048

# deployed_nginx_start PREFIX PORT BLOCK-FILE: nginx in PREFIX with the rendered BLOCK-FILE in its
# http block, logging "URI STATUS BODY-BYTES" to PREFIX/access.log unless the block logs
# otherwise; sets deployed_pid once it accepts connections on PORT.
deployed_nginx_start() {
  local prefix="$1" port="$2" block="$3" pid
  if (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null; then
    echo "port $port is already in use by another program" >&2
    return 1
  fi
  mkdir -p "$prefix/temp"
  cat > "$prefix/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $prefix/nginx.pid;
error_log $prefix/error.log warn;
events { worker_connections $deployed_worker_connections; }
http {
  log_format tarnwick '\$request_uri \$status \$body_bytes_sent';
  access_log $prefix/access.log tarnwick;
  client_body_temp_path $prefix/temp/body; proxy_temp_path $prefix/temp/proxy;
  fastcgi_temp_path $prefix/temp/fastcgi; uwsgi_temp_path $prefix/temp/uwsgi; scgi_temp_path $prefix/temp/scgi;
  include $block;
}
CONF
  /usr/sbin/nginx -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/error.log" </dev/null >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 1 300); do
    if (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null; then deployed_pid=$pid; return 0; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.02
  done
  echo "nginx did not start on port $port:" >&2
  cat "$prefix/error.log" >&2
  kill "$pid" 2>/dev/null || true
  return 1
}

# origin_start WWW PREFIX [DIRECTIVE-EDIT]: the rendered origin serving WWW (whose beta/mac/
# the publisher writes) on 127.0.0.1:$origin_port; DIRECTIVE-EDIT is a sed expression applied
# to the rendered block (to measure a variant). Sets origin_pid.
origin_start() {
  local www="$1" prefix="$2" edit="${3:-}"
  mkdir -p "$prefix"
  deploy/nginx/render.sh "127.0.0.1:$origin_port" localhost "$test_pki/server.pem" "$test_pki/server.key" "$www" \
    | sed -e "${edit:-}" > "$prefix/origin.conf"
  deployed_nginx_start "$prefix" "$origin_port" "$prefix/origin.conf"
  origin_pid=$deployed_pid
}

# edge_start PREFIX RECORD-SECONDS: the rendered edge on 127.0.0.1:$test_port in front of the
# origin, its cache in PREFIX/cache and its log ("URI STATUS BODY-BYTES CACHE-STATUS") in
# PREFIX/access.log. Sets edge_pid.
edge_start() {
  local prefix="$1" record_seconds="$2"
  mkdir -p "$prefix"
  deploy/nginx/render-edge.sh "127.0.0.1:$test_port" localhost "$test_pki/server.pem" "$test_pki/server.key" \
    "127.0.0.1:$origin_port" localhost "$test_pki/ca.pem" "$prefix/cache" "$prefix/access.log" "$record_seconds" \
    > "$prefix/edge.conf"
  deployed_nginx_start "$prefix" "$test_port" "$prefix/edge.conf"
  edge_pid=$deployed_pid
}

deployed_stop() {
  local pid
  for pid in "${edge_pid:-}" "${origin_pid:-}"; do
    [ -n "$pid" ] || continue
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  edge_pid="" origin_pid=""
}
