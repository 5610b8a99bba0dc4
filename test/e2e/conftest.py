"""Fixtures of the end-to-end suite: a real upstream process and real gateway processes.

The gateway binary is $VELQUOR_BIN, or build/src/velquor in this repository.
Gateways read their configuration from /etc/velquor-beta/gateway/, so each one
gets a file of its own there (e2e-<random>.yaml), removed when it stops.
"""

import json
import os
import select
import subprocess
import sys
from pathlib import Path

import pytest

from harness import BIN, HERE, GatewayFactory, Upstream, free_port, standard_config, stop_process
from rawupstream import RawUpstream


def pytest_configure(config):
    config.addinivalue_line("markers", "heavy: large transfers (hundreds of MiB); deselect with -m 'not heavy'")


def pytest_collection_modifyitems(config, items):
    if BIN.is_file() and os.access(BIN, os.X_OK):
        return
    skip = pytest.mark.skip(
        reason=f"velquor binary not found at {BIN}: build it (ninja -C build velquor) or set VELQUOR_BIN")
    for item in items:
        if HERE in Path(str(item.fspath)).resolve().parents:
            item.add_marker(skip)


@pytest.fixture(scope="session")
def upstream():
    proc = subprocess.Popen([sys.executable, str(HERE / "upstream.py")],
                            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    try:
        ready, _, _ = select.select([proc.stdout], [], [], 20)
        line = proc.stdout.readline() if ready else b""
        if not line:
            raise RuntimeError("upstream did not start")
        ports = json.loads(line)
        yield Upstream(proc, ports["http_port"], ports["ws_port"])
    finally:
        stop_process(proc, timeout=5)


@pytest.fixture(scope="module")
def raw_upstream():
    """A scripted upstream of raw sockets, one per test module."""
    up = RawUpstream()
    yield up
    up.close()


@pytest.fixture(scope="module")
def gateway_factory(tmp_path_factory):
    factory = GatewayFactory(tmp_path_factory.mktemp("gateway"))
    yield factory
    factory.cleanup()


@pytest.fixture(scope="module")
def gateway(gateway_factory, upstream):
    """One gateway per test module with the standard routes; must still be running at the end."""
    gw = gateway_factory(standard_config(upstream, free_port()))
    yield gw
    assert gw.alive(), "the gateway died during the module: " + gw.describe()
