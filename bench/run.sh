#!/usr/bin/env bash
# Whole-process benchmark of velquor against nginx and HAProxy as reverse proxies, and
# against the bare upstream ("direct"), all on 127.0.0.1.
#
# For every proxy and connection count it runs wrk in interleaved rounds and reports
# requests per second, p99 latency, proxy CPU time per request (utime+stime of the
# proxy's processes from /proc, divided by the requests served) and peak RSS (VmHWM),
# then the RSS that N idle keep-alive client connections add. Medians over rounds.
#
# Settings (environment):
#   BENCH_DURATION=10        seconds per wrk run
#   BENCH_ROUNDS=3           interleaved rounds
#   BENCH_PROTO=h1           h1: wrk over plain HTTP/1.1; h2: h2load over TLS with ALPN h2
#                            (BENCH_H2_CLIENTS clients x BENCH_H2_STREAMS streams, default
#                            32 x 10); "direct" is skipped, the upstream leg stays HTTP/1.1
#   BENCH_CONNS="64 256"     wrk connection counts
#   BENCH_THREADS=2          wrk threads
#   BENCH_PROXIES="direct nginx haproxy velquor"
#                            "velquor-base" measures VELQUOR_BASE_BIN in the same rounds
#                            (the build before a change against the one after it)
#   BENCH_PROFILE=ok         ok: the upstream answers "ok"; json-gzip: it answers a 16 KiB
#                            JSON body, wrk sends "Accept-Encoding: gzip", velquor compresses
#                            with a gzip CompressionRule and nginx with "gzip on" at the same
#                            level (1); default proxies "nginx velquor"; the bytes each
#                            proxy sends per answer are in the notes
#   BENCH_WORKERS=1          nginx worker processes, HAProxy threads, velquor --gWorkers
#   BENCH_PROXY_CPUS=0       CPU list the proxy is pinned to ("" for no pinning)
#   BENCH_LOAD_CPUS=1        CPU list of wrk and the upstream ("" for no pinning)
#   BENCH_IDLE_CONNS=10000   idle connections for the memory measurement (0 skips it)
#   BENCH_ACCESS_LOG=none    velquor --gAccessLogSinks (stdout writes the access log to /dev/null)
#   VELQUOR_BIN              default: build/src/velquor
#   VELQUOR_BASE_BIN         the binary of "velquor-base"
#   BENCH_OUT                file for the Markdown table (also printed)
#   BENCH_VELQUOR_ARGS       extra velquor gateway flags (for example
#                            "--sPrometheusEnabled --sPrometheusMetrics all")
#   BENCH_PERF               file: `perf record` of velquor during its runs (read it with
#                            `perf report -i FILE --no-children`); BENCH_PERF_OPTS replaces
#                            its default "-g" (for example "--call-graph dwarf -F 500")
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(dirname "$HERE")
DURATION=${BENCH_DURATION:-10}
ROUNDS=${BENCH_ROUNDS:-3}
CONNS=${BENCH_CONNS:-"64 256"}
THREADS=${BENCH_THREADS:-2}
PROFILE=${BENCH_PROFILE:-ok}
case $PROFILE in
  ok) PROXIES=${BENCH_PROXIES:-"direct nginx haproxy velquor"} ;;
  json-gzip) PROXIES=${BENCH_PROXIES:-"nginx velquor"} ;;
  *) echo "bench: unknown BENCH_PROFILE $PROFILE (ok, json-gzip)" >&2; exit 1 ;;
