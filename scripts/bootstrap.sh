#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking velquor need.
# Idempotent: packages already present are skipped, and the package lists are only
# refreshed when something is missing.
set -euo pipefail

PACKAGES=(
  # toolchain
  g++ clang libclang-rt-14-dev cmake ninja-build ccache pkg-config git
  # libraries
  libboost1.81-dev libboost-url1.81-dev libnghttp2-dev libssl-dev libyaml-cpp-dev nlohmann-json3-dev
  libcli11-dev libfmt-dev libcurl4-openssl-dev libxxhash-dev libabsl-dev zlib1g-dev
  # answer compression: zstd, brotli (zlib above gives gzip)
  libzstd-dev libbrotli-dev
  # service notifications (sd_notify)
  libsystemd-dev
  # unit tests and micro benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # end-to-end tests
  python3 python3-pytest python3-requests python3-httpx python3-h2 python3-websockets
  python3-jwt python3-cryptography python3-grpcio curl nghttp2-client openssl procps
  # decoding compressed answers in the tests (httpx decodes gzip, and br with python3-brotli)
  python3-brotli python3-zstandard
  # the configuration schema: its checker, its tests and the reference generator
  python3-jsonschema python3-yaml
  # metrics: a real Prometheus server, promtool and the reference OpenMetrics parser
  prometheus python3-prometheus-client
  # limits shared on Redis: a real server for the tests, hiredis's protocol reader and writer
  redis-server redis-tools libhiredis-dev
  # the systemd unit: systemd-analyze verify and security, and its system call filter
  # reproduced with seccomp (installing systemd neither replaces the init system nor starts it)
  systemd python3-seccomp
  # whole-process benchmarks
  wrk nginx-light haproxy
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "bootstrap: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  # The distribution starts these as services on install; benchmarks and tests run their own.
  for svc in nginx haproxy prometheus prometheus-node-exporter redis-server; do
    if command -v systemctl >/dev/null 2>&1; then systemctl disable --now "$svc" >/dev/null 2>&1 || true; fi
    service "$svc" stop >/dev/null 2>&1 || true
  done
fi
