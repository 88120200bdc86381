"""Many phones on one feed: 150 phones made with LiveKit's Go SDK
(ambrel-bench-phones, which scripts/setup builds into tools/bin; the
AMBREL_PHONES environment variable names another build) join the room of a
live feed of the real program in the test's namespace, and every one of them
receives the feed's packets over the media server's one UDP port."""

import importlib.machinery
import importlib.util
import json
import os
import pathlib

import pytest

from conftest import ROOT, TOOLS_BIN
from rig import LAN, all_live, heartbeat_after

PHONES = 150
STAGE = {"danteChannel": 12, "label": "Main stage", "room": "stage"}


def phones_program():
    path = pathlib.Path(os.environ.get("AMBREL_PHONES") or TOOLS_BIN / "ambrel-bench-phones")
    if not path.exists():
        pytest.fail(f"needs {path} (scripts/setup builds it)")
    return path


def bench():
    """bench/bench.py (scripts/bench) as a module: its phones part writes the media server's
    configuration itself."""
    loader = importlib.machinery.SourceFileLoader("bench", str(ROOT / "bench" / "bench.py"))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("bench", loader))
    loader.exec_module(module)
    return module


def test_150_phones_hear_one_feed(paired, orbel, lan):
    program = phones_program()
    orbel.set_plan([STAGE])
    heartbeat_after(paired, orbel)
    paired.wait_status(all_live("Main stage"), timeout=40)

    # The capacity bench measures the very configuration the program runs.
    comms = paired.comms()
    assert (paired.data / "livekit.yaml").read_text() == \
        bench().server_config(LAN, comms["apiKey"], comms["apiSecret"])

    # Generous bounds for each join and for the tracks to come: the phones
    # share the machine with the server and everything else running. Phones
    # arrive five a second, as a congregation does: joined all at once on two
    # busy cores, the server's own join deadline (a few seconds) runs out.
    seconds, rate, join, tracks = 10, 5, 60, 30
    r = lan.run([program, "--url", f"ws://{LAN}:7880", "--key", comms["apiKey"],
                 "--secret", comms["apiSecret"], "--room", STAGE["room"],
                 "--phones", PHONES, "--rate", rate, "--seconds", seconds,
                 "--join-timeout", join, "--track-wait", tracks],
                capture_output=True, text=True,
                timeout=PHONES / rate + join + tracks + seconds + 60)
    lines = [json.loads(line) for line in r.stdout.splitlines() if line.startswith("{")]
    final = next((line for line in lines if line.get("final")), None)
    assert final, f"no final line (exit {r.returncode}): {r.stdout[-1500:]} {r.stderr[-1500:]}"

    assert (final["joined"], final["failed"], final["subscribed"]) == (PHONES, 0, PHONES), final
    assert final["udp"] == PHONES, final
    # Every phone got packets, and most of what the feed sent. How much is
    # lost on a machine whose two cores the phones share with the server is
    # a measurement (scripts/bench --only phones), not this test's business.
    assert final["silent"] == 0, final
    assert final["delivery"] >= 0.5, final