esac
WORKERS=${BENCH_WORKERS:-1}
IDLE_CONNS=${BENCH_IDLE_CONNS:-10000}
PROTO=${BENCH_PROTO:-h1}
H2_CLIENTS=${BENCH_H2_CLIENTS:-32}
H2_STREAMS=${BENCH_H2_STREAMS:-10}
if [[ $PROTO == h2 ]]; then
  CONNS=$H2_CLIENTS
  PROXIES=${PROXIES//direct/}
fi
VELQUOR_BIN=${VELQUOR_BIN:-$REPO/build/src/velquor}
VELQUOR_BASE_BIN=${VELQUOR_BASE_BIN:-}
CONFIG_DIR=/etc/velquor-beta/gateway
if [[ $(nproc) -ge 2 ]]; then
  PROXY_CPUS=${BENCH_PROXY_CPUS-0}
  LOAD_CPUS=${BENCH_LOAD_CPUS-1}
else
  PROXY_CPUS="" LOAD_CPUS=""
fi

tools=(wrk python3 curl)
[[ $PROTO == h2 ]] && tools=(h2load python3 curl openssl)
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (run scripts/bootstrap.sh)" >&2; exit 1; }
done

ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
NOFILE=$(ulimit -n)

WORK=$(mktemp -d "${TMPDIR:-/tmp}/velquor-bench.XXXXXX")
RESULTS=$WORK/results.tsv
NOTES=$WORK/notes.txt
: >"$RESULTS"
: >"$NOTES"
declare -A PORT PID
STARTED=()
VELQUOR_CONFIG=""
VELQUOR_WORKERS_SET=0
HAPROXY_MAXCONN=0

note() { echo "$*" >>"$NOTES"; echo "bench: $*" >&2; }

cleanup() {
  local pid
  for pid in "${STARTED[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${STARTED[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  [[ -n $VELQUOR_CONFIG ]] && rm -f "$VELQUOR_CONFIG"
  [[ -n ${VELQUOR_CERT:-} ]] && rm -f "$CONFIG_DIR/certs/$VELQUOR_CERT" "$CONFIG_DIR/certs/$VELQUOR_KEY"
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Over h2 every proxy serves TLS with the same self-signed certificate.
TLS_DIR=$WORK/tls
NGINX_LISTEN="" NGINX_TLS="" HAPROXY_BIND="" SCHEME=http CURL_TLS=()
if [[ $PROTO == h2 ]]; then
  mkdir -p "$TLS_DIR"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
    -keyout "$TLS_DIR/key.pem" -out "$TLS_DIR/cert.pem" >/dev/null 2>&1
  cat "$TLS_DIR/cert.pem" "$TLS_DIR/key.pem" >"$TLS_DIR/combined.pem"
  NGINX_LISTEN="ssl http2"
  NGINX_TLS="ssl_certificate $TLS_DIR/cert.pem; ssl_certificate_key $TLS_DIR/key.pem;"
  HAPROXY_BIND="ssl crt $TLS_DIR/combined.pem alpn h2,http/1.1"
  SCHEME=https
  CURL_TLS=(-k --http2)
fi

# What the upstream answers, what the proxies do with it and what the load asks for.
UPSTREAM_BODY='default_type text/plain; return 200 "ok";'
NGINX_GZIP=""
LOAD_HEADERS=()
BODY_FILE=""
if [[ $PROFILE == json-gzip ]]; then
  mkdir -p "$WORK/www"
  BODY_FILE=$WORK/www/body.json
  python3 - "$BODY_FILE" <<'PY'
import json, random, sys
random.seed(16384)
items, text = [], ""
while True:
    i = len(items)
    items.append({"id": i, "name": f"user-{i:05d}", "email": f"user{i}@example.com", "active": i % 3 == 0,
                  "score": round(random.random() * 100, 3), "tags": random.sample(["alpha", "beta", "gamma", "delta"], 2),
                  "created": "2024-01-%02dT10:%02d:00Z" % (i % 28 + 1, i % 60)})
    candidate = json.dumps({"items": items}, separators=(",", ":"))
    if len(candidate) > 16384 - 64:
        break
    text = candidate
open(sys.argv[1], "w").write(text.ljust(16384 - 1) + "\n")
PY
  UPSTREAM_BODY="root $WORK/www; default_type application/json; try_files /body.json =404;"
  NGINX_GZIP="gzip on; gzip_comp_level 1; gzip_types application/json; gzip_min_length 1024; gzip_vary on; gzip_proxied any;"
  LOAD_HEADERS=(-H "Accept-Encoding: gzip")
fi

# Command prefixes that pin a process to the proxy's or the load's CPUs.
PIN_PROXY=()
PIN_LOAD=()
[[ -n $PROXY_CPUS ]] && PIN_PROXY=(taskset -c "$PROXY_CPUS")
[[ -n $LOAD_CPUS ]] && PIN_LOAD=(taskset -c "$LOAD_CPUS")

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() { # wait_port PORT PID: until PORT accepts connections, at most 20 s
  for _ in $(seq 200); do
    kill -0 "$2" 2>/dev/null || return 1
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

render() { # render TEMPLATE OUT KEY=VALUE...
  local template=$1 out=$2 kv sed_args=()
  shift 2
  for kv in "$@"; do sed_args+=(-e "s|@${kv%%=*}@|${kv#*=}|g"); done
  sed "${sed_args[@]}" "$template" >"$out"
}

tree_pids() { # the process and its children (nginx master and workers)
  echo "$1"
  pgrep -P "$1" || true
}

cpu_ticks() { # utime+stime of the process tree, in clock ticks
  local total=0 pid f
  for pid in $(tree_pids "$1"); do
    # Fields after the parenthesised command: state is field 3, utime 14, stime 15.
    f=$(sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null) || continue
    read -r -a a <<<"$f"
    total=$((total + a[11] + a[12]))
  done
  echo "$total"
}

hwm_kib() { # sum of VmHWM over the process tree
  local total=0 pid v
  for pid in $(tree_pids "$1"); do
    v=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    total=$((total + ${v:-0}))
  done
  echo "$total"
}

start_nginx() { # start_nginx NAME TEMPLATE proxy|load KEY=VALUE...
  local name=$1 template=$2 dir=$WORK/$1 pin=("${PIN_PROXY[@]}")
  [[ $3 == load ]] && pin=("${PIN_LOAD[@]}")
  shift 3
  mkdir -p "$dir"
  PORT[$name]=$(free_port)
  render "$template" "$dir/nginx.conf" DIR="$dir" PORT="${PORT[$name]}" USER="$(id -un) $(id -gn)" \
    WORKERS="$WORKERS" LISTEN="$NGINX_LISTEN" TLS="$NGINX_TLS" BODY="$UPSTREAM_BODY" GZIP="$NGINX_GZIP" "$@"
  "${pin[@]}" nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" 2>>"$dir/stderr.log" &
  PID[$name]=$!
  STARTED+=("$!")
  wait_port "${PORT[$name]}" "${PID[$name]}"
}

start_haproxy() {
  local dir=$WORK/haproxy maxconn
  mkdir -p "$dir"
  PORT[haproxy]=$(free_port)
  # HAProxy reserves two descriptors per connection (client and server side).
  maxconn=$(((NOFILE - 200) / 2))
  ((maxconn > 30000)) && maxconn=30000
  HAPROXY_MAXCONN=$maxconn
  render "$HERE/haproxy.cfg" "$dir/haproxy.cfg" DIR="$dir" PORT="${PORT[haproxy]}" \
    UPSTREAM_PORT="${PORT[upstream]}" WORKERS="$WORKERS" MAXCONN="$maxconn" BIND="$HAPROXY_BIND"
  "${PIN_PROXY[@]}" haproxy -db -f "$dir/haproxy.cfg" 2>>"$dir/stderr.log" &
  PID[haproxy]=$!
  STARTED+=("$!")
  wait_port "${PORT[haproxy]}" "${PID[haproxy]}"
}

start_velquor() { # start_velquor NAME BINARY
  local name=$1 bin=$2 dir=$WORK/$1 config
  mkdir -p "$dir"
  if ! mkdir -p "$CONFIG_DIR" 2>/dev/null || [[ ! -w $CONFIG_DIR ]]; then
    note "$name skipped: $CONFIG_DIR is not writable (run as root)"
    return 1
  fi
  config="bench-$$.yaml"
  if [[ -z $VELQUOR_CONFIG ]]; then
    VELQUOR_CONFIG=$CONFIG_DIR/$config
    cat >"$VELQUOR_CONFIG" <<EOF
ApiVersion: v1Beta
ServerConfigs:
  upstream:
    URL: http://127.0.0.1:${PORT[upstream]}
ServerRoutes:
  all:
    TargetServer: upstream
    PathPattern: /
EOF
    if [[ $PROFILE == json-gzip ]]; then
      cat >>"$VELQUOR_CONFIG" <<EOF
Rules:
  CompressionRules:
    json:
      Encodings: [gzip]
      ContentTypes: [application/json]
GlobalConfig:
  CompressionRule: json
EOF
    fi
  fi
  PORT[$name]=$(free_port)
  local extra=()
  if [[ $PROTO == h2 ]]; then
    if [[ -z ${VELQUOR_CERT:-} ]]; then
      VELQUOR_CERT=bench-$$-cert.pem VELQUOR_KEY=bench-$$-key.pem
      mkdir -p "$CONFIG_DIR/certs"
      cp "$TLS_DIR/cert.pem" "$CONFIG_DIR/certs/$VELQUOR_CERT"
      cp "$TLS_DIR/key.pem" "$CONFIG_DIR/certs/$VELQUOR_KEY"
    fi
    extra+=(--gTLSEnabled --gTLSCert "$VELQUOR_CERT" --gTLSKey "$VELQUOR_KEY")
  fi
  if "$bin" gateway --help 2>&1 | grep -q -- --gWorkers; then
    extra+=(--gWorkers "$WORKERS")
    VELQUOR_WORKERS_SET=1
  fi
  "${PIN_PROXY[@]}" "$bin" gateway --gConfigPath "$config" \
    --gHost 127.0.0.1 --gPort "${PORT[$name]}" --sHost 127.0.0.1 --sPort "$(free_port)" \
    --gAccessLogSinks "${BENCH_ACCESS_LOG:-none}" --gLogLevel warn "${extra[@]}" ${BENCH_VELQUOR_ARGS:-} \
    >/dev/null 2>>"$dir/stderr.log" &
  PID[$name]=$!
  STARTED+=("$!")
  if ! wait_port "${PORT[$name]}" "${PID[$name]}"; then
    note "$name skipped: it did not start ($(tail -n 3 "$dir/stderr.log" | tr '\n' ' '))"
    return 1
  fi
}

start_proxy() {
  case $1 in
    direct) PORT[direct]=${PORT[upstream]}; PID[direct]="" ;;
    nginx) command -v nginx >/dev/null || { note "nginx skipped: not installed"; return 1; }
      start_nginx nginx "$HERE/nginx-proxy.conf" proxy UPSTREAM_PORT="${PORT[upstream]}" ;;
    haproxy) command -v haproxy >/dev/null || { note "haproxy skipped: not installed"; return 1; }
      start_haproxy ;;
    velquor) [[ -x $VELQUOR_BIN ]] || { note "velquor skipped: no binary at $VELQUOR_BIN"; return 1; }
      start_velquor velquor "$VELQUOR_BIN" ;;
    velquor-base) [[ -n $VELQUOR_BASE_BIN && -x $VELQUOR_BASE_BIN ]] ||
        { note "velquor-base skipped: no binary at '$VELQUOR_BASE_BIN' (VELQUOR_BASE_BIN)"; return 1; }
      start_velquor velquor-base "$VELQUOR_BASE_BIN" ;;
    *) note "unknown proxy $1 skipped"; return 1 ;;
  esac
}

