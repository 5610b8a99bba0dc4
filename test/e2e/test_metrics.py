"""/metrics on the support listener: the families, the two exposition formats checked by
the reference tools (promtool, prometheus_client's OpenMetrics parser) and a real
Prometheus server scraping the gateway."""

import json
import shutil
import subprocess
import time

import pytest
import requests

from harness import free_port, gateway_config, stop_process

TOKEN = "metrics-token"
PROMETHEUS_ACCEPT = ("application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
                     "text/plain;version=0.0.4;q=0.5,*/*;q=0.1")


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


def test_formats_pass_the_reference_tools(metered, tmp_path):
    text = scrape(metered).text
    if shutil.which("promtool"):
        checked = subprocess.run(["promtool", "check", "metrics"], input=text.encode(), capture_output=True, timeout=30)
        assert checked.returncode == 0, checked.stdout.decode() + checked.stderr.decode()

    om = scrape(metered, accept=PROMETHEUS_ACCEPT)
    assert om.headers["Content-Type"] == "application/openmetrics-text; version=1.0.0; charset=utf-8"
    assert om.text.endswith("# EOF\n")
    from prometheus_client.openmetrics.parser import text_string_to_metric_families
    names = {f.name for f in text_string_to_metric_families(om.text)}
    assert {"gw_requests", "gw_build_info", "gw_config_reloads"} <= names

    zipped = scrape(metered, encoding="gzip")
    assert zipped.headers.get("Content-Encoding") == "gzip"
    assert zipped.text == text  # requests inflates it


def test_disabled_or_empty_selection(gateway_factory, upstream):
    off = gateway_factory(doc_for(upstream))
    assert scrape(off).status_code == 404, "no /metrics without --sPrometheusEnabled"
    runtime_only = gateway_factory(doc_for(upstream), extra_args=["--sPrometheusEnabled", "--sPrometheusMetrics",
                                                                  "cxx_runtime,process"])
    page = scrape(runtime_only)
    assert page.status_code == 200
    assert "gw_" not in page.text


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
        targets = requests.get(f"{api}/targets", timeout=5).json()["data"]["activeTargets"]
        assert targets[0]["health"] == "up", targets[0].get("lastError")
    finally:
        stop_process(proc)
        log.close()
