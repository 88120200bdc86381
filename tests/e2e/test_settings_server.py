"""The settings server under connections that hold it up: idle and
half-sent requests, slow senders, oversized requests, headers written to
fool the guard, a browser that leaves during a pairing, and addresses it
cannot listen on."""

import contextlib
import os
import re
import select
import shutil
import socket
import subprocess
import threading
import time

import pytest

from conftest import binary
from rig import CODE, DANTE, FIXTURES, SETTINGS, ns_socket, pids_named, wait_until

HOST, PORT = SETTINGS.split(":")
PORT = int(PORT)
GET_STATUS = f"GET /status.json HTTP/1.1\r\nHost: {SETTINGS}\r\n\r\n".encode()
# Pairings the server runs at once; one more is told so at once.
PAIRINGS_AT_ONCE = 2
PAIRING_BUSY = "/?msg=A+pairing+is+already+in+progress."
# Connections the server keeps open at once.
CONNECTIONS = 128


def connect(app):
    sock = ns_socket(app.netns.name)
    sock.settimeout(30)
    sock.connect((HOST, PORT))
    return sock


def read_answer(sock):
    """One whole answer (head and Content-Length body) from sock."""
    data = b""
    while b"\r\n\r\n" not in data:
        got = sock.recv(65536)
        if not got:
            raise ConnectionError(f"closed after {data!r}")
        data += got
    head, _, body = data.partition(b"\r\n\r\n")
    length = re.search(rb"\r\ncontent-length: *(\d+)", head, re.I)
    while length and len(body) < int(length.group(1)):
        got = sock.recv(65536)
        if not got:
            break
        body += got
    return head.decode("latin-1"), body


def status_of(head):
    return int(head.split(" ", 2)[1])


def timed(what):
    t0 = time.monotonic()
    result = what()
    return result, time.monotonic() - t0


def peak_rss_mb(lan):
    """The high-water mark of ambrel's resident memory, in MB."""
    (pid,) = pids_named(lan, "ambrel")
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1)) / 1024


def second_copy(app):
    """Starts a second copy in tray mode (without a display, its message
    boxes go to its log) and returns its exit status and log."""
    # Nothing on its PATH opens a browser.
    env = {"PATH": str(FIXTURES), "HOME": os.environ.get("HOME", "/root")}
    args = [shutil.which("ip"), "netns", "exec", app.netns.name, binary("ambrel"),
            "--data", app.data.parent / "second"]
    proc = subprocess.run(args, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=30)
    return proc.returncode, proc.stderr


# ---- connections that hold the server up


def idle_keepalive(app, stack):
    """Asks once, then keeps the connection open and says nothing more."""
    sock = stack.enter_context(connect(app))
    sock.sendall(GET_STATUS)
    read_answer(sock)


def half_sent(app, stack):
    """Sends the start of a request and stops."""
    sock = stack.enter_context(connect(app))
    sock.sendall(f"GET /status.json HTTP/1.1\r\nHost: {SETTINGS}\r\n".encode())


def trickling(app, stack):
    """Sends a header line every 2 seconds until the server gives up."""
    sock = stack.enter_context(connect(app))
    stop = threading.Event()
    stack.callback(stop.set)

    def drip():
        with contextlib.suppress(OSError):
            sock.sendall(f"GET /status.json HTTP/1.1\r\nHost: {SETTINGS}\r\n".encode())
            while not stop.wait(2):
                sock.sendall(b"X-Slow: 1\r\n")

    threading.Thread(target=drip, daemon=True).start()