to_ms() { # wrk latency text (850.00us, 1.20ms, 1.05s) to milliseconds
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u)
    if (u == "us") n /= 1000; else if (u == "s") n *= 1000; else if (u == "m") n *= 60000
    printf "%.3f", n }'
}

run_wrk() { # run_wrk PROXY CONNS ROUND
  local proxy=$1 conns=$2 round=$3 out=$WORK/wrk-$1-$2-$3.txt c0=0 c1=0 requests rps p99 errors cpu_us
  if [[ -n ${PID[$proxy]} ]]; then c0=$(cpu_ticks "${PID[$proxy]}"); fi
  local perf_pid=""
  if [[ $proxy == velquor && -n ${BENCH_PERF:-} ]]; then
    # shellcheck disable=SC2086
    perf record -q ${BENCH_PERF_OPTS:--g} -p "${PID[velquor]}" -o "$BENCH_PERF" -- sleep "$DURATION" >/dev/null 2>&1 &
    perf_pid=$!
  fi
  if [[ $PROTO == h2 ]]; then
    "${PIN_LOAD[@]}" timeout $((DURATION + 60)) \
      h2load -c "$conns" -m "$H2_STREAMS" -D "$DURATION" "${LOAD_HEADERS[@]}" "https://127.0.0.1:${PORT[$proxy]}/" >"$out" 2>&1 || true
  else
    "${PIN_LOAD[@]}" timeout $((DURATION + 60)) \
      wrk -t"$THREADS" -c"$conns" -d"${DURATION}s" --latency "${LOAD_HEADERS[@]}" "http://127.0.0.1:${PORT[$proxy]}/" >"$out" 2>&1 || true
  fi
  if [[ -n ${PID[$proxy]} ]]; then c1=$(cpu_ticks "${PID[$proxy]}"); fi
  if [[ -n $perf_pid ]]; then wait "$perf_pid" || true; fi
  if [[ $PROTO == h2 ]]; then
    # "requests: N total, N started, N done, N succeeded, N failed, N errored, N timeout";
    # h2load gives no percentiles: the p99 column holds the mean time per request.
    requests=$(awk '/^requests:/ {print $8}' "$out")
    rps=$(awk '/^finished in/ {gsub(",", ""); print $4}' "$out")
    p99=$(awk '/^time for request:/ {print $6}' "$out")
    errors=$(awk '/^requests:/ {e += $10 + $12 + $14} /^status codes:/ {e += $7 + $9} END {print e + 0}' "$out")
    grep -q '^Application protocol: h2' "$out" || { note "$proxy did not negotiate h2"; errors=$((errors + 1)); }
  else
    requests=$(awk '/requests in/ {print $1}' "$out")
    rps=$(awk '/^Requests\/sec:/ {print $2}' "$out")
    p99=$(awk '$1 == "99%" {print $2}' "$out")
    errors=$(awk '/Socket errors:/ {gsub(",", ""); e += $4 + $6 + $8 + $10} /Non-2xx/ {e += $NF} END {print e + 0}' "$out")
  fi
  if [[ -z $requests || -z $rps || -z $p99 ]]; then
    note "$proxy c=$conns round $round: wrk produced no result ($(tr '\n' ' ' <"$out" | cut -c1-200))"
    return
  fi
  if [[ -n ${PID[$proxy]} && $requests -gt 0 ]]; then
    cpu_us=$(awk -v t=$((c1 - c0)) -v hz="$(getconf CLK_TCK)" -v n="$requests" 'BEGIN {printf "%.2f", t * 1e6 / hz / n}')
  else
    cpu_us=""
  fi
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$proxy" "$conns" "$round" "$rps" "$(to_ms "$p99")" "$cpu_us" "$errors" >>"$RESULTS"
  echo "bench: $proxy c=$conns round $round: $rps req/s, p99 $p99, cpu ${cpu_us:-n/a} us/req, errors $errors" >&2
}

