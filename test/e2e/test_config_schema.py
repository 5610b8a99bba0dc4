"""docs/config.schema.json: it describes the documents the gateway reads, it catches typical
mistakes, the examples carry it, and docs/CONFIG.md is generated from it.

Every configuration the rest of the suite writes is checked against the schema as well
(harness.write_config), so the schema is tried on several hundred real documents."""

import http.server
import json
import re
import subprocess
import sys
import threading
from pathlib import Path

import jsonschema
import pytest

from harness import REPO, ConfigFile, free_port, run_velquor

import config_reference  # scripts/, on the path through harness
import config_schema

SCHEMA = json.loads(config_schema.SCHEMA_PATH.read_text())
COMMENT = re.compile(r"^# yaml-language-server: \$schema=(\S+)$")

BASE = """\
ApiVersion: v1Beta
ServerConfigs:
  users:
    URL: http://127.0.0.1:9000
ServerRoutes:
  users:
    TargetServer: users
    PathPattern: /users
"""


def test_the_schema_is_a_draft_2020_12_schema():
    jsonschema.Draft202012Validator.check_schema(SCHEMA)
    assert SCHEMA["$schema"] == "https://json-schema.org/draft/2020-12/schema"


def properties():
    """(path, schema of the key) for every key of every record."""
    yield from ((key, prop) for key, prop in SCHEMA["properties"].items())
    for name, definition in SCHEMA["$defs"].items():
        for key, prop in definition.get("properties", {}).items():
            yield f"{name}.{key}", prop


@pytest.mark.parametrize("path,prop", list(properties()), ids=lambda v: v if isinstance(v, str) else "")
def test_every_key_has_a_description_and_an_example_that_matches_it(path, prop):
    assert prop.get("description"), path
    assert prop.get("examples"), path
    # The key's schema with the definitions beside it, so that its references resolve.
    validator = jsonschema.Draft202012Validator({"$defs": SCHEMA["$defs"], "allOf": [prop]})
    for example in prop["examples"]:
        assert list(validator.iter_errors(example)) == [], (path, example)
    if "default" in prop:
        assert list(validator.iter_errors(prop["default"])) == [], (path, prop["default"])


def test_the_reference_is_generated_from_the_schema():
    committed = (REPO / "docs" / "CONFIG.md").read_text()
    assert committed == config_reference.render(), "docs/CONFIG.md is stale: run python3 scripts/config_reference.py"
    # Every key of every record is in it.
    for path, _ in properties():
        assert f"| `{path.rsplit('.', 1)[-1]}` |" in committed, path


def schema_comment_target(text, base):
    """The schema file the first line's yaml-language-server comment names, relative to `base`."""
    match = COMMENT.match(text.splitlines()[0])
    assert match, "the first line must be the yaml-language-server schema comment"
    return (base / match.group(1)).resolve()


def test_the_example_file_names_the_schema_and_matches_it():
    path = REPO / "examples" / "gateway.yaml"
    text = path.read_text()
    assert schema_comment_target(text, path.parent) == config_schema.SCHEMA_PATH
    assert config_schema.text_problems(text) == []


def readme_blocks():
    """The fenced YAML blocks of the README."""
    return re.findall(r"^```yaml\n(.*?)^```", (REPO / "README.md").read_text(), flags=re.M | re.S)


def test_every_configuration_in_the_readme_names_the_schema_and_matches_it():
    blocks = readme_blocks()
    configurations = [b for b in blocks if COMMENT.match(b.splitlines()[0])]
    assert len(configurations) >= 4
    for block in blocks:
        document = config_schema.load_yaml(block)
        if block not in configurations:
            # Another program's file (Prometheus's): nothing of a gateway configuration in it.
            assert not set(document) & set(SCHEMA["properties"]), block
            continue
        assert schema_comment_target(block, REPO) == config_schema.SCHEMA_PATH
        # An excerpt is checked as part of the smallest whole document around it.
        whole = {"ApiVersion": "v1Beta", "ServerConfigs": {"other": {"URL": "http://127.0.0.1:9000"}},
                 "ServerRoutes": {"other": {"TargetServer": "other", "PathPattern": "/other"}}}
        whole.update(document)
        assert config_schema.problems(whole) == [], block


