"""The client commands of the support server (set-testing-config, release-testing-config,
swap-config, diff-config) against running gateways, and the texts of the help commands."""

import socket
import time

import pytest
import requests

from harness import ConfigFile, free_port, gateway_config, run_velquor

TOKEN = "cl1ent-s3cret"

# Nothing from the environment of the test run may set a default.
CLEAN_ENV = {"SUPPORT_HOST": "", "SUPPORT_PORT": "", "SUPPORT_TOKEN": "", "SUPPORT_TIMEOUT": "",
             "GATEWAY_CONFIG_PATH": ""}

FIXES = {
    "No auth method defined":
        "Every route is publicly accessible. Add an entry under AuthMethods if you need protection.",
    "No client id rules defined":
        "Clients will be identified by IP. Add a rule under Rules > ClientIDRules to use something else.",
    "No header rules defined":
        "All headers from the user's request are forwarded. Add a rule under Rules > HeaderRules to restrict them.",
    "No usage control rules defined":
        "Clients won't be limited at all. Add a rule under Rules > UsageControlRules if you want limits.",
}
NO_RULES = list(FIXES)


def valid_report(name, warnings=NO_RULES):
    """What `velquor check` prints for a valid file with one server and one route."""
    lines = [f"Checking {name}", "", f"WARNINGS ({len(warnings)})"]
    for number, title in enumerate(warnings, 1):
        lines += [f"  {number}. {title}", f"     Fix:   {FIXES[title]}"]
    lines += ["", "Found 1 server, 1 route and 0 auth methods.", "",
              f"✓ Config is valid with {len(warnings)} warnings. Warnings don't stop the gateway from starting.",
              "Only the file structure is checked; key files and backend reachability are verified when the gateway "
              "starts."]
    return "\n".join(lines) + "\n"


UNREACHABLE_HINT = "Check --sHost / --sPort (SUPPORT_HOST / SUPPORT_PORT) and that the gateway is running.\n"
TOKEN_REFUSED = "The support server refused the token.\nCheck --sToken / SUPPORT_TOKEN.\n"


def doc_for(upstream, prefix, path="/r", route=None, **extra):
    """One server under `prefix` of the upstream and one route `path` to it."""
    return gateway_config(servers={"up": upstream.url(prefix)},
                          routes={"r": {"TargetServer": "up", "PathPattern": path, **(route or {})}}, **extra)


def client(*args, env=None):
    """Run a command; its exit status and standard output. It writes nothing else and never the token."""
    proc = run_velquor(*args, env={**CLEAN_ENV, **(env or {})})
    assert proc.stderr == ""
    assert TOKEN not in proc.stdout
    return proc.returncode, proc.stdout


def flags(gw, token=TOKEN):
    return ["--sHost", "127.0.0.1", "--sPort", str(gw.support_port), "--sToken", token]


def via_testing_proxy(gw, path, headers=None):
    return requests.get(f"http://127.0.0.1:{gw.support_port}/api/v1/gateway/testing/proxy{path}", headers=headers,
                        timeout=5)


@pytest.fixture(scope="module")
def guarded(gateway_factory, upstream):
    return gateway_factory(doc_for(upstream, "/first"), extra_args=["--sToken", TOKEN])


def test_testing_config_set_twice_and_released_twice(guarded, upstream):
    with ConfigFile(doc_for(upstream, "/testing")) as name:
        assert client("set-testing-config", "--gConfigPath", name, *flags(guarded)) == (
            0, valid_report(name) + "Testing config set.\n")
        assert via_testing_proxy(guarded, "/r/echo").json()["path"] == "/testing/r/echo"
        assert requests.get(guarded.url("/r/echo"), timeout=5).json()["path"] == "/first/r/echo"

        assert client("set-testing-config", "--gConfigPath", name, *flags(guarded)) == (
            1, valid_report(name)
            + "The support server answered 400 Bad Request.\nTesting gateway config already set\n")

    assert client("release-testing-config", *flags(guarded)) == (0, "Testing config released.\n")
    assert via_testing_proxy(guarded, "/r/echo").text == "Testing gateway config not set"
    assert client("release-testing-config", *flags(guarded)) == (
        1, "The support server answered 400 Bad Request.\nTesting gateway config not set\n")


def test_a_present_false_reaches_the_gateway(guarded, upstream):
    doc = doc_for(upstream, "/testing", route={"HeaderRule": "strip"},
                  Rules={"HeaderRules": {"strip": {"Mode": "All", "ForwardAuthorization": False}}})
    warnings = ["No auth method defined", "No client id rules defined", "No usage control rules defined"]
    with ConfigFile(doc) as name:
        assert client("set-testing-config", "--gConfigPath", name, *flags(guarded)) == (
            0, valid_report(name, warnings) + "Testing config set.\n")
    try:
        r = via_testing_proxy(guarded, "/r/echo", headers={"Authorization": "Bearer caller", "X-Kept": "1"})
        names = [k.lower() for k, _ in r.json()["headers"]]
        assert "x-kept" in names
        assert "authorization" not in names
    finally:
        assert client("release-testing-config", *flags(guarded))[0] == 0


