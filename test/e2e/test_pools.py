"""Endpoint pools: weighted balancing, hashing, active health checks, passive ejection,
balancing over all endpoints when none is usable, DNS discovery, and swaps that keep what
the gateway knows of each endpoint."""

import collections
import json
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest
import requests

from harness import HERE, free_port, gateway_config, metric, stop_process
from rawupstream import RawUpstream, answer_each, answer_with_close, reset

TOKEN = "pool-token"
HOSTS = Path("/etc/hosts")
METRICS = ["--sPrometheusEnabled", "--sPrometheusMetrics", "all"]


class Endpoint:
    """One pool_upstream.py process on host:port."""

    def __init__(self, host, port, name):
        self.host, self.port, self.name = host, port, name
        self.proc = None
        self.start()

    @property
    def address(self):
        return f"{self.host}:{self.port}"

    def start(self):
        self.proc = subprocess.Popen(
            [sys.executable, str(HERE / "pool_upstream.py"), "--host", self.host, "--port", str(self.port),
             "--name", self.name], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        assert self.proc.stdout.readline().strip() == b"ready"

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    def set_sick(self, sick):
        requests.post(f"http://{self.address}/admin/{'sick' if sick else 'well'}", timeout=5).raise_for_status()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            stop_process(self.proc, timeout=5)


@pytest.fixture
def endpoints():
    """Starts endpoints named a, b, c... on 127.0.0.2, .3, .4... and one shared port."""
    port = free_port()
    started = []

    def make(count):
        for i in range(count):
            started.append(Endpoint(f"127.0.0.{2 + len(started)}", port, chr(ord("a") + len(started))))
        return started

    make.port = port
    yield make
    for e in started:
        e.stop()


def pool_config(server, **extra):
    """The document as JSON text, which YAML reads too (lists of records included)."""
    return json.dumps(gateway_config(servers={"pool": server},
                                     routes={"p": {"TargetServer": "pool", "PathPattern": "/p"}}, **extra))


def names(gw, count, session=None, headers=None):
    """The endpoint names that served `count` requests, and the statuses of those that failed."""
    session = session or requests.Session()
    served, failed = collections.Counter(), collections.Counter()
    for _ in range(count):
        r = session.get(gw.url("/p/x"), headers=headers, timeout=10)
        if r.status_code == 200:
            served[r.json()["name"]] += 1
        else:
            failed[r.status_code] += 1
    return served, failed


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError(f"{what} within {timeout}s")


@pytest.mark.parametrize("policy", ["LeastRequest", "RoundRobin"])
def test_weights_are_honoured_and_the_access_log_names_the_endpoint(gateway_factory, endpoints, policy):
    a, b, c = endpoints(3)
    gw = gateway_factory(pool_config({
        "URL": "http://pool.internal",
        "LoadBalancing": policy,
        "Endpoints": [{"Address": a.address, "Weight": 1}, {"Address": b.address, "Weight": 2},
                      {"Address": c.address, "Weight": 3}],
    }), access_log=True)
    served, failed = names(gw, 3000)
    assert not failed
    # Within 5 % of all requests of each endpoint's weighted share.
    for name, share in (("a", 500), ("b", 1000), ("c", 1500)):
        assert abs(served[name] - share) <= 150, served
    wait_until(lambda: len(gw.access_records()) >= 3000, 10, "every request logged")
    logged = collections.Counter(r["upstream_endpoint"] for r in gw.access_records())
    assert logged == {a.address: served["a"], b.address: served["b"], c.address: served["c"]}


def test_hashed_callers_stay_unless_their_endpoint_goes(gateway_factory, endpoints):
    a, b, c = endpoints(3)
    gw = gateway_factory(pool_config({
        "URL": "http://pool.internal",
        "LoadBalancing": "Hash", "HashOn": "Header:X-Tenant",
        "Endpoints": [{"Address": e.address} for e in (a, b, c)],
        "HealthCheck": {"Path": "/healthz", "Interval": "200ms", "UnhealthyThreshold": 1},
    }))
    session = requests.Session()

    def placement():
        out = {}
        for tenant in range(90):
            r = session.get(gw.url("/p/x"), headers={"X-Tenant": f"t{tenant}"}, timeout=10)
            assert r.status_code == 200
            out[tenant] = r.json()["name"]
        return out

    time.sleep(0.6)  # every endpoint's first probe has passed: none is waiting to take traffic
    before = placement()
    assert placement() == before
    assert set(before.values()) == {"a", "b", "c"}
    b.kill()
    time.sleep(1.0)  # well past one failed probe at 200 ms
    after = placement()
    for tenant, was in before.items():
        if was != "b":
            assert after[tenant] == was, tenant
        else:
            assert after[tenant] in ("a", "c")


def test_active_checks_take_a_dead_endpoint_out_and_bring_it_back(gateway_factory, endpoints):
    a, b, c = endpoints(3)
    gw = gateway_factory(pool_config({
        "URL": "http://pool.internal",
        "Endpoints": [{"Address": e.address} for e in (a, b, c)],
        "HealthCheck": {"Path": "/healthz", "Interval": "300ms", "Timeout": "200ms",
                        "UnhealthyThreshold": 2, "HealthyThreshold": 2},
    }))
    wait_until(lambda: len(names(gw, 30)[0]) == 3, 5, "all three endpoints serving")
    b.kill()
    time.sleep(2 * 0.3 + 0.9)  # UnhealthyThreshold x Interval, and then some
    served, failed = names(gw, 150)
    assert not failed and "b" not in served, (served, failed)
    b.start()
    wait_until(lambda: "b" in names(gw, 30)[0], 5, "b back after its checks pass")


def test_passive_ejection_after_consecutive_failures(gateway_factory, endpoints):
    a, b, c = endpoints(3)
    gw = gateway_factory(pool_config({
        "URL": "http://pool.internal",
        "Endpoints": [{"Address": e.address} for e in (a, b, c)],
        "Outlier": {"ConsecutiveFailures": 3, "Ejection": "1s"},
    }), extra_args=METRICS)
    b.kill()
    served, failed = names(gw, 200)
    # b fails three requests in a row, then is ejected (it had no success in between).
    assert sum(failed.values()) == 3 and set(failed) == {502}, failed
    assert "b" not in served
    b.start()
    wait_until(lambda: "b" in names(gw, 30)[0], 5, "b back once its ejection is over")
    ejections = [r for r in gw.log_records() if r.get("message") == "endpoint ejected after consecutive failures"]
    assert [r["endpoint"] for r in ejections] == [b.address]
    assert metric(gw, "gw_upstream_endpoint_ejections_total", upstream="pool", endpoint=b.address) == 1
    assert metric(gw, "gw_upstream_endpoint_requests_total", endpoint=b.address, outcome="connect_failure") == 3
    assert metric(gw, "gw_upstream_endpoints", upstream="pool", state="total") == 3


def test_nothing_usable_balances_over_all_and_warns(gateway_factory, endpoints):
    a, b = endpoints(2)
    gw = gateway_factory(pool_config({
        "URL": "http://pool.internal",
        "Endpoints": [{"Address": e.address} for e in (a, b)],
        "HealthCheck": {"Path": "/healthz", "Interval": "200ms", "UnhealthyThreshold": 1},
    }), extra_args=METRICS)
    a.set_sick(True)
    b.set_sick(True)
    time.sleep(0.8)
    served, failed = names(gw, 100)
    assert not failed
    assert served["a"] > 10 and served["b"] > 10, served
    warnings = [r for r in gw.log_records() if r.get("message") == "no endpoint is usable, balancing over all of them"]
    assert len(warnings) == 1 and warnings[0]["server"] == "pool"
    assert metric(gw, "gw_upstream_balanced_over_all_total", upstream="pool") >= 100
    assert metric(gw, "gw_upstream_endpoints", upstream="pool", state="usable") == 0
    assert metric(gw, "gw_upstream_endpoint_healthy", endpoint=a.address) == 0


def test_a_swap_keeps_what_is_known_of_the_endpoints(gateway_factory, endpoints):
    a, b = endpoints(2)
    server = {
        "URL": "http://pool.internal",
        "Endpoints": [{"Address": e.address} for e in (a, b)],
        "HealthCheck": {"Path": "/healthz", "Interval": "200ms", "UnhealthyThreshold": 1},
    }
    gw = gateway_factory(pool_config(server), extra_args=["--sToken", TOKEN])
    b.set_sick(True)
    wait_until(lambda: names(gw, 20)[0].keys() == {"a"}, 5, "b out after its failed check")
    swapped = gateway_config(servers={"pool": server}, routes={"p": {"TargetServer": "pool", "PathPattern": "/p"},
                                                               "q": {"TargetServer": "pool", "PathPattern": "/q"}})
    r = requests.post(f"http://127.0.0.1:{gw.support_port}/api/v1/gateway/config/swap", data=json.dumps(swapped),
                      headers={"Authorization": f"Bearer {TOKEN}"}, timeout=10)
    assert (r.status_code, r.text) == (200, "")
    # Fresh state would know nothing of b and send it traffic until its first probe.
    served, failed = names(gw, 50)
    assert served.keys() == {"a"} and not failed


@pytest.fixture
def hosts_file():
    """Lets a test put names in /etc/hosts; the original content comes back afterwards."""
    original = HOSTS.read_text()

    def write(lines):
        HOSTS.write_text(original.rstrip("\n") + "\n" + "".join(f"{line}\n" for line in lines))

    yield write
    HOSTS.write_text(original)


def test_dns_discovery_moves_traffic_without_failing_a_request(gateway_factory, endpoints, hosts_file):
    name = "velquor-e2e-pool.test"
    a, b, c = endpoints(3)
    hosts_file([f"{a.host} {name}", f"{b.host} {name}"])
    gw = gateway_factory(pool_config({"URL": f"http://{name}:{endpoints.port}", "Discovery": {"Refresh": "200ms"}}))
    wait_until(lambda: names(gw, 30)[0].keys() == {"a", "b"}, 5, "both addresses of the name in use")

    results = []
    stop = threading.Event()

    def load():
        session = requests.Session()
        while not stop.is_set():
            r = session.get(gw.url("/p/x"), timeout=10)
            results.append((time.monotonic(), r.status_code, r.json()["name"] if r.status_code == 200 else None))

    worker = threading.Thread(target=load)
    worker.start()
    try:
        time.sleep(0.5)
        changed = time.monotonic()
        hosts_file([f"{b.host} {name}", f"{c.host} {name}"])
        time.sleep(1.5)
    finally:
        stop.set()
        worker.join()
    assert all(status == 200 for _, status, _ in results), collections.Counter(s for _, s, _ in results)
    late = collections.Counter(n for t, _, n in results if t > changed + 1.0)
    assert late.keys() == {"b", "c"}, late


def silence(conn, received):
    time.sleep(5)


OK = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
# name: (how the endpoint answers its probes, healthy, whether one connection carries them all)
PROBE_ANSWERS = {
    "length": (answer_each(OK), True, True),
    "chunked": (answer_each(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"), True, True),
    "split-head": (answer_each(OK, pause=0.03), True, True),
    "503": (answer_each(b"HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n"), False, True),
    "connection-close": (answer_with_close(b"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"), True, False),
    "body-to-close": (answer_with_close(b"HTTP/1.1 200 OK\r\n\r\nall of it"), True, False),
    "long-body": (answer_each(b"HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n" + b"x" * 70000), True, False),
    "two-answers": (answer_each(OK + OK), True, False),
    "garbage": (answer_each(b"nonsense\r\n\r\n"), False, False),
    "silence": (silence, False, False),
    "reset": (reset, False, False),
}


def test_probe_answers_decide_health_and_whether_the_connection_is_kept(gateway_factory):
    """Every way an endpoint may answer its probes: the status decides the health, and only a
    cleanly framed answer on a connection the endpoint keeps carries the next probe."""
    ups = {name: RawUpstream() for name in PROBE_ANSWERS}
    try:
        for name, (script, _, _) in PROBE_ANSWERS.items():
            ups[name].reset_records(script)
        check = {"Path": "/healthz", "Interval": "200ms", "Timeout": "150ms",
                 "UnhealthyThreshold": 1, "HealthyThreshold": 1}
        servers = {name: {"URL": "http://probe.internal", "Endpoints": [{"Address": f"127.0.0.1:{up.port}"}],
                          "HealthCheck": check} for name, up in ups.items()}
        gw = gateway_factory(json.dumps(gateway_config(
            servers=servers, routes={"p": {"TargetServer": "length", "PathPattern": "/p"}})), extra_args=METRICS)
        time.sleep(1.5)  # several probes of each endpoint
        for name, (_, healthy, kept) in PROBE_ANSWERS.items():
            up = ups[name]
            value = metric(gw, "gw_upstream_endpoint_healthy", upstream=name, endpoint=f"127.0.0.1:{up.port}")
            assert value == (1 if healthy else 0), name
            probes = up.received().count(b"GET /healthz HTTP/1.1")
            connections = len(up.connections)
            assert probes >= 3, name
            if kept:
                assert connections == 1, (name, connections)
            else:
                assert connections >= probes - 1, (name, connections, probes)
    finally:
        for up in ups.values():
            up.close()
