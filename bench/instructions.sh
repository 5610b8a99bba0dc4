#!/usr/bin/env bash
# Instructions per proxied request, counted by Valgrind (callgrind) on one velquor worker
# while h2load sends a fixed number of HTTP/1.1 requests over keep-alive connections.
# Unlike CPU time on this virtual machine, the count does not move between runs, so it
# tells small changes of the request path apart. nginx (one worker, the same proxying)
# can be counted the same way for reference.
#
#   bash bench/instructions.sh                       # velquor, build/src/velquor
#   VELQUOR_BIN=/tmp/old/velquor bash bench/instructions.sh
#   INSTRUCTIONS_TARGET=nginx bash bench/instructions.sh
#   INSTRUCTIONS_PROFILE=full bash bench/instructions.sh   # HS256 auth, limits, every metric
#   INSTRUCTIONS_OUT=/tmp/cg bash bench/instructions.sh    # keep callgrind.out for
#                                                          # callgrind_annotate
#
# Prints the instructions per request of the measured requests only: the count of a warm-up
# run is subtracted. Everything runs on 127.0.0.1 and is stopped by PID at the end.
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(dirname "$HERE")
BIN=${VELQUOR_BIN:-$REPO/build/src/velquor}
TARGET=${INSTRUCTIONS_TARGET:-velquor}
PROFILE=${INSTRUCTIONS_PROFILE:-plain}
REQUESTS=${INSTRUCTIONS_REQUESTS:-20000}
CONNS=${INSTRUCTIONS_CONNS:-32}
PATH_=${INSTRUCTIONS_PATH:-/small}
command -v valgrind >/dev/null || apt-get install -y -qq valgrind >/dev/null
command -v callgrind_control >/dev/null || { echo "callgrind_control missing" >&2; exit 1; }

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp" "/etc/velquor-beta/gateway/instructions-$$.yaml"
}
trap cleanup EXIT

# shellcheck source=bench/upstream_lib.sh
source "$HERE/upstream_lib.sh"
up_port=$(free_port)
gw_port=$(free_port)
support_port=$(free_port)

start_upstream "$up_port"

secret=bench-secret-0123456789abcdef0123456789abcdef
header=()
if [ "$TARGET" = nginx ]; then
  mkdir -p "$tmp/px"
  cat >"$tmp/proxy.conf" <<EOF
worker_processes 1;
master_process off;
daemon off;
pid $tmp/proxy.pid;
error_log $tmp/proxy.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $tmp/px; proxy_temp_path $tmp/px; fastcgi_temp_path $tmp/px;
  uwsgi_temp_path $tmp/px; scgi_temp_path $tmp/px;
  keepalive_requests 10000000;
  upstream up { server 127.0.0.1:$up_port; keepalive 64; }
  server {
    listen 127.0.0.1:$gw_port;
    location / {
      proxy_pass http://up;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header X-Forwarded-For \$remote_addr;
      proxy_buffering off;
    }
  }
}
EOF
  valgrind --tool=callgrind --compress-strings=no --compress-pos=no --callgrind-out-file="$tmp/callgrind.out" \
    nginx -p "$tmp" -c "$tmp/proxy.conf" 2>"$tmp/valgrind.err" &
else
  mkdir -p /etc/velquor-beta/gateway
  {
    echo "ApiVersion: v1Beta"
    if [ "$PROFILE" = full ]; then
      cat <<EOF
Rules:
  UsageControlRules:
    per-ip:   {RequestCount: 100000000, WindowTime: 1m}
    per-user: {RequestCount: 1000000000}
GlobalConfig:
  UsageControlRules: [per-ip]
AuthMethods:
  jwt: {Mode: Bearer, SigningMethod: HS256, KeyRef: env:INSTRUCTIONS_SECRET, Issuer: bench, IdClaimName: sub,
        RefuseOnMissing: true, RefuseOnExpired: true}
EOF
    fi
    cat <<EOF
ServerConfigs:
  up:
    URL: http://127.0.0.1:$up_port
ServerRoutes:
  root:
    TargetServer: up
    PathPattern: /
EOF
    [ "$PROFILE" = full ] && printf '    AuthMethod: jwt\n    UsageControlRules: [per-user]\n'
  } >"/etc/velquor-beta/gateway/instructions-$$.yaml"
  extra=()
  if [ "$PROFILE" = full ]; then
    extra=(--sPrometheusEnabled --sPrometheusMetrics all)
    token=$(/usr/bin/python3 -c "import jwt,sys; print(jwt.encode({'sub':'bench-user','iss':'bench'}, sys.argv[1], algorithm='HS256'))" "$secret")
    header=(-H "Authorization: Bearer $token")
  fi
  INSTRUCTIONS_SECRET=$secret valgrind --tool=callgrind --compress-strings=no --compress-pos=no --callgrind-out-file="$tmp/callgrind.out" \
    "$BIN" gateway --gConfigPath "instructions-$$.yaml" --gHost 127.0.0.1 --gPort "$gw_port" --sPort "$support_port" \
    --gWorkers 1 --gLogLevel error "${extra[@]}" >/dev/null 2>"$tmp/valgrind.err" &
fi
proxy=$!
pids+=($proxy)
for _ in $(seq 300); do
  curl -sf "${header[@]}" "http://127.0.0.1:$gw_port/" >/dev/null 2>&1 && break
  sleep 0.1
done

# Counts the instructions of `n` requests (after a warm-up): the counters are zeroed, then
# dumped.
count() {
  local n=$1
  h2load --h1 -n 500 -c "$CONNS" "${header[@]}" "http://127.0.0.1:$gw_port$PATH_" >/dev/null
  callgrind_control -z "$proxy" >/dev/null 2>&1
  h2load --h1 -n "$n" -c "$CONNS" "${header[@]}" "http://127.0.0.1:$gw_port$PATH_" >"$tmp/h2load.txt"
  callgrind_control -d "$proxy" >/dev/null 2>&1
  sleep 0.5
  local ok
  ok=$(awk '/status codes:/ {print $3}' "$tmp/h2load.txt")
  [ "$ok" = "$n" ] || { echo "only $ok of $n requests answered 2xx" >&2; exit 1; }
  local out
  out=$(ls -t "$tmp"/callgrind.out* | head -1)
  callgrind_annotate "$out" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1; exit}'
}
small=$(count $((REQUESTS / 4)))
large=$(count "$REQUESTS")
awk -v a="$small" -v b="$large" -v n=$((REQUESTS - REQUESTS / 4)) -v t="$TARGET" -v p="$PROFILE" -v path="$PATH_" \
  'BEGIN { printf "%s (%s, %s): %.0f instructions per request\n", t, p, path, (b - a) / n }'
if [ -n "${INSTRUCTIONS_OUT:-}" ]; then cp "$(ls -t "$tmp"/callgrind.out* | head -1)" "$INSTRUCTIONS_OUT"; fi
