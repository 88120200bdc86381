"""The room client heard by a real LiveKit client.

rtc_send (built from tests/tools) publishes a 1000 Hz tone through the room
client to a livekit-server on the test's own LAN namespace; the listening
phone (listener.py, the LiveKit Python SDK) subscribes and says what it
hears. Then the sender stops and the server must drop it at once.

The sender runs beside the server, or in a namespace of its own at the far
end of a veth pair, where UDP towards the server may also be dropped: then
the media must come over TCP to the server's rtc.tcp_port."""

import json
import re
import signal
import subprocess
import sys

import pytest
from livekit import api

from conftest import TOOLS_BIN, binary
from lifeline import lifeline
from rig import E2E, LAN, ns_socket, stop_process, wait_until

KEY = "rtc-e2e"
SECRET = "rtc-e2e-secret-0123456789abcdef0123456789"
PORT = 7880
TCP_PORT = 7881
ROOM = "nave"
TONE = 1000


def server_up(netns):
    s = ns_socket(netns.name)
    s.settimeout(1)
    try:
        s.connect((LAN, PORT))
        return True
    except OSError:
        return False
    finally:
        s.close()


@pytest.fixture
def media_server(lan, tmp_path):
    exe = TOOLS_BIN / "livekit-server"
    if not exe.exists():
        pytest.skip(f"{exe} is missing: run scripts/setup")
    config = tmp_path / "livekit.yaml"
    config.write_text(
        f"port: {PORT}\n"
        "rtc:\n"
        f"  tcp_port: {TCP_PORT}\n"
        "  udp_port: 7882\n"
        "  use_external_ip: false\n"
        f"  node_ip: {LAN}\n"
        # Only an address of the namespace itself in the join answer's ICE
        # server list, so no client looks for public STUN servers.
        f"  stun_servers: [\"{LAN}:3478\"]\n"
        "keys:\n"
        f"  {KEY}: {SECRET}\n"
        "logging:\n"
        "  level: warn\n")
    log = open(tmp_path / "livekit.log", "w")
    proc = lan.popen([exe, "--config", config], stdout=log, stderr=subprocess.STDOUT)
    try:
        wait_until(lambda: server_up(lan), 20, message="livekit-server did not start")
        yield lan
    finally:
        stop_process(proc, 10)
        log.close()


def token(identity, **grants):
    return (api.AccessToken(KEY, SECRET).with_identity(identity)
            .with_grants(api.VideoGrants(room=ROOM, **grants)).to_jwt())


def phone(netns, what, *args, timeout=60):
    r = netns.run([sys.executable, E2E / "listener.py", what, "--url", f"ws://{LAN}:{PORT}",
                   "--key", KEY, "--secret", SECRET, "--room", ROOM, *args],
                  capture_output=True, text=True, timeout=timeout)
    assert r.returncode in (0, 1), r.stderr[-2000:]
    return json.loads(r.stdout)


def identities(netns):
    return {p["identity"] for p in phone(netns, "participants")["participants"]}


# The sender's side of the link, and what becomes of the UDP it sends there.
SENDER = "10.78.0.2"
GATEWAY = "10.78.0.1"
SENDER_LINK = "eth1"
# Each case: where the sender runs (see sender_namespace) and the earlier
# frames each packet repeats (None: the room client's own, RED; 0: plain Opus).
NETWORKS = {"one namespace": (None, None), "one namespace, plain Opus": (None, 0),
            "over a veth": ("accept", None), "over a veth, UDP dropped": ("drop", None)}


def sender_namespace(request, server, udp):
    """Where rtc_send runs: the server's namespace, or one behind a veth
    pair whose UDP out of SENDER_LINK is counted and then let through
    (udp "accept") or dropped ("drop")."""
    if udp is None:
        return server
    ns = request.getfixturevalue("other_netns")
    server.link(ns, "eth2", f"{GATEWAY}/24", SENDER_LINK, f"{SENDER}/24")
    ns.ip("route", "add", "default", "via", GATEWAY)
    rules = (f'table netdev link {{\n chain out {{ type filter hook egress device "{SENDER_LINK}" '
             f"priority 0; meta l4proto udp counter {udp}; }}\n}}\n")
    ns.run(["nft", "-f", "-"], input=rules, text=True, check=True)
    return ns


def udp_out(ns):
    """UDP packets that have left through SENDER_LINK (or been dropped there)."""
    out = ns.run(["nft", "list", "table", "netdev", "link"], capture_output=True, text=True,
                 check=True).stdout
    return int(re.search(r"counter packets (\d+)", out).group(1))


def tcp_out(ns):
    """Segments sent from ns over its TCP connections to the server's rtc.tcp_port."""
    out = ns.run(["ss", "-Htni", "state", "established", "dst", f"{LAN}:{TCP_PORT}"],
                 capture_output=True, text=True, check=True).stdout
    return sum(int(n) for n in re.findall(r"\bsegs_out:(\d+)", out))


@pytest.mark.parametrize("udp,redundancy", NETWORKS.values(), ids=NETWORKS.keys())
def test_a_phone_hears_the_published_track(media_server, request, udp, redundancy):
    netns = media_server
    sender_ns = sender_namespace(request, netns, udp)
    tone = subprocess.Popen(
        ["/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi",
         "-i", f"sine=frequency={TONE}:sample_rate=48000:duration=60", "-ac", "1",
         "-c:a", "libopus", "-b:a", "64k", "-frame_duration", "20",
         "-page_duration", "20000", "-f", "ogg", "pipe:1"],
        stdout=subprocess.PIPE, preexec_fn=lifeline())
    sender = sender_ns.popen(
        [binary("rtc_send"), f"ws://{LAN}:{PORT}",
         token("bridge-nave", room_join=True, can_publish=True, can_subscribe=False),
         "Nave", *([] if redundancy is None else [str(redundancy)])],
        stdin=tone.stdout, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    tone.stdout.close()
    try:
        line = sender.stdout.readline().strip()
        assert line == "published", sender.stderr.read()

        got = phone(netns, "listen", "--seconds", "1", "--wait", "20")
        assert len(got["tracks"]) == 1, got
        [track] = got["tracks"]
        assert track["participant"] == "bridge-nave"
        assert track["name"] == "Nave"
        assert track["source"] == 2  # microphone
        assert abs(track["frequency"] - TONE) <= 10, track
        assert track["rms"] > 100, track
        assert "bridge-nave" in identities(netns)
        if udp == "accept":
            # The media crossed the link as UDP: a second's worth at least.
            assert udp_out(sender_ns) >= 50
        elif udp == "drop":
            # UDP was tried and lost; the media came over TCP instead.
            assert udp_out(sender_ns) > 0
            assert tcp_out(sender_ns) >= 50

        # Stopping the sender leaves the room: the server drops it at once
        # rather than after the ~20 s a vanished peer would take.
        sender.send_signal(signal.SIGTERM)
        assert sender.wait(10) == 0, sender.stderr.read()
        wait_until(lambda: "bridge-nave" not in identities(netns), 5,
                   message="the sender is still in the room")
    finally:
        if sender.poll() is None:
            sender.kill()
            sender.wait()
        tone.kill()
        tone.wait()
