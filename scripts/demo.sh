#!/usr/bin/env bash
# Try velquor locally: installs what is missing, builds the gateway, installs the example
# configuration, starts the demo upstream on 127.0.0.1:9000 and runs the gateway in the
# foreground. Stop with Ctrl-C; the demo upstream is stopped with it.
#
# The gateway listens on GATEWAY_PORT (default 8080) and its support server on
# SUPPORT_PORT (default 8081).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

SUDO=""
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { echo "demo: run as root (packages and /etc/velquor-beta need it)" >&2; exit 1; }
  SUDO=sudo
fi

$SUDO bash scripts/bootstrap.sh
cmake -S . -B build -G Ninja
ninja -C build velquor

$SUDO mkdir -p /etc/velquor-beta/gateway
$SUDO cp examples/gateway.yaml /etc/velquor-beta/gateway/example.yaml

/usr/bin/python3 examples/demo_upstream.py --port 9000 &
UPSTREAM_PID=$!
trap 'kill "$UPSTREAM_PID" 2>/dev/null || true; wait "$UPSTREAM_PID" 2>/dev/null || true' EXIT

for _ in $(seq 50); do
  (exec 3<>/dev/tcp/127.0.0.1/9000) 2>/dev/null && break
  kill -0 "$UPSTREAM_PID" 2>/dev/null || { echo "demo: the demo upstream did not start (is port 9000 taken?)" >&2; exit 1; }
  sleep 0.1
done

PORT=${GATEWAY_PORT:-8080}
cat <<MSG

  velquor is starting on port $PORT with /etc/velquor-beta/gateway/example.yaml.
  In another terminal try:

    curl -i http://127.0.0.1:$PORT/demo/hello?name=you
    curl -i http://127.0.0.1:$PORT/elsewhere          # 404 API NOT FOUND

  Press Ctrl-C to stop.

MSG

# Not exec'd: the trap above must run when the gateway exits.
build/src/velquor gateway --gConfigPath example.yaml
