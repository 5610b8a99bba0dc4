"""The command tree, flags with their environment defaults, and start-up failures."""

import json
import os
import signal
import subprocess
import time

import pytest
import requests

from harness import BIN, ConfigFile, free_port, free_ports, gateway_config, run_velquor, wait_for_port

# Variables of the gateway flags that the machine running the tests might have set.
CLEAN_ENV = {k: v for k, v in os.environ.items() if not k.startswith(("GATEWAY_", "SUPPORT_"))}


def simple_config(upstream):
    return gateway_config(servers={"up": upstream.url()}, routes={"r": {"TargetServer": "up", "PathPattern": "/r"}})


def test_root_help_version_and_unknown_command():
    plain = run_velquor()
    assert plain.returncode == 0
    assert plain.stdout.startswith("Velquor API Gateway Bundle\n")
    assert "velquor gateway --gConfigPath gateway.yaml" in plain.stdout

    version = run_velquor("--version")
    assert (version.returncode, version.stdout) == (0, "velquor version v0.2.0-beta\n")

    gateway_help = run_velquor("gateway", "--help")
    assert gateway_help.returncode == 0
    for section in ("REQUIRED", "GATEWAY", "TLS", "LOGS", "SUPPORT SERVER (internal only)", "ENVIRONMENT"):
        assert f"\n{section}\n" in gateway_help.stdout

    unknown = run_velquor("frobnicate")
    assert unknown.returncode == 1
    assert unknown.stderr.startswith("Error: ")

    # `help` alone is the root help, as `--help` is.
    assert run_velquor("help").stdout == run_velquor("--help").stdout == plain.stdout
    assert run_velquor("help", "gateway").stdout == gateway_help.stdout


def test_help_shows_environment_defaults_but_never_the_token():
    out = run_velquor("gateway", "--help", env={"GATEWAY_PORT": "9123", "SUPPORT_TOKEN": "s3cret-token"}).stdout
    assert "9123" in out
    assert "s3cret-token" not in out


@pytest.mark.parametrize("args,env,message", [
    ([], {}, "no gateway config path specified"),
    (["--gConfigPath", "   "], {}, "no gateway config path specified"),
    (["--gConfigPath", "x.yaml", "--gLogLevel", "verbose"], {}, 'invalid log level "verbose"'),
    (["--gConfigPath", "x.yaml", "--gLogLevel", ""], {}, 'invalid log level ""'),
    (["--gConfigPath", "x.yaml", "--gLogFormat", "text"], {},
     'unknown log format "text", expected "json" or "console"'),
    (["--gConfigPath", "x.yaml", "--gAccessLogSinks", "none,stdout"], {},
     'invalid access log configuration: access log sink "none" can\'t be combined with other sinks'),
    (["--gConfigPath", "x.yaml", "--gAccessLogSinks", "stdout", "--gAccessLogSinks", "STDOUT"], {},
     'invalid access log configuration: access log sink "stdout" is listed twice'),
    (["--gConfigPath", "x.yaml", "--sPrometheusMetrics", "all,gw_routes"], {},
     'invalid prometheus metrics configuration: prometheus metric "all" can\'t be combined with other names'),
    (["--gConfigPath", "x.yaml"], {"GATEWAY_ACCESS_LOG_SINKS": "file"},
     'invalid access log configuration: unknown access log sink "file", expected "stdout", "controlplane" or "none"'),
    (["--gConfigPath", "x.yaml", "--gShutdownTimeout", "abc"], {}, 'invalid argument "abc" for "--gShutdownTimeout"'),
    (["--gConfigPath", "x.yaml", "--sPrometheusMaxSeries", "many"], {}, "Could not convert: --sPrometheusMaxSeries = many"),
    (["--gConfigPath", "x.yaml", "--bogus"], {}, "The following argument was not expected: --bogus"),
    (["--gConfigPath", "../etc/passwd"], {}, 'gateway config "../etc/passwd" failed validation with 1 error(s): '),
    (["--gConfigPath", "x.yaml", "--gUsageStore", "redis://:hunter2@cache:99999"], {},
     "invalid usage store: invalid port (a number from 1 to 65535 expected)"),
    (["--gConfigPath", "x.yaml"], {"GATEWAY_USAGE_STORE": "mongodb://cache"},
     'invalid usage store: unknown scheme "mongodb"'),
    (["--gConfigPath", "x.yaml", "--gUsageStore", "redis://cache", "--gUsageStoreCAFile", "ca.pem"], {},
     "invalid usage store: a CA file needs rediss://"),
    (["--gConfigPath", "x.yaml", "--gUsageStore", "redis://cache", "--gUsageStoreTimeout", "0s"], {},
     "invalid usage store timeout: it must be positive"),
    # One worker index stays for the support listener's worker.
    (["--gConfigPath", "x.yaml", "--gWorkers", "256"], {}, "invalid workers: at most 255 gateway workers"),
])
def test_start_up_failures_exit_1_with_their_message(args, env, message):
    proc = run_velquor("gateway", *args, env={**CLEAN_ENV, **env})
    assert proc.returncode == 1, proc.stderr
    assert "Error: " + message in proc.stderr, proc.stderr[-800:]
    assert "Usage:" not in proc.stderr
    assert "hunter2" not in proc.stderr


@pytest.mark.parametrize("empty", [["--gConfigPath="], ["--gConfigPath", ""], ["--gConfigPath=", "--gPort", "9"]])
def test_an_empty_value_after_equals_is_an_empty_setting(empty):
    proc = run_velquor("gateway", *empty, env=CLEAN_ENV)
    assert (proc.returncode, proc.stderr) == (1, "Error: no gateway config path specified\n")


