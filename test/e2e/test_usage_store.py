"""Usage limits shared by gateway replicas on a real Redis: a standalone server and a
cluster of three masters, both started here on loopback. Two replicas behind one store
must limit a caller as one gateway would; a store that goes away takes the configured
fail policy and is used again once back."""

import concurrent.futures
import hashlib
import json
import signal
import time

import h2.events
import pytest
import requests

import uuid

from harness import CERTS_DIR, free_port, gateway_config, make_ca_and_leaf, wait_for
from redis_peers import RedisServer, needs_redis, start_cluster
from test_http2 import raw_h2, request_headers
from test_tls_listener import listener_pair  # noqa: F401 (fixture)

pytestmark = needs_redis

TOKEN = "usage-store-token"


def limits_config(upstream, extra_route=None):
    routes = {
        # 10 per 10 minutes: a new caller may make 6 at once (burst 5 + 1), then one per minute.
        "rate": {"TargetServer": "up", "PathPattern": "/rate", "UsageControlRules": ["ten"]},
        # 3 in all per caller: per API key, and per IP as for every limiter.
        "quota": {"TargetServer": "up", "PathPattern": "/quota", "UsageControlRules": ["three"],
                  "ClientIDRule": "by-key"},
    }
    if extra_route:
        routes[extra_route] = {"TargetServer": "up", "PathPattern": f"/{extra_route}"}
    return gateway_config(
        servers={"up": upstream.url()},
        routes=routes,
        Rules={"UsageControlRules": {"ten": {"LimitType": "RateLimit", "RequestCount": 10, "WindowTime": "10m"},
                                     "three": {"LimitType": "RateLimit", "RequestCount": 3}},
               "ClientIDRules": {"by-key": {"Modes": ["HeaderXApiKey"]}}},
    )


def start_replicas(gateway_factory, upstream, store_url, count=2, extra=(), env=None, timeout="1s"):
    # The tests play a trusted load balancer, so that each request names its caller IP. The
    # store's deadline is generous: these tests are about decisions, also in slow
    # sanitizer builds, not about latency.
    return [gateway_factory(limits_config(upstream), env=env,
                            extra_args=["--gTrustedProxies", "127.0.0.1", "--sToken", TOKEN,
                                        "--sPrometheusEnabled", "--sPrometheusMetrics", "all",
                                        "--gUsageStore", store_url, "--gUsageStoreTimeout", timeout, *extra])
            for _ in range(count)]


def statuses(replicas, path, n, **headers):
    """`n` requests at once, spread over the replicas in turn."""
    def one(i):
        r = requests.get(replicas[i % len(replicas)].url(path + "/echo"), headers=headers, timeout=10)
        return r.status_code
    with concurrent.futures.ThreadPoolExecutor(max_workers=n) as pool:
        return sorted(pool.map(one, range(n)))


def swap(gw, doc):
    r = requests.post(f"http://127.0.0.1:{gw.support_port}/api/v1/gateway/config/swap", data=json.dumps(doc),
                      headers={"Authorization": f"Bearer {TOKEN}"}, timeout=10)
    assert r.status_code == 200, r.text


def metric(gw, line_start):
    """The value of the first exposition line that starts with `line_start`."""
    text = requests.get(f"http://127.0.0.1:{gw.support_port}/metrics", timeout=10).text
    for line in text.splitlines():
        if line.startswith(line_start):
            return float(line.rsplit(" ", 1)[1])
    return None


def shared_figures(replicas, caller):
    """The figures every shared store must give: the burst and the quota hold over both
    replicas together."""
    got = statuses(replicas, "/rate", 12, **{"X-Forwarded-For": f"203.0.113.{caller}"})
    assert got.count(200) == 6 and got.count(429) == 6, got
    got = statuses(replicas, "/quota", 8, **{"X-Api-Key": f"key-{caller}", "X-Forwarded-For": f"192.0.2.{caller}"})
    assert got.count(200) == 3 and got.count(429) == 5, got


@pytest.fixture(scope="module")
def redis_server(tmp_path_factory):
    server = RedisServer(free_port(), tmp_path_factory.mktemp("redis")).start()
    yield server
    server.stop()


