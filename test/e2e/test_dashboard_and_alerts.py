"""The Grafana dashboard and the Prometheus alerting rules in deploy/: the rules pass
promtool's checks and unit tests, and every query of the dashboard returns data from a
real Prometheus that scraped a gateway under a little traffic (routes answered, refused,
unmatched and failed; an endpoint pool with a dead endpoint; a Redis usage store)."""

import json
import re
import shutil
import signal
import subprocess
import time

import pytest
import requests

from harness import REPO, free_port, gateway_config, metric, stop_process, wait_for
from redis_peers import RedisServer, needs_redis

DASHBOARD = REPO / "deploy" / "grafana" / "velquor.json"
RULES_DIR = REPO / "deploy" / "prometheus"
SECRET = "dashboard-shared-secret-0123456789"

needs_prometheus = pytest.mark.skipif(not shutil.which("prometheus") or not shutil.which("promtool"),
                                      reason="prometheus (with promtool) is installed by scripts/bootstrap.sh")

# What the dashboard's template variables stand for in the queries: every value.
VARIABLES = {"$__rate_interval": "30s", "$job": ".*", "$instance": ".*", "$route": ".*", "$upstream": ".*"}


def substitute(expr):
    for name, value in sorted(VARIABLES.items(), key=lambda kv: -len(kv[0])):
        expr = expr.replace(name, value)
    assert "$" not in expr, f"unknown variable in {expr}"
    return expr


def dashboard():
    return json.loads(DASHBOARD.read_text())


def panels(doc):
    """Every panel but the rows, nested ones included."""
    for p in doc["panels"]:
        if p["type"] == "row":
            yield from p.get("panels", [])
        else:
            yield p


def queries(doc):
    """(what, PromQL) for every panel target, every variable and every annotation."""
    for p in panels(doc):
        for t in p["targets"]:
            yield f'panel "{p["title"]}" {t["refId"]}', t["expr"]
    for v in doc["templating"]["list"]:
        if v["type"] != "query":
            continue
        # label_values(selector, label): the label's values are those of the selector's series.
        m = re.fullmatch(r"label_values\((.*),\s*(\w+)\)", v["definition"])
        assert m, v["definition"]
        yield f'variable "{v["name"]}"', f"count by ({m[2]}) ({m[1]})"
    for a in doc["annotations"]["list"]:
        if "expr" in a:
            yield f'annotation "{a["name"]}"', a["expr"]


@needs_prometheus
def test_alert_rules_pass_promtool():
    checked = subprocess.run(["promtool", "check", "rules", "alerts.yml"], cwd=RULES_DIR, capture_output=True,
                             text=True, timeout=60)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    tested = subprocess.run(["promtool", "test", "rules", "alerts_test.yml"], cwd=RULES_DIR, capture_output=True,
                            text=True, timeout=60)
    assert tested.returncode == 0 and "SUCCESS" in tested.stdout, tested.stdout + tested.stderr


def test_the_dashboard_imports_anywhere():
    doc = dashboard()
    assert doc["uid"] and doc["schemaVersion"] >= 39 and doc["id"] is None
    names = [v["name"] for v in doc["templating"]["list"]]
    assert names[0] == "datasource" and doc["templating"]["list"][0]["query"] == "prometheus"
    # Nothing names a datasource of the machine it was made on.
    ref = {"type": "prometheus", "uid": "${datasource}"}
    ids = []
    cells = set()
    for p in doc["panels"]:
        ids.append(p["id"])
        g = p["gridPos"]
        assert g["x"] + g["w"] <= 24, p["title"]
        for x in range(g["x"], g["x"] + g["w"]):
            for y in range(g["y"], g["y"] + g["h"]):
                assert (x, y) not in cells, f'panel "{p["title"]}" overlaps another'
                cells.add((x, y))
        if p["type"] == "row":
            continue
        assert p["datasource"] == ref and p["targets"], p["title"]
        assert all(t["datasource"] == ref for t in p["targets"]), p["title"]
    for v in doc["templating"]["list"][1:]:
        assert v["datasource"] == ref, v["name"]
    assert len(ids) == len(set(ids))


def traffic_config(upstream, dead_port):
    return gateway_config(
        servers={"up": upstream.url("/"), "dead": f"http://127.0.0.1:{dead_port}",
                 # One live endpoint and one dead: the checks find it, retries and limits have series.
                 "pool": {"URL": upstream.url("/"), "MaxRequests": 100,
                          "Endpoints": [{"Address": f"127.0.0.1:{upstream.port}"},
                                        {"Address": f"127.0.0.1:{dead_port}"}],
                          "HealthCheck": {"Path": "/echo", "Interval": "1s", "Timeout": "500ms",
                                          "HealthyThreshold": 1, "UnhealthyThreshold": 1}}},
        routes={"api": {"TargetServer": "pool", "PathPattern": "/api", "Retries": {"Attempts": 1}},
                "authed": {"TargetServer": "up", "PathPattern": "/authed", "AuthMethod": "hs"},
                "limited": {"TargetServer": "up", "PathPattern": "/limited", "UsageControlRules": ["one"]},
                "gone": {"TargetServer": "dead", "PathPattern": "/gone"}},
        AuthMethods={"hs": {"Mode": "Bearer", "SigningMethod": "HS256", "KeyRef": "env:VELQUOR_DASHBOARD_SECRET",
                            "RefuseOnMissing": True, "RefuseOnExpired": True}},
        Rules={"UsageControlRules": {"one": {"LimitType": "RateLimit", "RequestCount": 1}}})


