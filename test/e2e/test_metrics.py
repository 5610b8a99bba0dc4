"""/metrics on the support listener: the families, the two exposition formats checked by
the reference tools (promtool, prometheus_client's OpenMetrics parser) and a real
Prometheus server scraping the gateway."""

import json
import shutil
import subprocess
import threading
import time

import pytest
import requests

from harness import free_port, gateway_config, stop_process

TOKEN = "metrics-token"
PROMETHEUS_ACCEPT = ("application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
                     "text/plain;version=0.0.4;q=0.5,*/*;q=0.1")


SECRET = "metrics-shared-secret-0123456789"


def full_doc(upstream):
    """Routes that end in each way a request can end: answered, refused, unmatched, failed."""
    return gateway_config(
        servers={"up": upstream.url("/"), "dead": f"http://127.0.0.1:{free_port()}"},
        routes={"r0": {"TargetServer": "up", "PathPattern": "/r0"},
                "authed": {"TargetServer": "up", "PathPattern": "/authed", "AuthMethod": "hs"},
                "limited": {"TargetServer": "up", "PathPattern": "/limited", "UsageControlRules": ["one"]},
                "gone": {"TargetServer": "dead", "PathPattern": "/gone"}},
        AuthMethods={"hs": {"Mode": "Bearer", "SigningMethod": "HS256", "KeyRef": "env:VELQUOR_METRICS_SECRET",
                            "RefuseOnMissing": True, "RefuseOnExpired": True}},
        Rules={"UsageControlRules": {"one": {"LimitType": "RateLimit", "RequestCount": 1}}})  # a quota of one


def doc_for(upstream, routes=1):
    return gateway_config(servers={"up": upstream.url("/")},
                          routes={f"r{i}": {"TargetServer": "up", "PathPattern": f"/r{i}"} for i in range(routes)})


def scrape(gw, accept=None, encoding=None):
    headers = {}
    if accept:
        headers["Accept"] = accept
    headers["Accept-Encoding"] = encoding or "identity"
    return requests.get(f"http://127.0.0.1:{gw.support_port}/metrics", headers=headers, timeout=10)


def families_of(text):
    from prometheus_client.parser import text_string_to_metric_families
    return {f.name: f for f in text_string_to_metric_families(text)}


@pytest.fixture(scope="module")
def metered(gateway_factory, upstream):
    return gateway_factory(doc_for(upstream), extra_args=["--sToken", TOKEN, "--sPrometheusEnabled",
                                                          "--sPrometheusMetrics", "all"])


@pytest.fixture(scope="module")
def traffic(gateway_factory, upstream):
    """A gateway with every family on, after one request of each kind; returns it and the
    request id of the first answered request."""
    gw = gateway_factory(full_doc(upstream), extra_args=["--sPrometheusEnabled", "--sPrometheusMetrics", "all"],
                         env={"VELQUOR_METRICS_SECRET": SECRET}, access_log=True)
    first = requests.get(gw.url("/r0/echo"), timeout=10)
    assert first.status_code == 200
    for method, path, status in (("GET", "/nope", 404), ("PROPFIND", "/r0/echo", 501), ("GET", "/authed/echo", 401),
                                 ("GET", "/limited/echo", 200), ("GET", "/limited/echo", 429),
                                 ("GET", "/gone/x", 502)):
        assert requests.request(method, gw.url(path), timeout=10).status_code == status, (method, path)
    return gw, first.headers["X-Velquor-Request-Id"]


def series(fams, family, **labels):
    return [s for s in fams[family].samples if all(s.labels.get(k) == v for k, v in labels.items())]


