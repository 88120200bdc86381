"""The local demonstration, as a newcomer sees it: the settings page reached
from this computer through the forwarder, pairing, and a browser here that
hears a live feed on the listener page. Ctrl+C leaves nothing behind."""

import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import threading
import time
import urllib.request

import pytest

from conftest import ROOT, TOOLS_BIN, binary
from rig import browse

NAME = "ambrel-dtest"
SETTINGS_PORT, LISTENER_PORT = 14457, 18090


@pytest.fixture
def demo():
    if os.geteuid() != 0 or shutil.which("ip") is None:
        pytest.skip("network namespaces need root and iproute2")
    app = binary("ambrel")
    for need in (TOOLS_BIN / "livekit-server", ROOT / "tools/demo/node_modules/livekit-client"):
        if not need.exists():
            pytest.fail(f"{need} is missing (scripts/setup, scripts/run)")
    proc = subprocess.Popen(
        [sys.executable, ROOT / "tools/demo/demo.py", "--binary", app, "--pair", "--name", NAME,
         "--net", "10.213.78", "--settings-port", str(SETTINGS_PORT),
         "--listener-port", str(LISTENER_PORT)],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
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

    proc.expect, proc.seen = expect, seen
    try:
        yield proc
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGINT)
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()


def test_demo_pairs_and_a_browser_here_hears_the_feed(demo):
    demo.expect("paired from the command line: Paired.")
    demo.expect(f"Settings page:  http://127.0.0.1:{SETTINGS_PORT}/")
    demo.expect("Main stage: live")

    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(f"http://127.0.0.1:{SETTINGS_PORT}/status.json", timeout=10) as r:
        st = json.loads(r.read())
    assert st["paired"] and st["church"] == "Grace Chapel"
    assert st["serverUrl"] == "ws://10.213.78.2:7880"

    got = browse(None, "listen", f"http://127.0.0.1:{LISTENER_PORT}/", "Main stage")
    heard = got["heard"]["stage"]
    assert heard["track"] == "Main stage"
    assert abs(heard["hz"] - 1200) <= 30 and heard["rms"] > 0.001

    demo.send_signal(signal.SIGINT)
    assert demo.wait(timeout=30) == 0
    assert "demo | stopped" in demo.seen
    assert NAME not in subprocess.run(["ip", "netns", "list"], capture_output=True,
                                      text=True).stdout