# A mistake, what the schema says about it, and whether `velquor check --strict` refuses the
# file too (exit status 2).
MISTAKES = [
    pytest.param(BASE.replace("PathPattern", "PathPatern"), "ServerRoutes.users: Additional properties are not "
                 "allowed ('PathPatern' was unexpected)", True, id="misspelt-key"),
    pytest.param(BASE + "Rules:\n  UsageControlRules:\n    u: {RequestCount: abc}\n",
                 "Rules.UsageControlRules.u.RequestCount: 'abc' is not of type 'integer'", True, id="wrong-kind"),
    pytest.param(BASE.replace("    URL: http://127.0.0.1:9000\n", "    URL: http://127.0.0.1:9000\n"
                              "    LoadBalancing: RoundRobbin\n"),
                 "ServerConfigs.users.LoadBalancing: 'RoundRobbin' is not one of", True, id="unknown-enum-value"),
    pytest.param(BASE + "    Timeout: 5 sec\n", "ServerRoutes.users.Timeout: '5 sec' is not a positive duration", True,
                 id="duration"),
    pytest.param(BASE + "    Retries: {Attempts: 9}\n", "ServerRoutes.users.Retries.Attempts: 9 is greater than the "
                 "maximum of 5", True, id="out-of-range"),
    pytest.param(BASE.replace("URL: http://", "URL: "), "ServerConfigs.users.URL: '127.0.0.1:9000' is not an absolute URL",
                 True, id="url-without-scheme"),
    pytest.param(BASE.replace("v1Beta", "v1beta"), "ApiVersion: 'v1Beta' was expected", True, id="api-version"),
    pytest.param(BASE + "AuthMethods:\n  a: {Mode: RawHeader, SigningMethod: HS256, KeyRef: env:K}\n",
                 "AuthMethods.a: 'HeaderName' is a required property", True, id="required-together"),
    pytest.param(BASE + "    UsageControlMode: strict\n", "ServerRoutes.users.UsageControlMode: 'strict' is not one of",
                 False, id="lower-case-strict"),  # the gateway runs it as Cascade
]


@pytest.mark.parametrize("text,message,check_refuses", MISTAKES)
def test_the_schema_refuses_typical_mistakes(text, message, check_refuses):
    problems = config_schema.text_problems(text)
    assert any(p.startswith(message) for p in problems), problems
    with ConfigFile(text, schema_valid=False) as name:
        out = run_velquor("check", "--strict", "--gConfigPath", name)
    assert out.returncode == (2 if check_refuses else 0), out.stdout


# Documents the gateway reads that a stricter schema would refuse.
ACCEPTED = [
    pytest.param(BASE + "Rules:\n  HeaderRules:\n    h: {Mode: All, Set: {X-Api-Version: 2, X-Beta: on}}\n",
                 id="numbers-and-booleans-as-text"),
    pytest.param(BASE + "    Retries: {Attempts: 1, On: [502, reset], Methods: [GET]}\n", id="the-key-On"),
    pytest.param(BASE + "Rules:\n  HeaderRules:\n    h: {Mode: All, PreserveHost: yes, ForwardCookies: off}\n",
                 id="yes-and-off"),
    pytest.param(BASE + "    Timeout:\n    Retries:\nRules:\nGlobalConfig:\nAuthMethods:\n", id="keys-without-values"),
    pytest.param(BASE.replace("    URL: http://127.0.0.1:9000\n", "    URL: http://127.0.0.1:9000\n"
                              "    HealthCheck: {Path: /healthz, ExpectStatus: 204}\n"), id="status-as-a-number"),
    pytest.param(json.dumps(config_schema.load_yaml(BASE)), id="json"),
]


@pytest.mark.parametrize("text", ACCEPTED)
def test_the_schema_accepts_what_the_gateway_reads(text):
    assert config_schema.text_problems(text) == []
    with ConfigFile(text) as name:
        out = run_velquor("check", "--strict", "--gConfigPath", name)
    assert out.returncode == 0, out.stdout


def test_the_harness_checks_the_documents_it_writes():
    with pytest.raises(AssertionError, match=r"does not match docs/config\.schema\.json:\n(.*\n)*  ServerRoutes\.users: "
                                             r"Additional properties are not allowed \('PathPatern' was unexpected\)"):
        ConfigFile(BASE.replace("PathPattern", "PathPatern"))