def test_swap_through_the_environment_replaces_the_routes(gateway_factory, upstream):
    gw = gateway_factory(doc_for(upstream, "/first"), extra_args=["--sToken", TOKEN])
    with ConfigFile(doc_for(upstream, "/second", path="/s")) as name:
        env = {"GATEWAY_CONFIG_PATH": name, "SUPPORT_HOST": "127.0.0.1", "SUPPORT_PORT": str(gw.support_port),
               "SUPPORT_TOKEN": TOKEN}
        assert client("swap-config", env=env) == (0, valid_report(name) + "Gateway config swapped.\n")
    assert requests.get(gw.url("/s/echo"), timeout=5).json()["path"] == "/second/s/echo"
    r = requests.get(gw.url("/r/echo"), timeout=5)
    assert (r.status_code, r.text) == (404, "API NOT FOUND")
    assert any(rec.get("message") == "Set new gateway config" for rec in gw.log_records())


def test_swap_of_a_file_with_errors_sends_nothing(gateway_factory, upstream):
    gw = gateway_factory(doc_for(upstream, "/first"), extra_args=["--sToken", TOKEN])
    broken = gateway_config(servers={"up": upstream.url("/second")},
                            routes={"r": {"TargetServer": "nowhere", "PathPattern": "/r"}})
    with ConfigFile(broken) as name:
        assert client("swap-config", "--gConfigPath", name, *flags(gw)) == (1, f"""Checking {name}

ERRORS (1)
  1. Route targets a server that doesn't exist
     Where: route r, server nowhere
     Fix:   Set TargetServer to a name defined under ServerConfigs.

WARNINGS (5)
  1. No auth method defined
     Fix:   {FIXES["No auth method defined"]}
  2. No client id rules defined
     Fix:   {FIXES["No client id rules defined"]}
  3. No header rules defined
     Fix:   {FIXES["No header rules defined"]}
  4. No usage control rules defined
     Fix:   {FIXES["No usage control rules defined"]}
  5. Server is unreachable
     Where: server up
     Fix:   No route targets this server. Add a route for it or remove the server.

✗ 1 error, 5 warnings. The gateway will not start with this config.
Only the file structure is checked; key files and backend reachability are verified when the gateway starts.
The config has errors, nothing was sent.
""")
    assert requests.get(gw.url("/r/echo"), timeout=5).json()["path"] == "/first/r/echo"
    assert not any(rec.get("message") == "Set new gateway config" for rec in gw.log_records())


def running_fingerprint(gw):
    r = requests.get(f"http://127.0.0.1:{gw.support_port}/api/v1/gateway/config",
                     headers={"Authorization": f"Bearer {TOKEN}"}, timeout=5)
    assert r.status_code == 200
    return r.headers["X-Velquor-Config-Fingerprint"]


def test_diff_config_shows_what_a_swap_would_change(gateway_factory, upstream):
    running = gateway_config(servers={"up": upstream.url("/first"), "legacy": upstream.url("/legacy")},
                             routes={"r": {"TargetServer": "up", "PathPattern": "/r"},
                                     "old": {"TargetServer": "legacy", "PathPattern": "/old"}})
    gw = gateway_factory(running, extra_args=["--sToken", TOKEN])
    before = running_fingerprint(gw)
    proposed = gateway_config(servers={"up": upstream.url("/second"), "billing": upstream.url("/billing")},
                              routes={"r": {"TargetServer": "up", "PathPattern": "/r", "AddPrefixToFinalRoute": "/v2",
                                            "HeaderRule": "strip"},
                                      "bill": {"TargetServer": "billing", "PathPattern": "/bill"}},
                              Rules={"HeaderRules": {"strip": {"Mode": "All", "Remove": ["X-Debug"]}}})
    warnings = ["No auth method defined", "No client id rules defined", "No usage control rules defined"]
    with ConfigFile(proposed) as name:
        status, out = client("diff-config", "--gConfigPath", name, *flags(gw))
        report = valid_report(name, warnings).replace("1 server, 1 route", "2 servers, 2 routes")
        assert out.startswith(report), out
        summary = out[len(report):].splitlines()
        assert status == 0
        assert summary[0].startswith(f"Running config {before}, file config ")
        proposed_fingerprint = summary[0].removeprefix(f"Running config {before}, file config ").removesuffix(":")
        assert len(proposed_fingerprint) == 12
        assert summary[1:] == [
            "  servers:      + billing   ~ up (URL)   - legacy",
            "  routes:       + bill   ~ r (AddPrefixToFinalRoute, HeaderRule)   - old",
            "  header rules: + strip",
            'Nothing was swapped; "swap-config" applies the file.',
        ]
        # Nothing was swapped.
        assert running_fingerprint(gw) == before
        assert requests.get(gw.url("/old/echo"), timeout=5).status_code == 200
        assert not any(rec.get("message") == "Set new gateway config" for rec in gw.log_records())

        # Once swapped in, the file matches and runs under the fingerprint the diff showed.
        assert client("swap-config", "--gConfigPath", name, *flags(gw))[0] == 0
        assert running_fingerprint(gw) == proposed_fingerprint
        assert client("diff-config", "--gConfigPath", name, *flags(gw)) == (
            0, report + f"No changes: the file matches the running config ({proposed_fingerprint}).\n")