def test_two_replicas_share_one_callers_limits(gateway_factory, upstream, redis_server):
    replicas = start_replicas(gateway_factory, upstream, redis_server.url())
    shared_figures(replicas, caller=1)
    # Other callers are untouched, and every limiter key carries its hash tag.
    assert statuses(replicas, "/rate", 2, **{"X-Forwarded-For": "203.0.113.2"}) == [200, 200]
    keys = redis_server.keys()
    assert keys and all(k.startswith("velquor:{") and k.endswith("}") for k in keys), keys
    # Caller keys are stored as digests: an API key never reaches Redis in the clear.
    assert not any("key-1" in k or "203.0.113" in k for k in keys), keys
    digest = hashlib.sha256(b"203.0.113.1").hexdigest()[:32]
    rate_key = next(k for k in keys if k.endswith(f":{digest}}}") and ":ten:" in k)
    # A rate key expires once its arrival time has passed; a quota key is kept for long.
    assert 0 < int(redis_server.cli("TTL", rate_key)) <= 11 * 60
    quota_key = next(k for k in keys if ":three:" in k)
    assert int(redis_server.cli("TTL", quota_key)) > 80 * 24 * 3600
    # Each replica's limiter metrics show the keys it asked about, as the store answered.
    for gw in replicas:
        assert metric(gw, 'gw_ratelimit_keys{rule="ten"}') >= 1
        assert metric(gw, "gw_usage_store_errors_total") == 0
    # The start line names the store without its password.
    text = replicas[0].stderr_text()
    assert "(password unset)" in text and redis_server.url() in text


def test_a_swap_starts_a_new_quota_and_keeps_rate_limits(gateway_factory, upstream, redis_server):
    replicas = start_replicas(gateway_factory, upstream, redis_server.url())
    key = {"X-Api-Key": "swap-key", "X-Forwarded-For": "192.0.2.50"}
    ip = {"X-Forwarded-For": "203.0.113.50"}
    assert statuses(replicas, "/quota", 4, **key).count(200) == 3
    assert statuses(replicas, "/rate", 7, **ip).count(200) == 6
    for gw in replicas:
        swap(gw, limits_config(upstream, extra_route="added"))
    # Both replicas loaded the same new document: they share the new quota.
    assert statuses(replicas, "/quota", 5, **key).count(200) == 3
    # Rate limits are not tied to one configuration.
    assert statuses(replicas, "/rate", 2, **ip) == [429, 429]


def test_http2_streams_wait_for_the_store_side_by_side(gateway_factory, upstream, redis_server, listener_pair):
    names, ca_file = listener_pair
    [gw] = start_replicas(gateway_factory, upstream, redis_server.url(), count=1,
                          extra=["--gTLSEnabled", "--gTLSCert", names["cert"], "--gTLSKey", names["key"]])
    gw.ca_file = ca_file
    # Twelve streams of one connection at once, one caller: the burst of six holds.
    conn, sock = raw_h2(gw)
    try:
        streams = []
        for _ in range(12):
            sid = conn.get_next_available_stream_id()
            conn.send_headers(sid, request_headers(gw, "/rate/echo") + [("x-forwarded-for", "203.0.113.95")],
                              end_stream=True)
            streams.append(sid)
        sock.sendall(conn.data_to_send())
        status = {}
        deadline = time.monotonic() + 15
        while len(status) < len(streams) and time.monotonic() < deadline:
            data = sock.recv(65536)
            assert data, "connection closed"
            for ev in conn.receive_data(data):
                if isinstance(ev, h2.events.ResponseReceived):
                    status[ev.stream_id] = int(dict(ev.headers)[":status"])
                elif isinstance(ev, h2.events.DataReceived):
                    conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            sock.sendall(conn.data_to_send())
    finally:
        sock.close()
    got = sorted(status.values())
    assert got.count(200) == 6 and got.count(429) == 6, got


def test_password_from_url_or_environment_never_logged(gateway_factory, upstream, redis_server):
    redis_server.cli("CONFIG", "SET", "requirepass", "pw-Right-81")
    try:
        [wrong] = start_replicas(gateway_factory, upstream, f"redis://:pw-Wrong-17@127.0.0.1:{redis_server.port}",
                                 count=1, extra=["--gUsageStoreFailOpen", "false"])
        assert statuses([wrong], "/rate", 2, **{"X-Forwarded-For": "203.0.113.70"}) == [503, 503]
        [good] = start_replicas(gateway_factory, upstream, redis_server.url(), count=1,
                                env={"GATEWAY_USAGE_STORE_PASSWORD": "pw-Right-81"},
                                extra=["--gUsageStoreFailOpen", "false"])
        assert statuses([good], "/rate", 2, **{"X-Forwarded-For": "203.0.113.71"}) == [200, 200]
        for gw in (wrong, good):
            text = gw.stderr_text()
            assert "(password set)" in text and "pw-Wrong-17" not in text and "pw-Right-81" not in text
    finally:
        redis_server.cli("-a", "pw-Right-81", "--no-auth-warning", "CONFIG", "SET", "requirepass", "")