# -- start everything ----------------------------------------------------------------

command -v nginx >/dev/null || { echo "bench: nginx is needed for the upstream (run scripts/bootstrap.sh)" >&2; exit 1; }
start_nginx upstream "$HERE/nginx-upstream.conf" load || { echo "bench: upstream failed to start" >&2; exit 1; }

ACTIVE=()
for proxy in $PROXIES; do
  if start_proxy "$proxy"; then
    url="$SCHEME://127.0.0.1:${PORT[$proxy]}/"
    if [[ $PROFILE == json-gzip ]]; then
      # The answer decodes to the upstream's body; what goes over the wire is noted.
      wire=$(curl -s "${CURL_TLS[@]}" --max-time 5 -H "Accept-Encoding: gzip" -D "$WORK/$proxy-head.txt" \
        -o "$WORK/$proxy-body.gz" -w '%{size_download}' "$url" || true)
      if grep -qi '^content-encoding: gzip' "$WORK/$proxy-head.txt" 2>/dev/null &&
        gzip -dc "$WORK/$proxy-body.gz" 2>/dev/null | cmp -s - "$BODY_FILE"; then
        ACTIVE+=("$proxy")
        note "$proxy sends $wire bytes for the $(stat -c %s "$BODY_FILE")-byte JSON answer ($(awk -v w="$wire" -v b="$(stat -c %s "$BODY_FILE")" 'BEGIN {printf "%.1f", 100 * (1 - w / b)}') % saved)"
      elif cmp -s "$WORK/$proxy-body.gz" "$BODY_FILE"; then
        ACTIVE+=("$proxy")  # a build without compression (velquor-base): the body as it is
        note "$proxy sends the $wire-byte JSON answer uncompressed"
      else
        note "$proxy skipped: its answer was neither the body nor the body gzip-encoded"
      fi
    else
      body=$(curl -s "${CURL_TLS[@]}" --max-time 5 "$url" || true)
      if [[ $body == ok ]]; then
        ACTIVE+=("$proxy")
      else
        note "$proxy skipped: a test request did not return \"ok\" (got: ${body:0:80})"
      fi
    fi
  fi
