"""Listening from the settings page: how many phones are in each feed's
room, the page keeping its rows up to date with its own script, and the
feed played on this computer through /listen.

Channel k of the emulated Dante input carries a sine of 100*k Hz."""

import json
import os
import socket
import subprocess
import sys
import threading
import time

import pytest

from rig import (E2E, LAN, SETTINGS, all_live, browse, heartbeat_after, listen, ns_socket,
                 stop_process, wait_until)

STAGE = {"danteChannel": 12, "label": "Main stage", "room": "stage"}
WRITE_LIMIT_MS = 2000  # how long the program waits on a client that stopped reading
ARTIFACTS = E2E / "artifacts"


@pytest.fixture
def ambrel_args():
    return ("--stream-write-limit", str(WRITE_LIMIT_MS))


@pytest.fixture
def live(paired, orbel):
    orbel.set_plan([STAGE])
    heartbeat_after(paired, orbel)
    paired.wait_status(all_live("Main stage"), timeout=40)
    return paired


class Phone:
    """A listening phone that stays in the room until left."""

    def __init__(self, lan, app, room):
        self.proc = lan.popen([sys.executable, E2E / "listener.py", "stay", "--url",
                               f"ws://{LAN}:7880", "--data", app.data, "--room", room],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        assert line, f"the phone ended with {self.proc.wait()}"
        self.identity = json.loads(line)["joined"]

    def leave(self):
        self.proc.stdin.close()
        line = self.proc.stdout.readline()
        assert json.loads(line) == {"left": self.identity}

    def close(self):
        if self.proc.poll() is None:
            stop_process(self.proc, 5)


def listeners_within(app, want, limit=10):
    """Waits for the stage feed's count to read want; returns how long it took."""
    start = time.monotonic()
    wait_until(lambda: app.status()["feeds"][0]["listeners"] == want, limit, interval=0.05,
               message=lambda: f"listeners still {app.status()['feeds'][0]}")
    return round(time.monotonic() - start, 2)


def test_listener_counts_and_the_page(live, lan):
    assert live.status()["feeds"][0]["listeners"] == 0
    timings = {}
    phones = []
    try:
        phones.append(Phone(lan, live, "stage"))
        phones.append(Phone(lan, live, "stage"))
        timings["0 to 2"] = listeners_within(live, 2)
        assert "2 listening" in live.page()

        # The page in a browser: its script keeps the row up to date, and
        # Listen plays the feed here.
        got = browse(lan, "settings", f"http://{SETTINGS}/", "Main stage", "2 listening",
                     str(ARTIFACTS / "listen.png"))
        assert got["refused"] == []
        heard = got["heard"]
        assert heard["pressed"] and heard["played"] > 0.5, heard
        assert abs(heard["hz"] - 1200) <= 30 and heard["rms"] > 0.001, heard
        if "level" in live.status()["feeds"][0]:
            # The levels are there: the meter shows the tone.
            assert all(v is not None and v > -60 for v in got["meter"]), got["meter"]
        else:
            assert got["meter"] == [None] * 4

        phones.pop().leave()
        timings["2 to 1"] = listeners_within(live, 1)
        phones.pop().leave()
        timings["1 to 0"] = listeners_within(live, 0)
    finally:
        for p in phones:
            p.close()
    ARTIFACTS.mkdir(exist_ok=True)
    (ARTIFACTS / "listener-timings.json").write_text(json.dumps(timings) + "\n")
    print("listener count timings (s):", timings)


def open_stream(lan, room="stage", small_buffer=False):
    """A GET of /listen from this computer; returns the socket and the head."""
    sock = ns_socket(lan.name)
    if small_buffer:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.settimeout(20)
    sock.connect(("127.0.0.1", 4457))
    sock.sendall(f"GET /listen?room={room} HTTP/1.1\r\nHost: {SETTINGS}\r\n\r\n".encode())
    got = b""
    while b"\r\n\r\n" not in got:
        part = sock.recv(4096)
        assert part, got
        got += part
    head, rest = got.split(b"\r\n\r\n", 1)
    return sock, head.decode(), rest


class Reader:
    """Reads a stream to its end on a thread of its own, counting bytes."""

    def __init__(self, sock, first):
        self.sock, self.bytes, self.first = sock, len(first), first
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            while part := self.sock.recv(65536):
                if len(self.first) < 4096:
                    self.first += part
                self.bytes += len(part)
        except OSError:
            pass

    def close(self):
        self.sock.close()
        self.thread.join(5)


def counts(app):
    pid = app.proc.pid
    return len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd"))


def test_listen_streams_their_limits_and_a_stalled_client(live, lan):
    for path, text in [("/listen?room=nowhere", "No such feed is live.\n"),
                       ("/listen", "No such feed is live.\n")]:
        r = live.get(path)
        assert (r.status, r.text) == (404, text)
    # Two streams at once first, so that the settings server has made the
    # request threads it keeps.
    warm = [open_stream(lan)[0] for _ in range(2)]
    for sock in warm:
        sock.close()
    wait_until(lambda: fifth_allowed(lan), 10)
    threads0, fds0 = counts(live)

    readers = []
    stalled = None
    try:
        for _ in range(3):
            sock, head, rest = open_stream(lan)
            assert head.startswith("HTTP/1.1 200 OK\r\n"), head
            assert "Content-Type: audio/ogg\r\n" in head and "Cache-Control: no-store\r\n" in head
            assert "Content-Length" not in head
            readers.append(Reader(sock, rest))
        # The fourth stops reading at once, with a small receive buffer.
        stalled, head, _ = open_stream(lan, small_buffer=True)
        assert head.startswith("HTTP/1.1 200 OK\r\n"), head
        sock, head, rest = open_stream(lan)
        assert head.startswith("HTTP/1.1 503 "), head
        assert rest.startswith(b"Four listeners already play feeds here"), rest
        sock.close()

        # The stalled one is cut off, the others go on, and so does the feed.
        started = time.monotonic()
        def cut():
            live.get("/status.json")
            return fifth_allowed(lan)
        wait_until(cut, 30, interval=0.5, message="the stalled stream was never cut off")
        print(f"stalled stream cut off after about {time.monotonic() - started:.1f} s")
        before = [r.bytes for r in readers]
        time.sleep(1)
        assert all(r.bytes > b for r, b in zip(readers, before)), "a stream stopped"
        assert readers[0].first.startswith(b"OggS") and b"OpusHead" in readers[0].first
        assert live.status()["feeds"][0]["live"]
        got = listen(lan, live.data, "stage")
        assert abs(got["tracks"][0]["frequency"] - 1200) <= 10, got
    finally:
        for r in readers:
            r.close()
        if stalled:
            stalled.close()
    # Everything the streams took is given back (idle request threads end
    # after half a minute).
    wait_until(lambda: counts(live)[0] <= threads0 and counts(live)[1] <= fds0, 60, interval=1,
               message=lambda: f"threads, descriptors {counts(live)} > {(threads0, fds0)}")


def fifth_allowed(lan):
    """Whether one more stream is let in now (and then ends it)."""
    sock, head, _ = open_stream(lan)
    sock.close()
    return head.startswith("HTTP/1.1 200 ")


def test_a_stream_ends_when_its_feed_stops(live, orbel, lan):
    sock, head, rest = open_stream(lan)
    assert head.startswith("HTTP/1.1 200 OK\r\n"), head
    reader = Reader(sock, rest)
    try:
        orbel.set_plan([])
        heartbeat_after(live, orbel)
        reader.thread.join(20)
        assert not reader.thread.is_alive(), "the stream went on after its feed stopped"
        assert reader.bytes > 0
    finally:
        reader.close()
    r = live.get("/listen?room=stage")
    assert r.status == 404