def test_every_way_a_request_ends_has_its_series(traffic):
    gw, _ = traffic
    fams = families_of(scrape(gw).text)
    expect = [  # route, upstream, auth_method, method, code, source, reason
        ("r0", "up", "", "GET", "200", "upstream", "none"),
        ("r0", "up", "", "OTHER", "501", "upstream", "none"),  # the test upstream knows no PROPFIND
        ("__unmatched__", "", "", "GET", "404", "gateway", "route_not_found"),
        ("authed", "up", "hs", "GET", "401", "gateway", "unauthorized"),
        ("limited", "up", "", "GET", "200", "upstream", "none"),
        ("limited", "up", "", "GET", "429", "gateway", "quota_exceeded"),
        ("gone", "dead", "", "GET", "502", "upstream", "upstream_error"),
    ]
    for route, upstream, auth, method, code, source, reason in expect:
        found = series(fams, "gw_requests", route=route, upstream=upstream, auth_method=auth, method=method, code=code,
                       source=source, reason=reason)
        assert [s.value for s in found if s.name == "gw_requests_total"] == [1], (route, method, code)
    assert sum(s.value for s in fams["gw_requests"].samples if s.name == "gw_requests_total") == len(expect)

    # Twelve bounds and +Inf; requests refused before the upstream add no upstream latency.
    buckets = series(fams, "gw_request_duration_seconds", route="r0")
    assert len([s for s in buckets if s.name.endswith("_bucket")]) == 13
    for refused in ("authed", "__unmatched__"):
        counts = [s.value for s in series(fams, "gw_upstream_duration_seconds", route=refused)
                  if s.name.endswith("_count")]
        assert counts == [0], refused
    assert [s.value for s in series(fams, "gw_in_flight_requests", upstream="up")] == [0]
    assert series(fams, "gw_upstream_last_success_timestamp_seconds", upstream="up")[0].value > time.time() - 60
    assert series(fams, "gw_upstream_last_success_timestamp_seconds", upstream="dead")[0].value == 0


# family: (type, help, labels of its series besides le)
FAMILIES = {
    "gw_requests_total": ("counter", "Total requests handled by the gateway.",
                          {"route", "upstream", "auth_method", "method", "code", "source", "reason"}),
    "gw_request_duration_seconds": ("histogram", "Request latency as seen by the gateway.", {"route", "upstream"}),
    "gw_upstream_duration_seconds": ("histogram", "Upstream latency as seen by the gateway.", {"route", "upstream"}),
    "gw_request_size_bytes": ("histogram", "Request body size.", {"route"}),
    "gw_response_size_bytes": ("histogram", "Response body size.", {"route"}),
    "gw_in_flight_requests": ("gauge", "Requests currently being proxied to this upstream.", {"upstream"}),
    "gw_upstream_last_success_timestamp_seconds": ("gauge", "Unix time of the last successful response from this "
                                                   "upstream.", {"upstream"}),
    "gw_sink_events_total": ("counter", "Access log events seen by a sink.", {"sink", "result"}),
    "gw_sink_dropped_total": ("counter", "Access log events dropped by a sink.", {"sink", "reason"}),
    "gw_sink_queue_depth": ("gauge", "Current queue depth of a sink.", {"sink"}),
    "gw_sink_queue_capacity": ("gauge", "Queue capacity of a sink.", {"sink"}),
    "gw_sink_last_success_timestamp_seconds": ("gauge", "Unix time of a sink's last successful write.", {"sink"}),
    "gw_sink_last_write_seconds": ("gauge", "Duration of a sink's last write.", {"sink"}),
    "gw_access_log_dropped_total": ("counter", "Access log events dropped before reaching any sink.", {"reason"}),
    "gw_ratelimit_key_utilization": ("histogram", "Distribution of per-key utilization ratio for a usage control "
                                     "rule.", {"rule"}),
    "gw_ratelimit_keys": ("gauge", "Number of active keys for a usage control rule.", {"rule"}),
    "gw_quota_keys_exhausted": ("gauge", "Number of keys that exhausted their quota.", {"rule"}),
    "gw_unique_caller_ips": ("gauge", "Approximate distinct caller IPs per route (HyperLogLog).", {"route", "window"}),
    "gw_auth_failure_unique_ips": ("gauge", "Approximate distinct IPs failing auth (HyperLogLog).", {"auth_method"}),
    "gw_unmatched_unique_paths": ("gauge", "Approximate distinct unmatched request paths (HyperLogLog).", set()),
    "gw_build_info": ("gauge", "Build information, value is always 1.", {"version", "cxx_version"}),
    "gw_config_info": ("gauge", "Currently loaded config, value is always 1. The hash label changes on every reload.",
                       {"hash"}),
    "gw_config_reloads_total": ("counter", "Config (re)loads, by result.", {"result"}),
    "gw_config_last_reload_successful": ("gauge", "Whether the last configuration (re)load, with its certificate, "
                                         "succeeded (1) or failed (0).", set()),
    "gw_config_last_reload_timestamp_seconds": ("gauge", "Unix time of the last configuration (re)load.", set()),
    "gw_routes": ("gauge", "Number of routes in the currently loaded config.", set()),
    "gw_metrics_series_overflow_total": ("counter", "Requests whose label combination was denied a new series by "
                                         "sPrometheusMaxSeries.", set()),
}


