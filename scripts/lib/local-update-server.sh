# Sourced by the soak and benchmark scripts: nginx serving a published folder over HTTPS on
# 127.0.0.1, the way the tests run it, for the launcher built for the tests' own server
# (build/launcher-under-test, which trusts build/test-pki/ca.pem on the port it was built for).

# The port the test launchers were built for (a cache setting of the build).
test_port=$(sed -n 's/^TARNWICK_TEST_PORT:STRING=//p' build/CMakeCache.txt 2>/dev/null)
test_port=${test_port:-47491}
test_pki="$PWD/build/test-pki"
launcher_under_test="$PWD/build/launcher-under-test/Tarnwick.app"

# nginx_start SITE PREFIX [DIRECTIVES]: serves SITE at https://127.0.0.1:$test_port/beta/mac/ and
# logs each request as "URI STATUS BODY-BYTES" to PREFIX/access.log. DIRECTIVES are added to
# the server block (a launch service's location, rate limits).
nginx_start() {
  local site="$1" prefix="$2" directives="${3:-}"
  # Another program answering on the port would look like nginx being ready.
  if (exec 3<>/dev/tcp/127.0.0.1/$test_port) 2>/dev/null; then
    echo "port $test_port is already in use by another program" >&2
    return 1
  fi
  mkdir -p "$prefix/temp"
  cat > "$prefix/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $prefix/nginx.pid;
error_log $prefix/error.log warn;
events { worker_connections 256; }
http {
  log_format tarnwick '\$request_uri \$status \$body_bytes_sent';
  access_log $prefix/access.log tarnwick;
  client_body_temp_path $prefix/temp/body; proxy_temp_path $prefix/temp/proxy;
  fastcgi_temp_path $prefix/temp/fastcgi; uwsgi_temp_path $prefix/temp/uwsgi; scgi_temp_path $prefix/temp/scgi;
  types { application/json json; application/octet-stream bin; }
  default_type application/octet-stream;
  sendfile on;
  server {
    listen 127.0.0.1:$test_port ssl;
    ssl_certificate $test_pki/server.pem;
    ssl_certificate_key $test_pki/server.key;
    location /beta/mac/ { alias $site/; }
    $directives
  }
}
CONF
  /usr/sbin/nginx -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/error.log" </dev/null >/dev/null 2>&1 &
  nginx_pid=$!
  for _ in $(seq 1 300); do
    if (exec 3<>/dev/tcp/127.0.0.1/$test_port) 2>/dev/null; then return 0; fi
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.02
  done
  echo "nginx did not start:" >&2
  cat "$prefix/error.log" >&2
  return 1
}

nginx_stop() {
  if [ -n "${nginx_pid:-}" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=""
  fi
}

# The revision a launcher bundle was built with.
launcher_revision() {
  sed -n 's/.*<string>\([0-9a-f]\{64\}\)<\/string>.*/\1/p' "$1/Contents/Info.plist"
}

# signing_setup WORK: fresh update and seal keys in WORK, the tool and a copy of the launcher
# under test carrying the keys; sets publish, launcher and revision.
signing_setup() {
  local work="$1"
  publish="$PWD/build/bin/tarnwick-publish"
  "$publish" keygen --private "$work/update.pem" --public "$work/update.pub" >/dev/null
  "$publish" keygen --private "$work/seal.pem" --public "$work/seal.pub" >/dev/null
  launcher_copy "$work/Launcher.app" "$work/update.pub" "$work/seal.pub"
  launcher="$work/Launcher.app/Contents/MacOS/TarnwickLauncher"
  revision="$(launcher_revision "$work/Launcher.app")"
}

# launcher_copy DEST UPDATE-PUB SEAL-PUB: a copy of the launcher under test with these keys.
launcher_copy() {
  rm -rf "$1"
  cp -R "$launcher_under_test" "$1"
  cp "$2" "$1/Contents/Resources/update.pub"
  cp "$3" "$1/Contents/Resources/codesign.pub"
}

# make_game DIR SEED: a generated game bundle: a pack file of records of 80-400 kB, each
# opening with the chunk marker, beside a few small files.
make_game() {
  local app="$1/Tarnwick.app" seed="$2" megabytes="${3:-40}"
  rm -rf "$app"
  mkdir -p "$app/Contents/MacOS" "$app/Contents/Resources/Data"
  cat > "$app/Contents/Info.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleIdentifier</key>
	<string>com.corvelle.tarnwick</string>
	<key>CFBundleExecutable</key>
	<string>Tarnwick</string>
</dict>
</plist>
PLIST
  printf '#!/bin/sh\necho "Tarnwick started with: $*"\n' > "$app/Contents/MacOS/Tarnwick"
  chmod 755 "$app/Contents/MacOS/Tarnwick"
  "$PWD/build/bin/tarnwick-make-pack" "$app/Contents/Resources/Tarnwick.pck" "$megabytes" "$seed"
  for i in $(seq 1 300); do printf 'setting %d of seed %s\n' "$i" "$seed" > "$app/Contents/Resources/Data/config-$i.txt"; done
  ln -s Data/config-1.txt "$app/Contents/Resources/default.cfg"
}

# launch_service_start PREFIX SEQUENCE: the launch service granting build SEQUENCE on a free
# port with the tests' certificate; sets launch_service_port and launch_service_pid. Its
# location for nginx_start is then launch_service_location.
launch_service_start() {
  local prefix="$1" sequence="$2" line=""
  mkdir -p "$prefix"
  mkfifo "$prefix/ready"
  for _ in 1 2 3 4 5; do
    launch_service_port=$(( 20000 + RANDOM % 20000 ))
    "$PWD/build/bin/tarnwick-launch-service" --listen 127.0.0.1 --port "$launch_service_port" \
      --certificate "$test_pki/server.pem" --key "$test_pki/server.key" --sequence "$sequence" > "$prefix/ready" &
    launch_service_pid=$!
    read -r line < "$prefix/ready" || true
    case "$line" in "launch service on "*) break ;; esac
    wait "$launch_service_pid" 2>/dev/null || true
    launch_service_pid=""
  done
  rm -f "$prefix/ready"
  [ -n "$launch_service_pid" ] || { echo "the launch service did not start" >&2; return 1; }
  launch_service_location="location /api/game/ { proxy_pass https://127.0.0.1:$launch_service_port/api/game/; \
proxy_ssl_verify on; proxy_ssl_trusted_certificate $test_pki/ca.pem; proxy_ssl_name localhost; }"
}

launch_service_stop() {
  if [ -n "${launch_service_pid:-}" ]; then
    kill "$launch_service_pid" 2>/dev/null || true
    wait "$launch_service_pid" 2>/dev/null || true
    launch_service_pid=""
  fi
}