def waiting_pairing(app, stack):
    """A pairing that waits for an Orbel that doesn't answer; returns its
    connection."""
    sock = stack.enter_context(connect(app))
    body = f"code={CODE}".encode()
    sock.sendall(f"POST /pair HTTP/1.1\r\nHost: {SETTINGS}\r\nOrigin: http://{SETTINGS}\r\n"
                 "Content-Type: application/x-www-form-urlencoded\r\n"
                 f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
    return sock


@pytest.mark.parametrize("openers", [
    [(idle_keepalive, 64), (half_sent, 16)],
    [(trickling, 16)],
    [(waiting_pairing, 8)],
], ids=["idle keep-alive and half-sent", "trickling", "pairings to a silent Orbel"])
def test_the_page_answers_beside_connections_that_hold_it_up(ambrel, orbel, openers):
    orbel.set_mode("hang", calls=["pair"])
    with contextlib.ExitStack() as stack:
        for opener, count in openers:
            for _ in range(count):
                opener(ambrel, stack)
            if opener is waiting_pairing:
                orbel.wait_for("pair", min(count, PAIRINGS_AT_ONCE))
        # Asked for 1 s; the margin is for a slow machine.
        for path in ("/status.json", "/"):
            answer, took = timed(lambda: ambrel.get(path, timeout=20))
            assert answer.status == 200, path
            assert took < 4, f"{path} took {took:.1f} s"
        status, log = second_copy(ambrel)
        assert status == 0, log
        assert "Ambrel is already running" in log
    orbel.set_mode("normal")


def test_pairings_that_hang_leave_the_page_answering(ambrel, orbel):
    orbel.set_mode("hang", calls=["pair"])
    with contextlib.ExitStack() as stack:
        socks = []
        for _ in range(16):
            socks.append(waiting_pairing(ambrel, stack))
        orbel.wait_for("pair", PAIRINGS_AT_ONCE)
        # The pairings beyond are told at once that one is under way.
        waiting, busy = list(socks), []
        until = time.monotonic() + 15
        while len(busy) < len(socks) - PAIRINGS_AT_ONCE and time.monotonic() < until:
            readable, _, _ = select.select(waiting, [], [], 1)
            for sock in readable:
                busy.append(read_answer(sock)[0])
                waiting.remove(sock)
        assert len(busy) == len(socks) - PAIRINGS_AT_ONCE, busy
        for head in busy:
            assert status_of(head) == 303, head
            assert f"\r\nLocation: {PAIRING_BUSY}\r\n" in head, head
        took = {}
        for path in ("/status.json", "/page.js", "/log", "/"):
            answer, took[path] = timed(lambda: ambrel.get(path, timeout=30))
            assert answer.status == 200, path
        # Answered beside the pairings, which still wait for Orbel.
        assert select.select(waiting, [], [], 0)[0] == []
        assert orbel.hangups("pair") == []
        assert len(orbel.requests("pair")) == PAIRINGS_AT_ONCE
        print(f"{PAIRINGS_AT_ONCE} pairings waiting, {len(busy)} turned away; answered in " +
              ", ".join(f"{path} {t:.3f} s" for path, t in took.items()))
        status, log = second_copy(ambrel)
        assert status == 0, log
        assert "Ambrel is already running" in log
    orbel.set_mode("normal")


def test_connections_trickling_headers_are_capped(ambrel, lan):
    """300 connections each trickle up to 1 MB of headers: the server keeps
    at most CONNECTIONS of them, cuts each at its header cap, and keeps
    answering."""
    before_mb, before_fds = peak_rss_mb(lan), ambrel.fds()
    line = b"X-Filler: " + b"a" * 1014 + b"\r\n"
    socks = []
    for _ in range(300):
        sock = ns_socket(ambrel.netns.name)
        sock.connect((HOST, PORT))
        sock.setblocking(False)
        socks.append(sock)
    open_socks = {sock: 0 for sock in socks}
    statuses, fds = [], []
    until = time.monotonic() + 12
    try:
        for sock in socks:
            with contextlib.suppress(OSError):
                sock.send(f"GET /status.json HTTP/1.1\r\nHost: {SETTINGS}\r\n".encode())
        while open_socks and time.monotonic() < until:
            for sock in list(open_socks):
                try:
                    open_socks[sock] += sock.send(line)
                except BlockingIOError:
                    continue
                except OSError:
                    del open_socks[sock]
                    continue
                if open_socks[sock] >= 1 << 20:
                    del open_socks[sock]
            fds.append(ambrel.fds())
            if len(statuses) < 3:
                statuses.append(ambrel.get("/status.json", timeout=30).status)
            time.sleep(0.01)
    finally:
        for sock in socks:
            sock.close()
    grown = peak_rss_mb(lan) - before_mb
    print(f"descriptors before {before_fds}, at most {max(fds)}; peak memory grew by "
          f"{grown:.1f} MiB; {len(open_socks)} connections still sending at the end")
    assert statuses == [200] * 3
    # A few more for the page's own requests and the media server's sockets.
    assert max(fds) <= before_fds + CONNECTIONS + 8
    assert ambrel.get("/status.json").status == 200


# ---- one request, too slow or too big


def test_a_request_must_arrive_whole_within_its_limit(ambrel):
    sock = connect(ambrel)
    start = time.monotonic()
    sock.sendall(f"GET /status.json HTTP/1.1\r\nHost: {SETTINGS}\r\n".encode())
    got = b""
    with contextlib.suppress(OSError):
        while time.monotonic() - start < 30:
            sock.sendall(b"X-Slow: 1\r\n")
            sock.settimeout(1)
            with contextlib.suppress(socket.timeout):
                got = sock.recv(65536)
                if not got:
                    break
    closed = time.monotonic() - start
    sock.close()
    assert not got.startswith(b"HTTP/1.1 200"), got
    assert 9 < closed < 20, f"closed after {closed:.1f} s"


def refused_big_body(chunk):
    head = (f"POST /pair HTTP/1.1\r\nHost: {SETTINGS}\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            f"Content-Length: {100 << 20}\r\n\r\n").encode()
    return head, chunk


def form_over_the_cap(chunk):
    head = (f"POST /device HTTP/1.1\r\nHost: {SETTINGS}\r\nOrigin: http://{SETTINGS}\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            f"Content-Length: {100 << 20}\r\n\r\n").encode()
    return head + b"device=", chunk


def endless_request_line(chunk):
    return b"GET /", chunk


def endless_headers(chunk):
    return (f"GET /status.json HTTP/1.1\r\nHost: {SETTINGS}\r\n".encode(),
            b"X-Filler: " + chunk[:2000] + b"\r\n")


@pytest.mark.parametrize("request_of,statuses", [
    (refused_big_body, {403}),
    (form_over_the_cap, {413}),
    (endless_request_line, {400, 414, 431}),
    (endless_headers, {431}),
], ids=["refused with a big body", "form over the cap", "request line without end",
        "headers without end"])
def test_an_oversized_request_is_cut_off(ambrel, lan, request_of, statuses):
    before = peak_rss_mb(lan)
    first, more = request_of(b"a" * 65536)
    sock = connect(ambrel)
    sent = {"bytes": 0}

    def push():
        with contextlib.suppress(OSError):
            sock.sendall(first)
            while sent["bytes"] < 100 << 20:
                sock.sendall(more)
                sent["bytes"] += len(more)

    pusher = threading.Thread(target=push, daemon=True)
    pusher.start()
    head, _ = read_answer(sock)
    pusher.join(timeout=30)
    sock.close()
    assert status_of(head) in statuses, head
    assert sent["bytes"] < 50 << 20, "the server read on after answering"
    assert peak_rss_mb(lan) - before < 50
    assert ambrel.comms()["device"] == DANTE
    assert ambrel.get("/status.json").status == 200


# ---- the guard sees the headers as they were sent


@pytest.mark.parametrize("origin", [
    b"http://127.0.0.1%3A4457",
    b"http://127.0.0.1:4457\x00.evil.example",
    b"http://127.0.0.1:4457%00",
], ids=["escaped colon", "cut at NUL", "escaped NUL"])
def test_the_guard_compares_the_origin_as_sent(ambrel, origin):
    body = b"device=Fooled"
    sock = connect(ambrel)
    sock.sendall(f"POST /device HTTP/1.1\r\nHost: {SETTINGS}\r\n".encode() +
                 b"Origin: " + origin + b"\r\n" +
                 b"Content-Type: application/x-www-form-urlencoded\r\n" +
                 f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
    head, _ = read_answer(sock)
    sock.close()
    assert status_of(head) in (400, 403), head
    assert ambrel.comms()["device"] == DANTE


# ---- the browser goes away


def test_a_closed_pairing_cancels_its_orbel_request(ambrel, orbel):
    orbel.set_mode("hang", calls=["pair"])
    with contextlib.ExitStack() as staying, contextlib.ExitStack() as leaving:
        waiting_pairing(ambrel, staying)
        orbel.wait_for("pair", 1)
        waiting_pairing(ambrel, leaving)
        orbel.wait_for("pair", 2)
        leaving.close()
        # The Orbel request's own limit is 20 s; the browser's leaving ends it at once.
        wait_until(lambda: orbel.hangups("pair"), 10,
                   message=lambda: f"Orbel still asked; log:\n{ambrel.log()}")
        time.sleep(1)
        assert len(orbel.hangups("pair")) == 1, "only the closed pairing is cancelled"
    orbel.set_mode("normal")


# ---- addresses it can't listen on


@pytest.mark.parametrize("listen,logged", [
    ("localhost:14459", r"Ambrel 1\.0\.1: settings at http://127\.0\.0\.1:14459"),
    ("127.0.0.1:99999", r"another comms bridge is already running \(listen tcp 127\.0\.0\.1:99999: "
                        r"the port must be a number from 0 to 65535\)"),
    ("no-such-host.invalid:4457", r"another comms bridge is already running \(listen tcp "
                                  r"no-such-host\.invalid:4457: no address for "
                                  r"no-such-host\.invalid: .+\)"),
])
def test_the_listen_address_is_reported_clearly(netns, tmp_path, listen, logged):
    proc = netns.popen([binary("ambrel"), "--no-tray", "--data", tmp_path, "--listen", listen],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, text=True)
    try:
        line = proc.stderr.readline().rstrip("\n")
    finally:
        proc.kill()
        proc.wait()
    assert re.fullmatch(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d " + logged, line), line