def test_diff_config_of_a_file_with_errors_sends_nothing(guarded, upstream):
    broken = gateway_config(servers={"up": upstream.url("/second")},
                            routes={"r": {"TargetServer": "nowhere", "PathPattern": "/r"}})
    with ConfigFile(broken) as name:
        status, out = client("diff-config", "--gConfigPath", name, *flags(guarded))
    assert status == 1
    assert "ERRORS (1)\n  1. Route targets a server that doesn't exist\n" in out
    assert out.endswith("✗ 1 error, 5 warnings. The gateway will not start with this config.\n"
                        "Only the file structure is checked; key files and backend reachability are verified when "
                        "the gateway starts.\n"
                        "The config has errors, nothing was sent.\n")


def test_value_without_a_json_form_is_not_sent(upstream):
    # YAML's not-a-number passes the check; only sending needs a JSON form. Sending would
    # fail on the closed port with a message of its own.
    text = ("ApiVersion: v1Beta\n"
            "Rules:\n  AccessLogRules:\n    a:\n      MinLatencyMs: .nan\n"
            "GlobalConfig:\n  AccessLogRule: a\n"
            f"ServerConfigs:\n  up:\n    URL: {upstream.url('/testing')}\n"
            "ServerRoutes:\n  r:\n    TargetServer: up\n    PathPattern: /r\n")
    with ConfigFile(text) as name:
        assert client("set-testing-config", "--gConfigPath", name, "--sPort", str(free_port())) == (
            1, valid_report(name) + "encode config: json: unsupported value: NaN\n")


@pytest.mark.parametrize("token_args,env", [
    ([], {}),
    (["--sToken", "wrong"], {}),
    ([], {"SUPPORT_TOKEN": "wrong"}),
    (["--sToken", "wrong"], {"SUPPORT_TOKEN": TOKEN}),  # the flag wins over its variable
])
def test_refused_token(guarded, upstream, token_args, env):
    where = ["--sHost", "127.0.0.1", "--sPort", str(guarded.support_port)]
    assert client("release-testing-config", *where, *token_args, env=env) == (1, TOKEN_REFUSED)
    with ConfigFile(doc_for(upstream, "/testing")) as name:
        for command in ("set-testing-config", "diff-config"):
            assert client(command, "--gConfigPath", name, *where, *token_args, env=env) == (
                1, valid_report(name) + TOKEN_REFUSED)
    assert via_testing_proxy(guarded, "/r/echo").status_code == 404


def test_token_from_the_environment_is_used(guarded):
    env = {"SUPPORT_TOKEN": TOKEN, "SUPPORT_PORT": str(guarded.support_port)}
    assert client("release-testing-config", env=env) == (
        1, "The support server answered 400 Bad Request.\nTesting gateway config not set\n")


def test_unreachable_support_server(upstream):
    port = free_port()
    assert client("release-testing-config", "--sPort", str(port), "--sToken", TOKEN) == (
        1, f"Could not reach the support server: DELETE http://127.0.0.1:{port}/api/v1/gateway/testing/config: "
           f"connection failed: Connection refused\n" + UNREACHABLE_HINT)
    with ConfigFile(doc_for(upstream, "/testing")) as name:
        assert client("swap-config", "--gConfigPath", name, "--sHost", "::1", "--sPort", str(port)) == (
            1, valid_report(name) + f"Could not reach the support server: POST http://[::1]:{port}"
                                    f"/api/v1/gateway/config/swap: connection failed: Connection refused\n"
               + UNREACHABLE_HINT)


