"""--gConfigWatch: the gateway reloads its configuration file when it changes, however the
file is replaced, and keeps running on what it has when the file goes or breaks."""

import os
import shutil
import signal
import time
import uuid
from pathlib import Path

import pytest
import requests

from harness import CONFIG_DIR, to_yaml, wait_for, write_config
from test_signals import SteadyLoad, config_with, messages, reload_series, METRICS

WATCH = ["--gConfigWatch", *METRICS]


def reloads(gw):
    return sum(1 for rec in gw.log_records() if rec.get("message") == "Configuration reloaded")


def status(gw, path):
    return requests.get(gw.url(path), timeout=10).status_code


def write_in_place(path, text):
    with open(path, "r+") as f:  # the same inode, truncated and written, as `>` does
        f.truncate(0)
        f.write(text)


def rename_over(path, text):
    tmp = path.with_name(f".{path.name}.swp")  # an editor's temporary file
    tmp.write_text(text)
    os.replace(tmp, path)


@pytest.fixture
def configmap():
    """A folder laid out like a Kubernetes ConfigMap volume: the file is a link through
    "..data" to a timestamped folder, and an update swaps "..data" to a new one."""
    folder = CONFIG_DIR / f"e2e-cm-{uuid.uuid4().hex[:8]}"
    folder.mkdir(parents=True)

    def publish(text, generation):
        data = folder / f"..2027_01_0{generation}_00_00_00.{generation}"
        data.mkdir()
        (data / "gateway.yaml").write_text(text)
        old = os.readlink(folder / "..data") if (folder / "..data").is_symlink() else None
        tmp = folder / "..data_tmp"
        os.symlink(data.name, tmp)
        os.replace(tmp, folder / "..data")
        if old:
            shutil.rmtree(folder / old)
        if not (folder / "gateway.yaml").is_symlink():
            os.symlink("..data/gateway.yaml", folder / "gateway.yaml")

    try:
        yield folder, publish
    finally:
        shutil.rmtree(folder, ignore_errors=True)


@pytest.mark.parametrize("change", [write_in_place, rename_over], ids=["in-place", "rename-replace"])
def test_a_changed_file_is_reloaded_under_load(gateway_factory, upstream, change):
    gw = gateway_factory(config_with(upstream, "r"), extra_args=WATCH)
    assert status(gw, "/added/echo") == 404
    with SteadyLoad(gw.url("/r/echo")):
        change(Path(gw.config_file), to_yaml(config_with(upstream, "r", "added")) + "\n")
        assert wait_for(lambda: status(gw, "/added/echo") == 200)
    assert reloads(gw) == 1
    assert reload_series(gw) == ({"success": 2}, 1)
    reloaded = [rec for rec in gw.log_records() if rec.get("message") == "Configuration reloaded"]
    assert len(reloaded[0]["fingerprint"]) == 12


def test_a_configmap_update_is_reloaded(gateway_factory, upstream, configmap):
    folder, publish = configmap
    publish(to_yaml(config_with(upstream, "r")) + "\n", 1)
    name = f"{folder.name}/gateway.yaml"
    gw = gateway_factory(None, extra_args=WATCH, config_name=name)
    with SteadyLoad(gw.url("/r/echo")):
        publish(to_yaml(config_with(upstream, "r", "added")) + "\n", 2)
        assert wait_for(lambda: status(gw, "/added/echo") == 200)
        publish(to_yaml(config_with(upstream, "r", "added", "third")) + "\n", 3)
        assert wait_for(lambda: status(gw, "/third/echo") == 200)
    assert reloads(gw) == 2


def test_a_deleted_or_broken_file_keeps_the_running_configuration(gateway_factory, upstream):
    gw = gateway_factory(config_with(upstream, "r"), extra_args=WATCH)
    path = Path(gw.config_file)
    with SteadyLoad(gw.url("/r/echo")):
        path.unlink()
        assert wait_for(lambda: ("warn", "The configuration file can't be read; the running configuration stays")
                        in messages(gw))
        path.write_text("Servers: [\n")
        assert wait_for(lambda: ("error", "Configuration reload failed; the running configuration stays")
                        in messages(gw))
    assert gw.alive()
    assert reload_series(gw) == ({"success": 1, "error": 1}, 0)

    # The file repaired: taken at once.
    write_config(path, config_with(upstream, "r", "added"))
    assert wait_for(lambda: status(gw, "/added/echo") == 200)
    assert reload_series(gw) == ({"success": 2, "error": 1}, 1)


def test_events_that_leave_the_bytes_alone_reload_nothing(gateway_factory, upstream):
    gw = gateway_factory(config_with(upstream, "r"), extra_args=WATCH)
    path = Path(gw.config_file)
    same = path.read_text()
    os.utime(path)                        # touched
    write_in_place(path, same)            # rewritten with the same bytes
    rename_over(path, same)               # replaced by a copy
    (CONFIG_DIR / f"{path.name}.other").write_text("x")  # another file in the folder
    (CONFIG_DIR / f"{path.name}.other").unlink()
    time.sleep(1.5)  # past the quiet period and the longest delay
    assert reloads(gw) == 0

    # A hangup reload reads the file too: the watch then knows its bytes.
    write_config(path, config_with(upstream, "r", "added"))
    gw.proc.send_signal(signal.SIGHUP)
    assert wait_for(lambda: status(gw, "/added/echo") == 200)
    time.sleep(1.5)
    assert reloads(gw) == 1, "the watch did not reload the bytes the signal had loaded"


def test_without_the_flag_a_change_is_not_picked_up(gateway_factory, upstream):
    gw = gateway_factory(config_with(upstream, "r"))
    write_in_place(Path(gw.config_file), to_yaml(config_with(upstream, "r", "added")) + "\n")
    time.sleep(1.5)
    assert status(gw, "/added/echo") == 404
    assert not any(rec.get("logger") == "ConfigWatch" or rec.get("component") == "ConfigWatch"
                   for rec in gw.log_records())