def test_families_with_their_names_help_texts_and_labels(traffic):
    gw, _ = traffic
    # A sink's last success has a series once its first batch is written (every 200 ms).
    deadline = time.monotonic() + 10
    text = scrape(gw).text
    while "gw_sink_last_success_timestamp_seconds{" not in text and time.monotonic() < deadline:
        time.sleep(0.1)
        text = scrape(gw).text
    for name, (kind, help_text, labels) in FAMILIES.items():
        assert f"# HELP {name} {help_text}\n" in text, name
        assert f"# TYPE {name} {kind}\n" in text, name
    fams = families_of(text)
    for name, (kind, help_text, labels) in FAMILIES.items():
        family = name[:-len("_total")] if kind == "counter" else name
        for s in fams[family].samples:
            assert set(s.labels) - {"le"} == labels, (name, s.labels)
    # gw_unique_callers is absent only for want of a caller id; its help text is checked here.
    assert "gw_unique_callers" not in text or \
        "# HELP gw_unique_callers Approximate distinct callers per route (HyperLogLog).\n" in text


def test_scrape_time_collectors(traffic):
    gw, _ = traffic
    fams = families_of(scrape(gw).text)
    # Sketches: every request came from 127.0.0.1; one unauthorized IP; one unmatched path.
    assert round(series(fams, "gw_unique_caller_ips", route="r0", window="5m")[0].value) == 1
    assert round(series(fams, "gw_auth_failure_unique_ips", auth_method="hs")[0].value) == 1
    assert round(fams["gw_unmatched_unique_paths"].samples[0].value) == 1
    assert "gw_unique_callers" not in fams, "no caller id without an auth method or client identifier"
    # The quota of one is spent by the one key that used it.
    assert [s.value for s in series(fams, "gw_ratelimit_keys", rule="one")] == [1]
    assert [s.value for s in series(fams, "gw_quota_keys_exhausted", rule="one")] == [1]
    buckets = {s.labels["le"]: s.value for s in series(fams, "gw_ratelimit_key_utilization", rule="one")
               if s.name.endswith("_bucket")}
    assert buckets == {"0.5": 0, "0.8": 0, "0.9": 0, "1": 1, "+Inf": 1}
    # The access log's sink and the process.
    sinks = {s.labels["sink"] for s in fams["gw_sink_events"].samples}
    assert sinks, "one series per sink"
    assert [s.value for s in fams["gw_access_log_dropped"].samples if s.name.endswith("_total")] == [0]
    assert fams["process_resident_memory_bytes"].samples[0].value > 1e6
    assert fams["process_open_fds"].samples[0].value > 3


def test_the_first_request_with_an_id_is_the_exemplar(traffic):
    gw, first_id = traffic
    from prometheus_client.openmetrics.parser import text_string_to_metric_families
    fams = {f.name: f for f in text_string_to_metric_families(scrape(gw, accept=PROMETHEUS_ACCEPT).text)}
    exemplars = [s.exemplar.labels for s in fams["gw_request_duration_seconds"].samples
                 if s.labels.get("route") == "r0" and s.exemplar]
    assert exemplars == [{"velquor_request_id": first_id}], "one exemplar per 10 s, from the first request"