def test_store_gone_takes_the_fail_policy_and_recovers(gateway_factory, upstream, tmp_path):
    server = RedisServer(free_port(), tmp_path / "redis").start()
    try:
        [open_gw] = start_replicas(gateway_factory, upstream, server.url(), count=1)
        [closed_gw] = start_replicas(gateway_factory, upstream, server.url(), count=1,
                                     extra=["--gUsageStoreFailOpen", "false"])
        ip = {"X-Forwarded-For": "203.0.113.60"}
        assert statuses([open_gw, closed_gw], "/rate", 8, **ip).count(200) == 6

        # Under load, the store is killed.
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            load = [pool.submit(statuses, [open_gw], "/quota", 4,
                                **{"X-Api-Key": f"load-{i}", "X-Forwarded-For": f"192.0.2.{100 + i}"})
                    for i in range(10)]
            server.stop()
            for f in load:
                assert all(code in (200, 429) for code in f.result())
        # Fail-open: everything passes, even the exhausted caller; fail-closed: 503.
        assert statuses([open_gw], "/rate", 4, **ip) == [200] * 4
        assert statuses([closed_gw], "/rate", 4, **ip) == [503] * 4
        assert statuses([closed_gw], "/quota", 2, **{"X-Api-Key": "other", "X-Forwarded-For": "192.0.2.61"}) == [503] * 2
        for gw in (open_gw, closed_gw):
            warns = [r for r in gw.log_records() if r.get("component") == "UsageStore" and r.get("level") == "warn"]
            # One warn line per 10 s at most, however many requests failed.
            assert 1 <= len(warns) <= 2, warns
            assert metric(gw, "gw_usage_store_errors_total") >= 4
            assert gw.alive()

        # Back (empty: the old state is gone): limits apply again within the back-off.
        server.start()
        # Every worker of each replica reconnects on its own: wait until none refuses.
        deadline = time.time() + 10
        probe = 0
        while time.time() < deadline:
            probe += 1
            # Six: a new caller's burst.
            if statuses([open_gw, closed_gw], "/rate", 6, **{"X-Forwarded-For": f"198.18.0.{probe}"}) == [200] * 6:
                break
            time.sleep(0.2)
        got = statuses([open_gw, closed_gw], "/quota", 6, **{"X-Api-Key": "after", "X-Forwarded-For": "192.0.2.62"})
        assert got.count(200) == 3 and got.count(429) == 3, got
    finally:
        server.stop()


def test_a_store_slower_than_the_deadline_takes_the_policy(gateway_factory, upstream, tmp_path):
    server = RedisServer(free_port(), tmp_path / "redis").start()
    try:
        [gw] = start_replicas(gateway_factory, upstream, server.url(), count=1, timeout="200ms",
                              extra=["--gUsageStoreFailOpen", "false"])
        assert statuses([gw], "/rate", 2, **{"X-Forwarded-For": "203.0.113.80"}) == [200, 200]
        server.proc.send_signal(signal.SIGSTOP)  # connected, but silent
        try:
            started = time.monotonic()
            assert statuses([gw], "/rate", 4, **{"X-Forwarded-For": "203.0.113.81"}) == [503] * 4
            assert time.monotonic() - started < 3
        finally:
            server.proc.send_signal(signal.SIGCONT)
        deadline = time.time() + 15
        probe = 0
        while time.time() < deadline:
            probe += 1
            if statuses([gw], "/rate", 4, **{"X-Forwarded-For": f"198.18.1.{probe}"}) == [200] * 4:
                break
            time.sleep(0.2)
        else:
            pytest.fail("the store was not used again")
        assert gw.alive()
    finally:
        server.stop()


def test_tls_store_is_verified_against_the_given_ca(gateway_factory, upstream, tmp_path):
    ca_pem, leaf_pem, key_pem = make_ca_and_leaf()
    (tmp_path / "leaf.pem").write_bytes(leaf_pem)
    (tmp_path / "key.pem").write_bytes(key_pem)
    server = RedisServer(free_port(), tmp_path / "redis", tls=(tmp_path / "leaf.pem", tmp_path / "key.pem")).start()
    ca_file = f"e2e-redis-ca-{uuid.uuid4().hex[:8]}.pem"
    CERTS_DIR.mkdir(parents=True, exist_ok=True)
    (CERTS_DIR / ca_file).write_bytes(ca_pem)
    try:
        url = f"rediss://127.0.0.1:{server.port}"
        replicas = start_replicas(gateway_factory, upstream, url, extra=["--gUsageStoreCAFile", ca_file])
        shared_figures(replicas, caller=9)
        # Against the system roots the server's certificate does not verify: no decision.
        [unverified] = start_replicas(gateway_factory, upstream, url, count=1, extra=["--gUsageStoreFailOpen", "false"])
        assert statuses([unverified], "/rate", 2, **{"X-Forwarded-For": "203.0.113.90"}) == [503, 503]
    finally:
        (CERTS_DIR / ca_file).unlink(missing_ok=True)
        server.stop()


