#!/usr/bin/env bash
# System calls (or heap allocations) per proxied request, counted on the velquor process
# while h2load sends a fixed number of HTTP/1.1 requests over keep-alive connections.
#
#   bash bench/syscalls.sh                 # 16 KiB and 2-byte answers
#   SYSCALLS_REQUESTS=4000 bash bench/syscalls.sh
#   bash bench/syscalls.sh --mallocs       # malloc calls per request, and where those
#                                          # above 1 KiB come from (perf uprobe on libc)
#
# Prints, per body size, each system call that velquor made at least 0.05 times per
# request. Everything runs on 127.0.0.1 and is stopped by PID at the end.
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(dirname "$HERE")
BIN=${VELQUOR_BIN:-$REPO/build/src/velquor}
REQUESTS=${SYSCALLS_REQUESTS:-2000}
CONNS=${SYSCALLS_CONNS:-4}
MODE=${1:-}
command -v strace >/dev/null || apt-get install -y -qq strace >/dev/null
LIBC=$(ldd "$BIN" | awk '/libc\.so/ {print $3}')
if [ "$MODE" = --mallocs ]; then
  perf probe -q -d 'probe_libc:malloc' 2>/dev/null || true
  perf probe -q -x "$LIBC" 'malloc size=%di:u64' >/dev/null
fi

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp" "/etc/velquor-beta/gateway/syscalls-$$.yaml"
  [ "$MODE" = --mallocs ] && perf probe -q -d 'probe_libc:malloc' 2>/dev/null || true
}
trap cleanup EXIT

# shellcheck source=bench/upstream_lib.sh
source "$HERE/upstream_lib.sh"
up_port=$(free_port)
gw_port=$(free_port)
support_port=$(free_port)

start_upstream "$up_port"

mkdir -p /etc/velquor-beta/gateway
cat >"/etc/velquor-beta/gateway/syscalls-$$.yaml" <<EOF
ApiVersion: v1Beta
ServerConfigs:
  up:
    URL: http://127.0.0.1:$up_port
ServerRoutes:
  root:
    TargetServer: up
    PathPattern: /
EOF
"$BIN" gateway --gConfigPath "syscalls-$$.yaml" --gHost 127.0.0.1 --gPort "$gw_port" --sPort "$support_port" \
  --gWorkers 1 --gLogLevel error >/dev/null 2>"$tmp/velquor.err" &
gw=$!
pids+=($gw)
for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$gw_port/" >/dev/null 2>&1 && break
  sleep 0.1
done

for path in /big /small; do
  # Warm the upstream pool, then count.
  h2load --h1 -n 200 -c "$CONNS" "http://127.0.0.1:$gw_port$path" >/dev/null
  if [ "$MODE" = --mallocs ]; then
    perf record -q -e probe_libc:malloc --call-graph dwarf,16384 -p "$gw" -o "$tmp/perf.data" 2>/dev/null &
  else
    strace -f -c -o "$tmp/strace.txt" -p "$gw" &
  fi
  st=$!
  sleep 0.5
  h2load --h1 -n "$REQUESTS" -c "$CONNS" "http://127.0.0.1:$gw_port$path" >"$tmp/h2load.txt"
  sleep 0.3
  kill -INT "$st"
  wait "$st" 2>/dev/null || true
  ok=$(awk '/status codes:/ {print $3}' "$tmp/h2load.txt")
  if [ "$MODE" = --mallocs ]; then
    echo "== $path: $ok answers of 2xx over $CONNS connections"
    perf script -i "$tmp/perf.data" -F event,trace 2>/dev/null | awk -v n="$REQUESTS" '
      { total++; if (match($0, /size=[0-9]+/)) { s = substr($0, RSTART + 5, RLENGTH - 5); if (s + 0 > 1024) big[s]++ } }
      END { printf "  malloc calls per request %.2f\n", total / n
            for (s in big) if (big[s] / n >= 0.05) printf "  size %6d: %.2f per request\n", s, big[s] / n }'
    echo "  callers of blocks above 1 KiB:"
    perf script -i "$tmp/perf.data" -F trace,ip,sym 2>/dev/null | awk -v min="${MALLOC_MIN:-1024}" '
      /size=/ { split($0, a, "size="); sz = a[2] + 0; depth = 0; next }
      NF == 0 { next }
      sz > min && depth < 6 { depth++; if (depth >= 2) { sub(/^ *[0-9a-f]+ /, ""); print "    " (sz > 1024 ? sz : "small") "  " substr($0, 1, 110) } }' |
      sort | uniq -c | sort -rn | head -${MALLOC_TOP:-12}
    continue
  fi
  echo "== $path: $ok answers of 2xx over $CONNS connections; system calls per request"
  # strace -c columns: % time, seconds, usecs/call, calls, [errors], syscall.
  awk -v n="$REQUESTS" '/^ *[0-9.]+ +[0-9.]+ +[0-9]+ +[0-9]+/ && $NF != "total" {
      if ($4 / n >= 0.05) printf "  %-16s %6.2f\n", $NF, $4 / n }' "$tmp/strace.txt"
done