done
((${#ACTIVE[@]})) || { echo "bench: nothing to measure" >&2; exit 1; }

echo "bench: ${ACTIVE[*]}; ${ROUNDS} rounds x conns {${CONNS}} x ${DURATION}s; proxy CPUs '${PROXY_CPUS}', load CPUs '${LOAD_CPUS}'" >&2

for round in $(seq "$ROUNDS"); do
  for conns in $CONNS; do
    for proxy in "${ACTIVE[@]}"; do
      run_wrk "$proxy" "$conns" "$round"
    done
  done
done

# Peak RSS of every proxy, read once all load has run.
PEAKS=$WORK/peaks.tsv
: >"$PEAKS"
for proxy in "${ACTIVE[@]}"; do
  if [[ -n ${PID[$proxy]} ]]; then printf '%s\t%s\n' "$proxy" "$(hwm_kib "${PID[$proxy]}")" >>"$PEAKS"; fi
done

# Idle keep-alive connections: RSS the proxy gains while holding them.
IDLE=$WORK/idle.tsv
: >"$IDLE"
if ((IDLE_CONNS > 0)); then
  for proxy in "${ACTIVE[@]}"; do
    [[ -n ${PID[$proxy]} ]] || continue
    count=$IDLE_CONNS
    if [[ $proxy == haproxy ]] && ((count > HAPROXY_MAXCONN - 50)); then
      count=$((HAPROXY_MAXCONN - 50))
      note "HAProxy held $count idle connections, not $IDLE_CONNS: its maxconn is $HAPROXY_MAXCONN under the open-file limit $NOFILE"
    fi
    # shellcheck disable=SC2046 # one argument per pid
    idle_script=$HERE/idle_conns.py
    [[ $PROTO == h2 ]] && idle_script=$HERE/h2_idle_conns.py
    if line=$(timeout 300 /usr/bin/python3 "$idle_script" "${PORT[$proxy]}" "$count" $(tree_pids "${PID[$proxy]}")); then
      printf '%s\t%s\n' "$proxy" "$line" >>"$IDLE"
      echo "bench: idle $proxy: $line (open, RSS KiB before, after)" >&2
    else
      note "idle connection measurement failed for $proxy"
    fi
  done
fi

if [[ " ${ACTIVE[*]} " == *" velquor"* ]]; then
  if ((VELQUOR_WORKERS_SET)); then
    note "workers: ${WORKERS} for each proxy (velquor --gWorkers, nginx worker_processes, HAProxy nbthread); proxies pinned to CPUs '${PROXY_CPUS:-all}'"
  else
    note "velquor has no worker-count flag here (one thread per core); pinning to CPUs '${PROXY_CPUS:-all}' bounds it like nginx (${WORKERS} worker) and HAProxy (${WORKERS} thread)"
  fi
fi

python3 - "$RESULTS" "$PEAKS" "$IDLE" "$NOTES" "$DURATION" "$ROUNDS" <<'EOF' | tee "${BENCH_OUT:-/dev/null}"
import statistics, sys
from collections import defaultdict

results, peaks, idle, notes, duration, rounds = sys.argv[1:7]
runs = defaultdict(list)
for line in open(results):
    proxy, conns, _round, rps, p99, cpu, errors = line.rstrip("\n").split("\t")
    runs[(proxy, int(conns))].append((float(rps), float(p99), float(cpu) if cpu else None, int(errors)))
peak = {p: int(k) for p, k in (l.split("\t") for l in open(peaks).read().splitlines())}
idle_rows = [l.split("\t") for l in open(idle).read().splitlines()]

def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None

def fmt(v, pattern):
    return "n/a" if v is None else format(v, pattern)

def ratio(a, b):
    return "n/a" if a is None or not b else f"{a / b:.2f}"

print(f"## Proxy benchmark ({rounds} rounds of {duration}s, medians)\n")
print("| proxy | conns | req/s | p99 ms | CPU us/req | peak RSS MiB | req/s vs nginx | CPU vs nginx | RSS vs nginx | errors |")
print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
order = ["direct", "nginx", "haproxy", "velquor-base", "velquor"]
for (proxy, conns) in sorted(runs, key=lambda k: (k[1], order.index(k[0]) if k[0] in order else 9)):
    rows = runs[(proxy, conns)]
    rps, p99, cpu = med([r[0] for r in rows]), med([r[1] for r in rows]), med([r[2] for r in rows])
    errors = sum(r[3] for r in rows)
    ref = runs.get(("nginx", conns))
    ref_rps = med([r[0] for r in ref]) if ref else None
    ref_cpu = med([r[2] for r in ref]) if ref else None
    rss = peak.get(proxy)
    print(f"| {proxy} | {conns} | {rps:.0f} | {p99:.2f} | {fmt(cpu, '.2f')} | {fmt(rss and rss / 1024, '.1f')} "
          f"| {ratio(rps, ref_rps)} | {ratio(cpu, ref_cpu)} | {ratio(rss, peak.get('nginx'))} | {errors} |")

if idle_rows:
    print("\n## Idle keep-alive client connections\n")
    print("| proxy | connections held | RSS before MiB | RSS after MiB | added MiB | KiB per connection |")
    print("|---|---:|---:|---:|---:|---:|")
    for proxy, line in idle_rows:
        held, before, after = (int(x) for x in line.split())
        per = (after - before) / held if held else 0
        print(f"| {proxy} | {held} | {before / 1024:.1f} | {after / 1024:.1f} | {(after - before) / 1024:.1f} | {per:.2f} |")

text = open(notes).read().strip()
if text:
    print("\nNotes:\n" + "\n".join("- " + l for l in text.splitlines()))
EOF
