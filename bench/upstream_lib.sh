# Shared by the counting scripts (syscalls.sh, instructions.sh): a free port, and the fixed
# upstream they proxy to. Source it; the caller owns `tmp` and the `pids` array.

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Starts nginx in `tmp` on 127.0.0.1:PORT answering /big with 16 KiB and anything else with
# "ok"; its PID goes to `pids`.
start_upstream() {
  local port=$1
  head -c 16384 /dev/zero | tr '\0' 'x' >"$tmp/big.bin"
  chmod 755 "$tmp"; chmod 644 "$tmp/big.bin"  # nginx workers read it as another user
  cat >"$tmp/upstream.conf" <<CONF
worker_processes 1;
daemon off;
pid $tmp/upstream.pid;
error_log $tmp/upstream.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 10000000;
  server {
    listen 127.0.0.1:$port;
    location = /big { default_type application/octet-stream; alias $tmp/big.bin; }
    location / { default_type text/plain; return 200 "ok"; }
  }
}
CONF
  nginx -p "$tmp" -c "$tmp/upstream.conf" &
  pids+=($!)
}