def test_empty_string_and_list_flags_start_a_gateway(upstream):
    port, support_port = free_ports(2)
    with ConfigFile(simple_config(upstream)) as name:
        proc = start_plain(name, "--gHost=127.0.0.1", f"--gPort={port}", f"--sPort={support_port}", "--sToken=",
                           "--gAccessLogSinks=", "--sPrometheusMetrics=", "--gTrustedProxies=", env=CLEAN_ENV)
        wait_for_port(port, proc)
        assert requests.get(f"http://127.0.0.1:{port}/r/echo", timeout=5).status_code == 200
        code, records = stop(proc)
    assert code == 0
    line = [r for r in records if r.get("message") == "gateway starting"][0]
    # An empty sink list is the default (stdout); no token; no metric family.
    assert line["access_log_sinks"] == ["stdout"] and line["support_token"] == "unset"
    assert line["prometheus_metrics"] == []


def start_plain(config_name, *args, env=None):
    """A gateway whose ports come from its arguments or environment."""
    return subprocess.Popen([str(BIN), "gateway", "--gConfigPath", config_name, *args], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                            env={**CLEAN_ENV, **(env or {})})


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    _, err = proc.communicate(timeout=20)
    return proc.returncode, [json.loads(line) for line in err.splitlines() if line.startswith("{")]


def test_environment_defaults_and_flags_winning_over_them(upstream):
    env_port, flag_port, support_port = free_ports(3)
    env = {"GATEWAY_HOST": "127.0.0.1", "GATEWAY_PORT": str(env_port), "SUPPORT_PORT": str(support_port),
           "SUPPORT_TOKEN": "tok-123", "GATEWAY_ACCESS_LOG_SINKS": " , none ,", "GATEWAY_SHUTDOWN_TIMEOUT": "abc",
           "GATEWAY_TRUSTED_PROXIES": "10.0.0.0/8"}
    with ConfigFile(simple_config(upstream)) as name:
        proc = start_plain(name, env=env)
        wait_for_port(env_port, proc)
        wait_for_port(support_port, proc)
        assert requests.get(f"http://127.0.0.1:{support_port}/readyz", timeout=5).text == "ok"
        code, records = stop(proc)
        assert code == 0

        proc = start_plain(name, "--gPort", str(flag_port), "--gID", "abc", "--gClientID", "x",
                           "--gClientSecret", "y", env=env)
        wait_for_port(flag_port, proc)
        code, flagged = stop(proc)
        assert code == 0

    starting = [r for r in records if r.get("message") == "gateway starting"]
    assert len(starting) == 1
    line = starting[0]
    assert line["component"] == "Initializer" and line["level"] == "info"
    assert line["access_log_sinks"] == [] and line["prometheus_metrics"] == []
    assert line["prometheus_enabled"] is False
    assert line["support_token"] == "set"
    assert line["support_address"] == f"127.0.0.1:{support_port}"
    assert any(r.get("message") == "Access log disabled: no sinks" for r in records)
    # GATEWAY_TRUSTED_PROXIES is not a setting: trusted proxies come only from the flag.
    assert any(r.get("message") == "No trusted proxies set: X-Forwarded-For from clients is ignored" for r in records)
    assert "tok-123" not in json.dumps(records)
    # Control plane flags never take effect from the command line.
    assert [r["gateway_id"] for r in flagged if r.get("message") == "gateway starting"] == ["1"]
    assert "y" not in [r.get("gateway_id") for r in flagged]


def test_log_level_error_hides_info_lines_and_console_format(upstream):
    port, support_port = free_ports(2)
    with ConfigFile(simple_config(upstream)) as name:
        proc = start_plain(name, "--gHost", "127.0.0.1", "--gPort", str(port), "--sPort", str(support_port),
                           "--gLogLevel", " ERROR ", "--gAccessLogSinks", "none")
        wait_for_port(port, proc)
        code, records = stop(proc)
        assert code == 0
        assert records == []

        proc = subprocess.Popen([str(BIN), "gateway", "--gConfigPath", name, "--gHost", "127.0.0.1", "--gPort",
                                 str(port), "--sPort", str(support_port), "--gLogFormat", "Console",
                                 "--gAccessLogSinks", "none"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True, env=CLEAN_ENV)
        wait_for_port(port, proc)
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=20)
    starting = [line for line in err.splitlines() if "gateway starting" in line]
    assert len(starting) == 1 and " INF " in starting[0] and "component=Initializer" in starting[0]
    assert "\x1b[" not in err  # not a terminal: no colour


def test_shutdown_timeout_flag_bounds_a_stuck_request(upstream):
    """A request still running at the limit is cut, and the process still exits 0."""
    port, support_port = free_ports(2)
    with ConfigFile(simple_config(upstream)) as name:
        proc = start_plain(name, "--gHost", "127.0.0.1", "--gPort", str(port), "--sPort", str(support_port),
                           "--gShutdownTimeout", "1500ms", "--gAccessLogSinks", "none")
        wait_for_port(port, proc)
        import threading
        result = {}

        def slow():
            try:
                result["r"] = requests.get(f"http://127.0.0.1:{port}/r/slow?ms=60000", timeout=90)
            except requests.RequestException as exc:
                result["e"] = exc

        slow_before = upstream.counters()["slow"]
        t = threading.Thread(target=slow)
        t.start()
        upstream.wait_for_slow(slow_before)  # the request is in flight at the upstream
        started = time.monotonic()
        code, records = stop(proc)
        elapsed = time.monotonic() - started
        t.join(30)
    assert code == 0
    # Cut at the 1.5 s limit, far from the upstream's 60 s answer.
    assert 1.0 < elapsed < 15, elapsed
    assert "e" in result
    assert any(r.get("message") == "Error shutting down server" for r in records)
