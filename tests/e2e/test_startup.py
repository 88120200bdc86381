"""The program's start and stop as a process: exit statuses, the single
instance rule, and an interrupt in no-tray mode."""

import http.server
import json
import os
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import binary
from lifeline import lifeline


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def env_without_display():
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    return env


def run(args, timeout=15, **env):
    return subprocess.run([str(binary("ambrel")), *args], capture_output=True, text=True,
                          timeout=timeout, env=dict(env_without_display(), **env))


def start(args):
    proc = subprocess.Popen([str(binary("ambrel")), *args], stderr=subprocess.PIPE, text=True,
                            env=env_without_display(), preexec_fn=lifeline())
    line = proc.stderr.readline()
    assert "Ambrel 1.0.1: settings at http://" in line, line
    return proc, line


@pytest.mark.parametrize("args,status,text", [
    (["-h"], 0, "Usage of"),
    (["--help"], 0, "-no-tray"),
    (["-bogus"], 2, "flag provided but not defined: -bogus"),
    (["-data"], 2, "flag needs an argument: -data"),
])
def test_command_line_statuses(args, status, text):
    done = run(args)
    assert done.returncode == status
    assert text in done.stderr


def test_data_directory_that_cannot_be_made(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    for mode in (["--no-tray"], []):
        done = run([*mode, "--data", str(blocker / "sub"), "--listen", f"127.0.0.1:{free_port()}"])
        assert done.returncode == 1
        assert "not a directory" in done.stderr.lower()
    # Without a display the message box goes to the log.
    assert f"It couldn't keep its settings in {blocker / 'sub'}: " in done.stderr


def test_second_copy_and_interrupt(tmp_path):
    addr = f"127.0.0.1:{free_port()}"
    first, line = start(["--no-tray", "--data", str(tmp_path), "--listen", addr])
    try:
        assert line.rstrip().endswith(f"settings at http://{addr}")
        assert json.loads((tmp_path / "comms.json").read_text())["apiKey"].startswith("R42")
        second = run(["--no-tray", "--data", str(tmp_path / "other"), "--listen", addr])
        assert second.returncode == 0
        assert "another comms bridge is already running (listen tcp " + addr in second.stderr
        # A copy with the tray asks the first one for its status: no proxy
        # named in the environment stands in the way (this one refuses all).
        proxy = "http://127.0.0.1:9"
        third = run(["--data", str(tmp_path / "other"), "--listen", addr],
                    http_proxy=proxy, HTTP_PROXY=proxy, ALL_PROXY=proxy)
        assert third.returncode == 0, third.stderr
        assert "Ambrel is already running" in third.stderr
        assert first.poll() is None, "the first copy is not disturbed"
    finally:
        t0 = time.monotonic()
        first.send_signal(signal.SIGINT)
        assert first.wait(timeout=10) == 0
    assert time.monotonic() - t0 < 7.5  # 5 s for the bridge, 2 s for the web server


def test_a_settings_file_nested_too_deeply_is_read_as_damaged(tmp_path):
    deep = '{"padding":' + "[" * 70000 + "]" * 70000 + ',"orbel":"http://127.0.0.1:1"}'
    (tmp_path / "comms.json").write_text(deep)
    first, _ = start(["--no-tray", "--data", str(tmp_path), "--listen", f"127.0.0.1:{free_port()}"])
    try:
        # Like any damaged file: new credentials and the default address.
        comms = json.loads((tmp_path / "comms.json").read_text())
        assert comms["apiKey"].startswith("R42") and comms["orbel"].startswith("https://")
    finally:
        first.send_signal(signal.SIGINT)
        assert first.wait(timeout=10) == 0


class FakeStatus(http.server.BaseHTTPRequestHandler):
    answer = (200, b"{}", 0)

    def do_GET(self):
        status, body, delay = self.answer
        time.sleep(delay)
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.mark.parametrize("answer,status,text", [
    ((200, b'{"version":"0.9","paired":false,"other":1}', 0), 0, "Ambrel is already running"),
    ((200, b'{"VERSION":"1.0.1","Paired":true}', 0), 0, "Ambrel is already running"),
    ((200, b'{"version":"1.0.1"}', 0), 1, "Another program on this computer is using port 4457"),
    ((200, b'{"version":null,"paired":true}', 0), 1, "is using port 4457"),
    ((404, b'{"version":"1","paired":true}', 0), 1, "is using port 4457"),
    ((200, b'{"version":"1","paired":true}', 3), 1, "is using port 4457"),
])
def test_address_held_by_another_program(tmp_path, answer, status, text):
    handler = type("Handler", (FakeStatus,), {"answer": answer})
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        addr = f"127.0.0.1:{server.server_address[1]}"
        done = run(["--data", str(tmp_path), "--listen", addr])
        assert done.returncode == status
        assert text in done.stderr
    finally:
        server.shutdown()
