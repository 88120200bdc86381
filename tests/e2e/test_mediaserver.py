"""The media-server supervisor with the real livekit-server, inside a network
namespace of the test's own: the LAN address it picks and announces, restarts
after an address change and after the server dies, and a prompt stop."""

import json
import os
import queue
import re
import signal
import socket
import stat
import subprocess
import threading
import time

import pytest

from conftest import TOOLS_BIN, binary
from netns_socket import ns_socket

LAN = "10.77.0.2"


def server_pids(netns):
    pids = []
    for pid in netns.pids():
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().strip() == "livekit-server":
                    pids.append(pid)
        except OSError:
            pass
    return pids


def http_answer(netns, address):
    """The body that the server at address:7880 gives for "/", asked from
    inside the namespace, or None when it doesn't answer."""
    code = (
        "import urllib.request as u\n"
        "o = u.build_opener(u.ProxyHandler({}))\n"
        f"print(o.open('http://{address}:7880/', timeout=3).read().decode())\n"
    )
    r = netns.run(["python3", "-c", code], capture_output=True, text=True)
    return r.stdout.strip() if r.returncode == 0 else None


class Supervisor:
    """ambrel_supervise running in the namespace, asked through its stdin."""

    def __init__(self, netns, data_dir):
        if not (TOOLS_BIN / "livekit-server").exists():
            pytest.skip("livekit-server is not built (scripts/setup)")
        env = dict(os.environ, PATH=f"{TOOLS_BIN}:{os.environ.get('PATH', '')}")
        self.proc = netns.popen([binary("ambrel_supervise"), data_dir], env=env, text=True,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        self.replies = queue.Queue()
        self.log = []
        threading.Thread(target=self._read_replies, daemon=True).start()
        threading.Thread(target=self._read_log, daemon=True).start()

    def _read_replies(self):
        # The server shares this stream; only the driver writes JSON objects.
        for line in self.proc.stdout:
            try:
                reply = json.loads(line)
            except ValueError:
                continue
            if isinstance(reply, dict):
                self.replies.put(reply)

    def _read_log(self):
        for line in self.proc.stderr:
            self.log.append(line.rstrip("\n"))

    def ask(self, command, timeout=30):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        return self.replies.get(timeout=timeout)

    def status(self):
        return self.ask("status")

    def wait_for(self, what, timeout):
        end = time.monotonic() + timeout
        st = self.status()
        while not what(st):
            assert time.monotonic() < end, f"still {st}; log: {self.log}"
            time.sleep(0.1)
            st = self.status()
        return st

    def logged(self, text):
        # Each line starts with "YYYY/MM/DD HH:MM:SS ".
        return any(line[20:] == text for line in self.log)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def lan(netns):
    # The container bridge comes first in the system's order.
    netns.add_veth("docker0", "172.18.0.1/16")
    netns.add_veth("eth1", f"{LAN}/24")
    return netns


@pytest.fixture
def supervisor(lan, tmp_path):
    sup = Supervisor(lan, str(tmp_path / "data"))
    try:
        yield sup
    finally:
        sup.close()


def running_on(address):
    return lambda st: st["running"] and st["address"] == address


def test_picks_the_wired_address_over_the_container_bridge(supervisor):
    assert supervisor.ask("lanip") == {"lanip": LAN}


def test_server_announces_the_lan_address_and_stops_at_once(supervisor, lan, tmp_path):
    st = supervisor.wait_for(running_on(LAN), timeout=15)
    assert st == {"running": True, "address": LAN, "text": "", "url": f"ws://{LAN}:7880"}
    assert supervisor.logged(f"audio server on ws://{LAN}:7880")

    data = tmp_path / "data"
    yaml = data / "livekit.yaml"
    assert stat.S_IMODE(yaml.stat().st_mode) == 0o600
    lines = yaml.read_text().split("\n")
    assert len(lines) == 14 and lines[-1] == ""
    assert lines[3] == "  udp_port: 7882"
    assert lines[5] == f'  node_ip: "{LAN}"'
    settings = json.loads((data / "comms.json").read_text())
    assert lines[7] == f"  {settings['apiKey']}: {settings['apiSecret']}"

    deadline = time.monotonic() + 15
    while http_answer(lan, LAN) is None:
        assert time.monotonic() < deadline, "the server never answered"
        time.sleep(0.2)
    assert len(server_pids(lan)) == 1

    reply = supervisor.ask("stop")
    assert reply["stopped"] and reply["ms"] < 2000
    assert server_pids(lan) == []
    assert supervisor.proc.wait(timeout=10) == 0


def test_address_change_restarts_the_server_with_the_new_address(supervisor, lan, tmp_path):
    supervisor.wait_for(running_on(LAN), timeout=15)
    [first] = server_pids(lan)

    # The new address arrives before the old one leaves, so that there is
    # never a moment with only the bridge's address.
    lan.ip("addr", "add", "10.77.1.5/24", "dev", "eth1")
    lan.ip("addr", "del", f"{LAN}/24", "dev", "eth1")
    assert supervisor.ask("lanip") == {"lanip": "10.77.1.5"}

    st = supervisor.wait_for(running_on("10.77.1.5"), timeout=30)
    assert st["url"] == "ws://10.77.1.5:7880" and st["text"] == ""
    assert supervisor.logged("address changed to 10.77.1.5: restarting the audio server")
    assert '  node_ip: "10.77.1.5"\n' in (tmp_path / "data" / "livekit.yaml").read_text()
    assert first not in server_pids(lan)
    assert len(server_pids(lan)) == 1


def test_killed_server_comes_back_three_seconds_later(supervisor, lan):
    supervisor.wait_for(running_on(LAN), timeout=15)
    [first] = server_pids(lan)

    os.kill(first, signal.SIGKILL)
    st = supervisor.wait_for(lambda st: not st["running"], timeout=10)
    stopped = time.monotonic()
    assert st["text"] == "The audio server stopped: signal: killed"
    assert st["url"] == f"ws://{LAN}:7880"

    supervisor.wait_for(running_on(LAN), timeout=15)
    assert time.monotonic() - stopped >= 2.5
    [second] = server_pids(lan)
    assert second != first


def test_a_taken_media_port_is_told_until_it_is_free(supervisor, lan):
    # Another program holds the media port: the server says so on its
    # standard output and ends with status 0.
    taken = ns_socket(lan.name, kind=socket.SOCK_DGRAM)
    try:
        taken.bind(("0.0.0.0", 7882))
        # (It binds the port on each address it has, the container bridge's first.)
        why = r"listen udp [0-9.]+:7882: bind: address already in use"
        st = supervisor.wait_for(lambda st: st["text"], timeout=20)
        assert re.fullmatch("The audio server stopped: " + why, st["text"]), st
        assert any(re.search(" livekit-server: " + why + "$", line) for line in supervisor.log)
    finally:
        taken.close()
    supervisor.wait_for(running_on(LAN), timeout=15)