@pytest.mark.parametrize("timeout_args,env,shown", [
    (["--sTimeout", "300ms"], {}, "300ms"),
    ([], {"SUPPORT_TIMEOUT": "400ms"}, "400ms"),
    (["--sTimeout", "0.3s"], {"SUPPORT_TIMEOUT": "1h"}, "300ms"),
])
def test_support_server_too_slow(timeout_args, env, shown):
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(8)  # accepts connections, never answers
    port = silent.getsockname()[1]
    try:
        start = time.monotonic()
        assert client("release-testing-config", "--sPort", str(port), *timeout_args, env=env) == (
            1, f"Could not reach the support server: DELETE http://127.0.0.1:{port}/api/v1/gateway/testing/config: "
               f"no answer within {shown}\n" + UNREACHABLE_HINT)
        assert time.monotonic() - start < 15  # the short timeout held (one case has SUPPORT_TIMEOUT=1h)
    finally:
        silent.close()


def test_file_that_cannot_be_checked():
    for command in ("set-testing-config", "swap-config", "diff-config"):
        assert client(command, "--sPort", "1") == (
            1, "No config file was given.\n"
               "Pass --gConfigPath <file name> or set the GATEWAY_CONFIG_PATH environment variable.\n")
        assert client(command, "--gConfigPath", "e2e-missing.yaml", "--sPort", "1") == (
            1, 'The config file "e2e-missing.yaml" doesn\'t exist in "/etc/velquor-beta/gateway/" '
               "(only files inside this folder are allowed).\n"
               "Check --gConfigPath / GATEWAY_CONFIG_PATH.\n")


def test_arguments_are_refused():
    # One line on standard error that names what was wrong and where to read more; nothing else.
    cases = [
        (["--token", "x"], "unknown flag --token"),
        (["-c", "x.yaml"], "unknown flag -c"),
        (["--sport", "1"], "unknown flag --sport"),
        (["extra"], "unexpected argument extra"),
        (["--sTimeout", "soon"], 'invalid argument "soon" for "--sTimeout" flag: time: invalid duration "soon"'),
    ]
    for command in ("set-testing-config", "release-testing-config", "swap-config", "diff-config", "check"):
        for args, first in cases:
            if command == "check" and args[0] in ("extra", "--sTimeout", "--sport"):
                continue  # check takes trailing arguments and has no support flags
            proc = run_velquor(command, *args, env=CLEAN_ENV)
            assert (proc.returncode, proc.stdout, proc.stderr) == (
                1, "", f"{first}; see `velquor {command} --help`\n"), (command, args)
    for command in ("docs", "request-feature", "report-bug"):
        proc = run_velquor(command, "extra", env=CLEAN_ENV)
        assert (proc.returncode, proc.stdout, proc.stderr) == (
            1, "", "Error: The following argument was not expected: extra\n")


HELP_TEXTS = {
    "docs": "Docs: https://docs.velquor.dev\n",
    "request-feature": """
Have an idea? We'd love to hear it!

Send an email to support@velquor.dev with the subject "Feature request".

To help us understand it, tell us:
  - What you are trying to do
  - What is hard or impossible today
  - How you imagine it working

Every request is read by the team. Thank you for helping shape Velquor!
""",
    "report-bug": """
Found a bug? Sorry about that, and thank you for telling us!

Send an email to support@velquor.dev with the subject "Bug report".

Please include:
  - Velquor version: v0.2.0-beta
  - What you did and what you expected to happen
  - What happened instead (error messages and log lines help a lot)
  - Your config file, with secrets removed (run "velquor check" on it first)
  - How you reproduce

The more detail you give, the faster we can fix it.
""",
}


@pytest.mark.parametrize("command", list(HELP_TEXTS))
def test_help_commands(command):
    assert client(command) == (0, HELP_TEXTS[command])


def test_help_of_a_client_command():
    assert client("release-testing-config", "--help", env={"SUPPORT_PORT": "9191", "SUPPORT_TOKEN": TOKEN}) == (0, """
Asks the support server of a running gateway to drop its testing config.

The support server is reached with --sHost, --sPort and --sToken (SUPPORT_HOST, SUPPORT_PORT,
SUPPORT_TOKEN).

EXIT CODE
  0   the testing config was released
  1   no testing config is set, the support server is unreachable or it refused the request

Questions or bugs? Write to support@velquor.dev
Documentation: https://docs.velquor.dev

Usage: velquor release-testing-config [OPTIONS]

Options:
  -h,--help                   help for release-testing-config
  --sHost TEXT=127.0.0.1      host of the support server (defaults to $SUPPORT_HOST)
  --sPort TEXT=9191           port of the support server (defaults to $SUPPORT_PORT)
  --sToken TEXT               bearer token of the support server. never logged (defaults to $SUPPORT_TOKEN)
  --sTimeout TEXT=15s         max time to wait for the support server, e.g. 30s (defaults to $SUPPORT_TIMEOUT)

Examples:
  velquor release-testing-config --sToken $TOKEN

""")
