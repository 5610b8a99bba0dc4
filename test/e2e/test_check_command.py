"""`velquor check`: the report on standard output, exit codes and colour."""

import os
import pty
import subprocess
import tty

import pytest

from harness import BIN, CONFIG_DIR, ConfigFile

# Without the variables that would change the command's defaults or its colour.
CLEAN_ENV = {k: v for k, v in os.environ.items() if not k.startswith("GATEWAY_") and k != "NO_COLOR"}

CLOSING = ("Only the file structure is checked; key files and backend reachability are verified when the "
           "gateway starts.\n")

VALID = """\
ApiVersion: v1Beta
ServerConfigs:
  a:
    URL: http://127.0.0.1:9000
  b:
    URL: http://127.0.0.1:9001
ServerRoutes:
  r1: {TargetServer: a, PathPattern: /a}
  r2: {TargetServer: b, PathPattern: /b}
  r3: {TargetServer: a, PathPattern: /c}
AuthMethods:
  jwt: {Mode: Bearer, SigningMethod: HS256, KeyRef: file:hmac.key, RefuseOnMissing: true, RefuseOnExpired: true}
Rules:
  HeaderRules:
    plain: {Mode: All}
  ClientIDRules:
    ip: {Modes: [IP]}
  UsageControlRules:
    perMinute: {RequestCount: 100, WindowTime: 1m}
"""

WITH_ERRORS = """\
ApiVersion: v1Beta
ServerConfigs:
  api:
    URL: http://127.0.0.1:9000
ServerRoutes:
  users:
    PathPatern: /users
    TargetServer: api
Rules:
  UsageControlRules:
    perMinute:
      RequestCount: abc
"""

# The issues the report lists for WITH_ERRORS.
WITH_ERRORS_ISSUES = ('  1. Unknown key "PathPatern"\n'
                      "     Where: line 7, in a route under ServerRoutes\n"
                      "     Fix:   Check the spelling (keys are case sensitive) or remove it.\n"
                      "  2. Wrong kind of value\n"
                      '     Where: line 12, got text "abc"\n'
                      "     Fix:   This key expects a number.\n")


def run_check(*args, env=None):
    return subprocess.run([str(BIN), "check", *args], capture_output=True, text=True, timeout=30,
                          stdin=subprocess.DEVNULL, env={**CLEAN_ENV, **(env or {})})


def run_on_terminal(*args, env=None):
    """Runs `velquor check` with a pseudo-terminal as standard output; returns (exit code, output)."""
    master, slave = pty.openpty()
    tty.setraw(slave)  # no "\r\n" translation
    try:
        proc = subprocess.Popen([str(BIN), "check", *args], stdout=slave, stderr=subprocess.DEVNULL,
                                stdin=subprocess.DEVNULL, env={**CLEAN_ENV, **(env or {})})
    finally:
        os.close(slave)
    chunks = []
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO once the child has closed its side
            break
        if not chunk:
            break
        chunks.append(chunk)
    os.close(master)
    return proc.wait(30), b"".join(chunks).decode()


def test_valid_file():
    with ConfigFile(VALID) as name:
        out = run_check("--gConfigPath", name)
    assert (out.returncode, out.stderr) == (0, "")
    assert out.stdout == (f"Checking {name}\n"
                          "\n"
                          "Found 2 servers, 3 routes and 1 auth method.\n"
                          "\n"
                          "✓ Config is valid, no issues found.\n" + CLOSING)


def test_file_with_errors_still_exits_0():
    with ConfigFile(WITH_ERRORS, schema_valid=False) as name:
        # The variable names the file; extra arguments are ignored.
        out = run_check("extra", env={"GATEWAY_CONFIG_PATH": name})
    assert (out.returncode, out.stderr) == (0, "")
    assert out.stdout == (f"Checking {name}\n"
                          "\n"
                          "ERRORS (2)\n" + WITH_ERRORS_ISSUES + "\n"
                          "✗ 2 errors, 0 warnings. The gateway will not start with this config.\n" + CLOSING)