def test_series_cap_of_one(gateway_factory, upstream):
    gw = gateway_factory(doc_for(upstream), extra_args=["--sPrometheusEnabled", "--sPrometheusMetrics", "all",
                                                        "--sPrometheusMaxSeries", "1"])
    for path in ("/r0/echo", "/r0/echo", "/nope", "/r0/status?code=503"):
        requests.get(gw.url(path), timeout=10)
    fams = families_of(scrape(gw).text)
    totals = {(s.labels["route"], s.labels["code"]): s.value for s in fams["gw_requests"].samples
              if s.name == "gw_requests_total"}
    assert totals == {("r0", "200"): 2, ("__overflow__", ""): 2}
    assert fams["gw_metrics_series_overflow"].samples[0].value == 2


def test_process_families_and_reloads(metered, upstream):
    page = scrape(metered)
    assert page.status_code == 200
    assert page.headers["Content-Type"] == "text/plain; version=0.0.4; charset=utf-8"
    fams = families_of(page.text)
    build = fams["gw_build_info"].samples[0]
    assert build.labels["version"] and build.labels["cxx_version"].startswith("g++ ") and build.value == 1
    hash_before = fams["gw_config_info"].samples[0].labels["hash"]
    assert len(hash_before) == 12
    assert fams["gw_routes"].samples[0].value == 1
    overflow = fams["gw_requests"].samples[0]
    assert (overflow.labels["route"], overflow.labels["method"], overflow.value) == ("__overflow__", "", 0)
    assert fams["gw_metrics_series_overflow"].samples[0].value == 0
    assert fams["gw_config_reloads"].samples[0].labels == {"result": "success"}

    swap = requests.post(f"http://127.0.0.1:{metered.support_port}/api/v1/gateway/config/swap",
                         data=json.dumps(doc_for(upstream, routes=3)),
                         headers={"Authorization": f"Bearer {TOKEN}"}, timeout=10)
    assert swap.status_code == 200
    fams = families_of(scrape(metered).text)
    assert [s.labels["hash"] for s in fams["gw_config_info"].samples] != [hash_before]
    assert len(fams["gw_config_info"].samples) == 1, "one hash series, of the latest load"
    assert fams["gw_routes"].samples[0].value == 3
    reloads = {s.labels["result"]: s.value for s in fams["gw_config_reloads"].samples if s.name.endswith("_total")}
    assert reloads == {"success": 2}


def test_formats_pass_the_reference_tools(traffic):
    metered, _ = traffic  # every family has series by now
    text = scrape(metered).text
    if shutil.which("promtool"):
        checked = subprocess.run(["promtool", "check", "metrics"], input=text.encode(), capture_output=True, timeout=30)
        assert checked.returncode == 0, checked.stdout.decode() + checked.stderr.decode()

    om = scrape(metered, accept=PROMETHEUS_ACCEPT)
    assert om.headers["Content-Type"] == "application/openmetrics-text; version=1.0.0; charset=utf-8"
    assert om.text.endswith("# EOF\n")
    from prometheus_client.openmetrics.parser import text_string_to_metric_families
    names = {f.name for f in text_string_to_metric_families(om.text)}
    assert {"gw_requests", "gw_build_info", "gw_config_reloads", "gw_request_duration_seconds",
            "gw_ratelimit_key_utilization", "gw_sink_events", "process_cpu_seconds"} <= names

    zipped = scrape(metered, encoding="gzip")
    assert zipped.headers.get("Content-Encoding") == "gzip"
    # requests inflates it; values move between scrapes (process memory), the families do not
    assert [l for l in zipped.text.splitlines() if l.startswith("#")] == \
        [l for l in text.splitlines() if l.startswith("#")]


def test_disabled_or_empty_selection(gateway_factory, upstream):
    off = gateway_factory(doc_for(upstream))
    assert scrape(off).status_code == 404, "no /metrics without --sPrometheusEnabled"
    runtime_only = gateway_factory(doc_for(upstream), extra_args=["--sPrometheusEnabled", "--sPrometheusMetrics",
                                                                  "cxx_runtime,process"])
    page = scrape(runtime_only)
    assert page.status_code == 200
    assert "gw_" not in page.text
    assert "process_cpu_seconds_total" in page.text


