"""The room client heard by a real LiveKit client.

rtc_send (built from src/rtc) publishes a 1000 Hz tone through the room
client to a livekit-server on the test's own LAN namespace; the listening
phone (listener.py, the LiveKit Python SDK) subscribes and says what it
hears. Then the sender stops and the server must drop it at once."""

import json
import signal
import subprocess
import sys

import pytest
from livekit import api

from conftest import TOOLS_BIN, binary
from rig import E2E, LAN, ns_socket, wait_until

KEY = "rtc-e2e"
SECRET = "rtc-e2e-secret-0123456789abcdef0123456789"
PORT = 7880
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
        "  tcp_port: 7881\n"
        "  port_range_start: 50000\n"
        "  port_range_end: 50100\n"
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
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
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


def test_a_phone_hears_the_published_track(media_server):
    netns = media_server
    tone = subprocess.Popen(
        ["/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi",
         "-i", f"sine=frequency={TONE}:sample_rate=48000:duration=60", "-ac", "1",
         "-c:a", "libopus", "-b:a", "64k", "-frame_duration", "20",
         "-page_duration", "20000", "-f", "ogg", "pipe:1"],
        stdout=subprocess.PIPE)
    sender = netns.popen(
        [binary("rtc_send"), f"ws://{LAN}:{PORT}",
         token("bridge-nave", room_join=True, can_publish=True, can_subscribe=False),
         "Nave"],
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