@pytest.mark.parametrize("args,first_line", [
    (["--gConfigPath", "e2e-missing.yaml"],
     f'The config file "e2e-missing.yaml" doesn\'t exist in "{CONFIG_DIR}/" (only files inside this folder are '
     "allowed)."),
    (["--gConfigPath", "../gateway.yaml"],
     f'The config file "../gateway.yaml" can\'t be opened: it must be a file name inside "{CONFIG_DIR}/".'),
    (["--gConfigPath", "certs"], '"certs" is a directory, pass the config file itself.'),
])
def test_unusable_path_aborts(args, first_line):
    out = run_check(*args)
    assert (out.returncode, out.stdout, out.stderr) == (1, first_line + "\nCheck --gConfigPath / GATEWAY_CONFIG_PATH.\n",
                                                        "")


def test_no_file_given_aborts():
    out = run_check()
    assert (out.returncode, out.stderr) == (1, "")
    assert out.stdout == ("No config file was given.\n"
                          "Pass --gConfigPath <file name> or set the GATEWAY_CONFIG_PATH environment variable.\n")


def test_command_line_errors_print_one_line():
    out = run_check("--gBogus")
    assert (out.returncode, out.stdout, out.stderr) == (1, "", "unknown flag --gBogus; see `velquor check --help`\n")


def test_help():
    out = run_check("--help")
    assert out.returncode == 0
    assert out.stdout.startswith("Validates a gateway config file without starting the gateway.\n")
    assert "EXIT CODE\n  0   the check ran, even if the config has errors (read the report)\n" in out.stdout
    assert out.stdout.endswith("Examples:\n"
                               "  velquor check --gConfigPath gateway.yaml\n"
                               "  GATEWAY_CONFIG_PATH=gateway.yaml velquor check\n\n")


def test_colour_only_on_a_terminal_without_no_color():
    with ConfigFile(WITH_ERRORS, schema_valid=False) as name:
        code, coloured = run_on_terminal("--gConfigPath", name)
        code_no_color, no_color = run_on_terminal("--gConfigPath", name, env={"NO_COLOR": "1"})
        piped = run_check("--gConfigPath", name)
    assert code == code_no_color == piped.returncode == 0
    plain = (f"Checking {name}\n"
             "\n"
             "ERRORS (2)\n" + WITH_ERRORS_ISSUES + "\n"
             "✗ 2 errors, 0 warnings. The gateway will not start with this config.\n"
             "Only the file structure is checked; key files and backend reachability are verified when the gateway "
             "starts.\n")
    assert piped.stdout == plain
    assert no_color == plain
    assert coloured == (f"Checking {name}\n"
                        "\n"
                        "\x1b[31;1mERRORS (2)\x1b[0m\n" + WITH_ERRORS_ISSUES + "\n"
                        "\x1b[31;1m✗ 2 errors, 0 warnings. The gateway will not start with this config.\x1b[0m\n"
                        "\x1b[2mOnly the file structure is checked; key files and backend reachability are verified "
                        "when the gateway starts.\x1b[0m\n")


@pytest.mark.parametrize("document,flag,status", [
    (VALID, "--strict", 0),
    (VALID, "--strict=warnings", 0),
    (WITH_ERRORS, None, 0),                  # the default stays: the check ran
    (WITH_ERRORS, "--strict", 2),
    (WITH_ERRORS, "--strict=errors", 2),
    (WITH_ERRORS, "--strict=warnings", 2),
    (VALID.replace("  HeaderRules:\n    plain: {Mode: All}\n", ""), "--strict", 0),  # warnings only
    (VALID.replace("  HeaderRules:\n    plain: {Mode: All}\n", ""), "--strict=warnings", 2),
])
def test_strict_exit_status(document, flag, status):
    with ConfigFile(document, schema_valid=document is not WITH_ERRORS) as name:
        out = run_check("--gConfigPath", name, *([flag] if flag else []))
    assert out.returncode == status, out.stdout
    assert out.stdout.startswith(f"Checking {name}\n")


def test_strict_refuses_an_unknown_level():
    out = run_check("--gConfigPath", "x.yaml", "--strict=never")
    assert (out.returncode, out.stdout) == (1, "")
    assert out.stderr == "--strict: never not in {errors,warnings}; see `velquor check --help`\n"