def test_the_command_line_checks_files(tmp_path):
    good, bad = tmp_path / "good.yaml", tmp_path / "bad.yaml"
    good.write_text(BASE)
    bad.write_text(BASE.replace("PathPattern", "PathPatern") + "    Timeout: soon\n")
    run = lambda *files: subprocess.run([sys.executable, str(REPO / "scripts" / "config_schema.py"), *map(str, files)],
                                        capture_output=True, text=True, timeout=60)
    assert (run(good).returncode, run(good).stdout) == (0, "")
    out = run(good, bad)
    assert out.returncode == 1
    assert out.stdout.splitlines() == [
        f"{bad}: ServerRoutes.users: 'PathPattern' is a required property",
        f"{bad}: ServerRoutes.users: Additional properties are not allowed ('PathPatern' was unexpected)",
        f"{bad}: ServerRoutes.users.Timeout: 'soon' is not a positive duration such as 5s, 1500ms or 1m30s",
    ]
    # JSON documents with the stock command line of python3-jsonschema.
    doc = tmp_path / "doc.json"
    doc.write_text(json.dumps(config_schema.load_yaml(BASE)))
    stock = [sys.executable, "-m", "jsonschema", "-i", str(doc), str(config_schema.SCHEMA_PATH)]
    assert subprocess.run(stock, capture_output=True, timeout=60).returncode == 0
    doc.write_text(json.dumps({**config_schema.load_yaml(BASE), "Servers": {}}))
    assert subprocess.run(stock, capture_output=True, timeout=60).returncode != 0


class _Capture(http.server.BaseHTTPRequestHandler):
    bodies = []

    def do_POST(self):
        _Capture.bodies.append(self.rfile.read(int(self.headers["Content-Length"])))
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def test_the_json_the_gateway_sends_matches_the_schema(upstream):
    # The client commands write the document out as JSON, with the empty and false values the
    # gateway always writes: a stand-in support server keeps what set-testing-config sends.
    text = BASE + f"""\
    HeaderRule: shaped
    UsageControlRules: [per-minute]
    Retries: {{Attempts: 2, PerTryTimeout: 200ms, On: [reset, 503], Backoff: {{Max: 100ms}}}}
Rules:
  HeaderRules:
    shaped: {{Mode: Custom, CustomHeadersList: [Accept], Set: {{X-Env: test}}, ForwardAuthorization: false}}
  UsageControlRules:
    per-minute: {{LimitType: RateLimit, RequestCount: 10, WindowTime: 1m}}
    forever: {{RequestCount: 10}}
  ClientIDRules:
    by-key: {{Modes: [HeaderXApiKey, IP]}}
  AccessLogRules:
    slow: {{MinLatencyMs: 250, SampleRate: 0.5}}
GlobalConfig: {{ClientIDRule: by-key, AccessLogRule: slow, UsageControlRules: [forever]}}
AuthMethods:
  tokens: {{Mode: Bearer, SigningMethod: HS256, KeyRef: env:VELQUOR_E2E_UNUSED, RefuseOnMissing: true}}
"""
    text = text.replace("    URL: http://127.0.0.1:9000\n", f"""\
    URL: {upstream.url()}
    Endpoints: [{{Address: "127.0.0.1:{upstream.port}", Weight: 3}}]
    LoadBalancing: Hash
    HashOn: ClientIP
    HealthCheck: {{Path: /status/200, Interval: 1s}}
    Outlier: {{ConsecutiveFailures: 3}}
    MaxRequests: 50
    RetryBudget: {{Percent: 50}}
""")
    _Capture.bodies = []
    server = http.server.HTTPServer(("127.0.0.1", free_port()), _Capture)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        with ConfigFile(text) as name:
            out = run_velquor("set-testing-config", "--gConfigPath", name, "--sHost", "127.0.0.1",
                              "--sPort", str(server.server_port), "--sToken", "t0ken")
    finally:
        server.shutdown()
        server.server_close()
    assert out.returncode == 0, out.stdout + out.stderr
    [body] = _Capture.bodies
    sent = json.loads(body)
    assert sent["ServerRoutes"]["users"]["UsageControlMode"] == ""  # one of the values always written
    assert config_schema.problems(sent) == []