def send_traffic(gw):
    for path, status in (("/api/echo", 200), ("/api/echo", 200), ("/authed/echo", 401), ("/nope", 404),
                         ("/limited/echo", None), ("/limited/echo", 429), ("/gone/x", 502)):
        got = requests.get(gw.url(path), timeout=10).status_code
        assert status is None or got == status, (path, got)


class Prometheus:
    """A prometheus server on loopback scraping `target` every second, with the rules loaded."""

    def __init__(self, tmp_path, target):
        self.port = free_port()
        self.api = f"http://127.0.0.1:{self.port}/api/v1"
        config = tmp_path / "prometheus.yml"
        config.write_text(f"""
global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1s
rule_files:
  - {RULES_DIR / "alerts.yml"}
scrape_configs:
  - job_name: velquor
    static_configs:
      - targets: ["{target}"]
""")
        self.log_path = tmp_path / "prometheus.log"
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(["prometheus", f"--config.file={config}", f"--storage.tsdb.path={tmp_path / 'data'}",
                                      f"--web.listen-address=127.0.0.1:{self.port}"],
                                     stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)

    def query(self, expr):
        return requests.get(f"{self.api}/query", params={"query": expr}, timeout=5).json()

    def result(self, expr):
        try:
            return self.query(expr)["data"]["result"]
        except (requests.RequestException, ValueError, KeyError):
            return []

    def stop(self):
        stop_process(self.proc)
        self.log.close()


@pytest.fixture
def redis_server(tmp_path):
    server = RedisServer(free_port(), tmp_path / "redis").start()
    yield server
    server.stop()


@needs_prometheus
@needs_redis
def test_every_dashboard_query_has_data_from_a_real_prometheus(gateway_factory, upstream, redis_server, tmp_path):
    dead_port = free_port()
    gw = gateway_factory(json.dumps(traffic_config(upstream, dead_port)), access_log=True,
                         env={"VELQUOR_DASHBOARD_SECRET": SECRET},
                         extra_args=["--sPrometheusEnabled", "--sPrometheusMetrics", "all",
                                     "--gUsageStore", redis_server.url()])
    prometheus = Prometheus(tmp_path, f"127.0.0.1:{gw.support_port}")
    try:
        # The pool's checks done first (the live endpoint passed, the dead one failed): then
        # /api answers 200.
        assert wait_for(lambda: metric(gw, "gw_upstream_endpoint_healthy", upstream="pool",
                                       endpoint=f"127.0.0.1:{dead_port}") == 0 and
                        metric(gw, "gw_upstream_endpoints", upstream="pool", state="usable") == 1, timeout=10)
        # A request's series appear with it: a first round, scraped, so that the second one
        # shows in every rate.
        send_traffic(gw)
        assert wait_for(lambda: prometheus.result('gw_requests_total{code="429"}'), timeout=30), \
            prometheus.log_path.read_text()[-2000:]
        gw.proc.send_signal(signal.SIGHUP)  # a reload, for the reload panels and the annotation
        send_traffic(gw)
        assert wait_for(lambda: prometheus.result("changes(gw_config_last_reload_timestamp_seconds[1m]) > 0") and
                        prometheus.result('increase(gw_requests_total{code="502"}[30s]) > 0'), timeout=20)

        empty, failed = [], []
        for what, expr in queries(dashboard()):
            answer = prometheus.query(substitute(expr))
            if answer.get("status") != "success":
                failed.append(f"{what}: {answer.get('error')}")
            elif not answer["data"]["result"]:
                empty.append(f"{what}: {expr}")
        assert not failed, "\n".join(failed)
        assert not empty, "no data for:\n" + "\n".join(empty)

        # The alerting rules ran on the same series without an error; the dead upstream's
        # alert is on its way.
        assert wait_for(lambda: prometheus.result("ALERTS{alertname=\"VelquorUpstreamFailing\",upstream=\"dead\"}"),
                        timeout=10)
        groups = requests.get(f"{prometheus.api}/rules", timeout=5).json()["data"]["groups"]
        rules = [r for g in groups for r in g["rules"]]
        written = len(re.findall(r"^\s*- alert:", (RULES_DIR / "alerts.yml").read_text(), re.M))
        assert len(rules) == written and all(r["health"] == "ok" for r in rules), \
            [(r["name"], r.get("lastError")) for r in rules if r["health"] != "ok"]
        firing_or_pending = {(a["labels"]["alertname"], a["labels"].get("upstream"))
                             for a in requests.get(f"{prometheus.api}/alerts", timeout=5).json()["data"]["alerts"]}
        assert ("VelquorUpstreamFailing", "dead") in firing_or_pending
        assert not {name for name, _ in firing_or_pending} & {"VelquorUsageStoreDown", "VelquorConfigReloadFailed",
                                                            "VelquorGatewayDown"}
    finally:
        prometheus.stop()