def test_cluster_gives_the_same_figures_with_keys_spread(gateway_factory, upstream, tmp_path):
    nodes = start_cluster(tmp_path)
    try:
        seeds = ",".join(f"127.0.0.1:{n.port}" for n in nodes[:2])
        replicas = start_replicas(gateway_factory, upstream, f"redis+cluster://{seeds}")
        shared_figures(replicas, caller=7)
        for caller in range(20, 50):
            assert statuses(replicas, "/rate", 1, **{"X-Forwarded-For": f"198.51.100.{caller}"}) == [200]
        per_node = [len(n.keys()) for n in nodes]
        assert sum(per_node) >= 32 and all(count > 0 for count in per_node), per_node
    finally:
        for n in nodes:
            n.stop()


# -- the store at start-up and gw_usage_store_up ------------------------------------------


def store_records(gw, level):
    return [r for r in gw.log_records() if r.get("component") == "UsageStore" and r.get("level") == level]


@pytest.mark.parametrize("case", ["reachable", "dead port", "wrong password", "no password", "TLS to a plain server"])
def test_the_store_is_checked_at_start_up(gateway_factory, upstream, tmp_path, case):
    server = RedisServer(free_port(), tmp_path / "redis").start()
    try:
        password = "pw-Start-29"
        url, message, detail = {
            "reachable": (server.url(), "usage store reachable", None),
            "dead port": (f"redis://127.0.0.1:{free_port()}", "usage store unreachable", "connect"),
            "wrong password": (f"redis://:pw-Wrong-53@127.0.0.1:{server.port}", "usage store refused authentication",
                               "AUTH refused"),
            "no password": (server.url(), "usage store refused authentication", "NOAUTH"),
            "TLS to a plain server": (f"rediss://127.0.0.1:{server.port}", "usage store TLS failed", "TLS handshake"),
        }[case]
        if case in ("wrong password", "no password"):
            server.cli("CONFIG", "SET", "requirepass", password)
        [gw] = start_replicas(gateway_factory, upstream, url, count=1)
        if detail is None:
            [line] = [r for r in store_records(gw, "info") if r.get("message") == message]
            assert not store_records(gw, "error")
            assert metric(gw, "gw_usage_store_up") == 1
        else:
            [line] = store_records(gw, "error")
            assert line["message"] == message and detail in line["error"], line
            assert line["policy"] == "allow" and url.split("@")[-1].split("//")[-1] in line["store"]
            assert metric(gw, "gw_usage_store_up") == 0
        # Either way the gateway serves, here fail-open.
        assert statuses([gw], "/rate", 2, **{"X-Forwarded-For": "203.0.113.120"}) == [200, 200]
        assert "pw-Wrong-53" not in gw.stderr_text() and password not in gw.stderr_text()
    finally:
        server.stop()


def test_the_up_gauge_follows_an_outage_and_the_recovery(gateway_factory, upstream, tmp_path):
    server = RedisServer(free_port(), tmp_path / "redis").start()
    try:
        [gw] = start_replicas(gateway_factory, upstream, server.url(), count=1)
        assert metric(gw, "gw_usage_store_up") == 1
        # No request in between: the idle connections see the server go and come back.
        server.stop()
        assert wait_for(lambda: metric(gw, "gw_usage_store_up") == 0, timeout=10)
        assert {r["message"] for r in store_records(gw, "warn")} == {"usage store unreachable"}
        server.start()
        assert wait_for(lambda: metric(gw, "gw_usage_store_up") == 1, timeout=10)
        assert any(r.get("message") == "usage store reachable again" for r in store_records(gw, "info"))
        assert statuses([gw], "/rate", 7, **{"X-Forwarded-For": "203.0.113.121"}).count(200) == 6
        # The family is selected on its own like any other; without a shared store it is absent.
        only = gateway_factory(limits_config(upstream), extra_args=[
            "--sPrometheusEnabled", "--sPrometheusMetrics", "gw_usage_store_up", "--gUsageStore", server.url()])
        assert metric(only, "gw_usage_store_up") == 1 and metric(only, "gw_usage_store_errors_total") is None
        [memory] = start_replicas(gateway_factory, upstream, "memory", count=1)
        assert metric(memory, "gw_usage_store_up") is None
    finally:
        server.stop()