@pytest.mark.skipif(shutil.which("prometheus") is None, reason="prometheus is installed by scripts/bootstrap.sh")
def test_a_real_prometheus_server_scrapes_the_gateway(metered, tmp_path):
    port = free_port()
    (tmp_path / "prometheus.yml").write_text(f"""
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: velquor
    static_configs:
      - targets: ["127.0.0.1:{metered.support_port}"]
""")
    log = open(tmp_path / "prometheus.log", "wb")
    proc = subprocess.Popen(["prometheus", f"--config.file={tmp_path / 'prometheus.yml'}",
                             f"--storage.tsdb.path={tmp_path / 'data'}", f"--web.listen-address=127.0.0.1:{port}",
                             "--enable-feature=exemplar-storage"], stdout=log, stderr=subprocess.STDOUT)
    try:
        api = f"http://127.0.0.1:{port}/api/v1"
        deadline = time.monotonic() + 60
        result = []
        while time.monotonic() < deadline:
            try:
                r = requests.get(f"{api}/query", params={"query": "gw_config_reloads_total"}, timeout=2).json()
                result = r["data"]["result"]
                if result:
                    break
            except (requests.RequestException, ValueError, KeyError):
                pass
            time.sleep(0.5)
        assert result, "prometheus never stored a sample: " + (tmp_path / "prometheus.log").read_text()[-2000:]
        assert result[0]["metric"]["result"] == "success"
        # Traffic through the gateway, then its request counter and an exemplar in Prometheus.
        answered = requests.get(metered.url("/r0/echo"), timeout=10)
        request_id = answered.headers["X-Velquor-Request-Id"]
        found = []
        while time.monotonic() < deadline and not found:
            time.sleep(0.5)
            query = 'gw_requests_total{route="r0",code="200"}'
            found = requests.get(f"{api}/query", params={"query": query}, timeout=2).json()["data"]["result"]
        assert found, "gw_requests_total never reached prometheus"
        ids = []
        while time.monotonic() < deadline and request_id not in ids:
            time.sleep(0.5)
            data = requests.get(f"{api}/query_exemplars", params={
                "query": 'gw_request_duration_seconds_bucket{route="r0"}', "start": time.time() - 600,
                "end": time.time() + 60}, timeout=2).json()["data"]
            ids = [e["labels"].get("velquor_request_id") for d in data for e in d["exemplars"]]
        assert request_id in ids, ids
        targets = requests.get(f"{api}/targets", timeout=5).json()["data"]["activeTargets"]
        assert targets[0]["health"] == "up", targets[0].get("lastError")
    finally:
        stop_process(proc)
        log.close()


def test_scrapes_during_swaps_of_a_large_configuration_stay_well_formed(gateway_factory, upstream):
    # 600 routes give 600 x 4 histograms of 15 series each: 36,000 series on the page.
    def big(count):
        return gateway_config(servers={"up": upstream.url("/")},
                              routes={f"route-{i}": {"TargetServer": "up", "PathPattern": f"/p{i}"}
                                      for i in range(count)})
    gw = gateway_factory(big(600), extra_args=["--sToken", TOKEN, "--sPrometheusEnabled", "--sPrometheusMetrics",
                                               "all"])
    stop = threading.Event()
    swaps = []

    def swapper():
        n = 0
        while not stop.is_set():
            n += 1
            r = requests.post(f"http://127.0.0.1:{gw.support_port}/api/v1/gateway/config/swap",
                              data=json.dumps(big(600 if n % 2 else 550)),
                              headers={"Authorization": f"Bearer {TOKEN}"}, timeout=30)
            swaps.append(r.status_code)

    thread = threading.Thread(target=swapper)
    thread.start()
    from prometheus_client.openmetrics.parser import text_string_to_metric_families
    try:
        for _ in range(4):
            text = scrape(gw).text
            assert text.count("gw_request_duration_seconds_bucket{") >= 550 * 13
            if shutil.which("promtool"):
                checked = subprocess.run(["promtool", "check", "metrics"], input=text.encode(), capture_output=True,
                                         timeout=60)
                assert checked.returncode == 0, checked.stderr.decode()[-2000:]
            list(text_string_to_metric_families(scrape(gw, accept=PROMETHEUS_ACCEPT).text))
    finally:
        stop.set()
        thread.join()
    assert swaps and set(swaps) == {200}
    assert gw.alive()
