"""The local demonstration, as a newcomer sees it: the settings page reached
from this computer through the forwarder, pairing, and a browser here that
hears a live feed on the listener page. Ctrl+C leaves nothing behind, at any
moment; a demo killed outright takes everything it started with it."""

import json
import os
import pathlib
import queue
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.request

import pytest

from conftest import ROOT, TOOLS_BIN, binary, namespace_name, remove_namespace
from lifeline import interrupt, lifeline
from rig import browse, wait_until

NAME = namespace_name("d")
# The church LAN's link is on this computer itself: a net of this run's own.
NET = f"10.213.{100 + os.getpid() % 100}"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def as_background_job():
    """A preexec_fn that starts the demo as a shell starts a background job,
    with Ctrl+C ignored (test runs often are started so); it must stop on
    Ctrl+C all the same. Like every child of the tests, it dies with them."""
    line = lifeline()

    def in_child():
        line()
        signal.signal(signal.SIGINT, signal.SIG_IGN)

    return in_child


@pytest.fixture
def demo():
    if os.geteuid() != 0 or shutil.which("ip") is None:
        pytest.skip("network namespaces need root and iproute2")
    app = binary("ambrel")
    for need in (TOOLS_BIN / "livekit-server", ROOT / "tools/demo/node_modules/livekit-client"):
        if not need.exists():
            pytest.fail(f"{need} is missing (scripts/setup, scripts/run)")
    settings_port, listener_port = free_port(), free_port()
    proc = subprocess.Popen(
        [sys.executable, ROOT / "tools/demo/demo.py", "--binary", app, "--pair", "--name", NAME,
         "--net", NET, "--settings-port", str(settings_port),
         "--listener-port", str(listener_port)],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
        preexec_fn=as_background_job())
    proc.settings_port, proc.listener_port = settings_port, listener_port
    lines = queue.Queue()
    seen = []

    def read():
        for line in proc.stdout:
            seen.append(line.rstrip("\n"))
            lines.put(line.rstrip("\n"))

    threading.Thread(target=read, daemon=True).start()

    def expect(text, timeout=60):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                if text in lines.get(timeout=1):
                    return
            except queue.Empty:
                pass
            assert proc.poll() is None or not lines.empty(), "\n".join(seen[-40:])
        raise AssertionError(f"never printed {text!r}:\n" + "\n".join(seen[-40:]))

    def stopped():
        """Ctrl+C: the demo ends well and takes its namespace with it."""
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=30) == 0, "\n".join(seen[-40:])
        assert "demo | stopped" in seen
        assert NAME not in subprocess.run(["ip", "netns", "list"], capture_output=True,
                                          text=True).stdout

    proc.expect, proc.seen, proc.stopped = expect, seen, stopped
    try:
        yield proc
    finally:
        try:
            interrupt(proc, 30)
        finally:
            # Whatever the demo left, with everything still running in it.
            remove_namespace(NAME)


def test_demo_pairs_and_a_browser_here_hears_the_feed(demo):
    demo.expect("paired from the command line: Paired.")
    demo.expect(f"Settings page:  http://127.0.0.1:{demo.settings_port}/")
    demo.expect("Main stage: live")

    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(f"http://127.0.0.1:{demo.settings_port}/status.json", timeout=10) as r:
        st = json.loads(r.read())
    assert st["paired"] and st["church"] == "Grace Chapel"
    assert st["serverUrl"] == f"ws://{NET}.2:7880"

    got = browse(None, "listen", f"http://127.0.0.1:{demo.listener_port}/", "Main stage")
    heard = got["heard"]["stage"]
    assert heard["track"] == "Main stage"
    assert abs(heard["hz"] - 1200) <= 30 and heard["rms"] > 0.001
    # The feed is published as RED and the browser takes it: each packet
    # carries its Opus frame and the two before it, which the browser
    # already has and discards (its stats name the decoder, Opus, either way).
    stats = got["stats"]
    assert "audio/red" in stats["negotiated"], stats
    assert stats["packetsDiscarded"] >= stats["packetsReceived"], stats

    demo.stopped()


# Moments of the start: what the demo has printed last when Ctrl+C comes.
@pytest.mark.parametrize("moment", ["orbel-standin: serving", "ambrel | ",
                                    "paired from the command line"])
def test_ctrl_c_while_the_demo_starts_stops_it_cleanly(demo, moment):
    demo.expect(moment)
    demo.stopped()


def started(pid):
    """pid's start time, which tells it from a later process with its
    number, or None once it has ended (a zombie has ended)."""
    try:
        fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return None if fields[0] == "Z" else fields[19]


def running_in(name):
    """(command name, pid, start time) of each process in the namespace."""
    found = []
    for pid in subprocess.run(["ip", "netns", "pids", name], capture_output=True,
                              text=True).stdout.split():
        try:
            found.append((pathlib.Path(f"/proc/{pid}/comm").read_text().strip(), pid,
                          started(pid)))
        except OSError:
            pass
    return found


def test_a_demo_killed_outright_takes_what_it_started_with_it(demo):
    demo.expect("Main stage: live")

    def everything():
        """All that runs, once Ambrel's own children are among it: the
        media server and the captures."""
        found = running_in(NAME)
        return found if {"ambrel", "livekit-server", "ffmpeg"} <= {n for n, _, _ in found} else []

    inside = wait_until(everything, 20)

    demo.kill()
    demo.wait()

    def left():
        return [name for name, pid, start in inside if start and started(pid) == start]

    wait_until(lambda: not left(), 10, message=lambda: f"still running: {left()}")
