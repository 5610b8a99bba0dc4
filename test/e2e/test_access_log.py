"""The access log on standard output: one line per live request, none for testing traffic,
policies, a full drain at SIGTERM, and a sink that cannot keep up never slowing requests."""

import json
import signal
import subprocess
import time

import requests

from harness import BIN, ConfigFile, free_port, free_ports, gateway_config, wait_for_port

TOKEN = "access-log-test-token"


def config_for(upstream):
    return gateway_config(
        servers={"up": upstream.url()},
        routes={"r": {"TargetServer": "up", "PathPattern": "/r"},
                "errors-only": {"TargetServer": "up", "PathPattern": "/errors-only", "AccessLogRule": "errors"}},
        Rules={"AccessLogRules": {"errors": {"MinStatus": 500}}},
    )


def wait_for_lines(gw, count, timeout=10):
    deadline = time.monotonic() + timeout
    while True:
        records = gw.access_records()
        if len(records) >= count or time.monotonic() > deadline:
            return records
        time.sleep(0.05)


def test_one_line_per_live_request_and_none_for_testing_traffic(gateway_factory, upstream):
    gw = gateway_factory(config_for(upstream), extra_args=["--sToken", TOKEN], access_log=True)
    ids = []
    for target, status in (("/r/echo", 200), ("/nope", 404), ("/r/%2e%2e/x", 400), ("/r/status?code=503", 503)):
        resp = requests.get(gw.url(target), timeout=10, headers={"X-Request-Id": "client-id-1"})
        assert resp.status_code == status
        ids.append(resp.headers["X-Velquor-Request-Id"])
    # Testing traffic is never logged.
    auth = {"Authorization": f"Bearer {TOKEN}"}
    support = f"http://127.0.0.1:{gw.support_port}"
    assert requests.post(f"{support}/api/v1/gateway/testing/config", json=config_for(upstream), headers=auth,
                         timeout=10).status_code == 200
    testing = requests.get(f"{support}/api/v1/gateway/testing/proxy/r/echo", headers=auth, timeout=10)
    assert testing.status_code == 200

    # A live request after the testing one: once its line is there, every earlier line is too.
    sentinel = requests.get(gw.url("/r/echo"), timeout=10).headers["X-Velquor-Request-Id"]
    records = wait_for_lines(gw, len(ids) + 1)
    assert records[-1]["velquor_request_id"] == sentinel
    records = records[:-1]
    assert [r["velquor_request_id"] for r in records] == ids
    assert testing.headers["X-Velquor-Request-Id"] not in {r["velquor_request_id"] for r in records}
    first = records[0]
    assert (first["request_path"], first["request_method"], first["response_status"]) == ("/r/echo", "GET", 200)
    assert first["request_id"] == "client-id-1" and first["stream"] == "access"
    assert [r["response_status"] for r in records] == [200, 404, 400, 503]


def test_route_policy_keeps_only_server_errors(gateway_factory, upstream):
    gw = gateway_factory(config_for(upstream), access_log=True)
    kept = requests.get(gw.url("/errors-only/status?code=502"), timeout=10).headers["X-Velquor-Request-Id"]
    requests.get(gw.url("/errors-only/status?code=200"), timeout=10)
    marker = requests.get(gw.url("/r/echo"), timeout=10).headers["X-Velquor-Request-Id"]
    records = wait_for_lines(gw, 2)
    assert [r["velquor_request_id"] for r in records] == [kept, marker]


def test_sigterm_drains_every_queued_event(gateway_factory, upstream):
    gw = gateway_factory(config_for(upstream), access_log=True)
    session = requests.Session()
    ids = [session.get(gw.url("/r/echo"), timeout=10).headers["X-Velquor-Request-Id"] for _ in range(300)]
    assert gw.stop() == 0
    assert [r["velquor_request_id"] for r in gw.access_records()] == ids
    stats = [r for r in gw.log_records() if r.get("message") == "access log sink stats"]
    assert stats and stats[-1]["events_written"] == 300 and stats[-1]["events_in"] == 300


def test_a_stuck_sink_never_slows_requests(upstream):
    """Standard output into a pipe nobody reads: requests keep their pace, drops are counted."""
    port, support_port = free_ports(2)
    with ConfigFile(config_for(upstream)) as name:
        proc = subprocess.Popen([str(BIN), "gateway", "--gConfigPath", name, "--gHost", "127.0.0.1", "--gPort",
                                 str(port), "--sPort", str(support_port), "--gShutdownTimeout", "2s"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            wait_for_port(port, proc)
            session = requests.Session()
            started = time.monotonic()
            for _ in range(3000):
                assert session.get(f"http://127.0.0.1:{port}/r/echo", timeout=10).status_code == 200
            elapsed = time.monotonic() - started
            proc.send_signal(signal.SIGTERM)
            # The pipe stays unread until the gateway has exited.
            deadline = time.monotonic() + 30
            while proc.poll() is None and time.monotonic() < deadline:
                time.sleep(0.1)
            assert proc.poll() == 0
            err = proc.stderr.read().decode()
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    # 3000 requests over loopback take well under a minute unless something blocks them.
    assert elapsed < 60, elapsed
    records = [json.loads(line) for line in err.splitlines() if line.startswith("{")]
    stats = [r for r in records if r.get("message") == "access log sink stats"]
    assert stats, err[-2000:]
    final = stats[-1]
    dropped = sum(final["events_dropped"].values())
    assert final["events_in"] == 3000
    assert dropped > 0 and final["events_written"] + dropped <= 3000
