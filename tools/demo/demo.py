#!/usr/bin/env python3
"""Runs Ambrel as a church would see it, on this one computer.

A network namespace plays the church computer on the church LAN. Inside it:
the stand-in Orbel service, the emulated Dante Virtual Soundcard (the
ffmpeg stand-in, first on PATH) and the real Ambrel, which runs the real
livekit-server beside itself. Outside it, on this computer:

- the settings page at http://127.0.0.1:4457/, forwarded byte for byte into
  the namespace, so the browser's Host and Origin headers arrive as they
  would on the church computer itself and the page's guard is unchanged;
- a listener page at http://127.0.0.1:8090/ that plays the part of a phone
  on the church Wi-Fi (livekit-client, served from the local node_modules).

The namespace is joined to this computer by a veth pair: the church LAN is
10.213.77.0/24, with the church computer at .2 and this computer at .1. A
phone reaches the media server at ws://10.213.77.2:7880 and its audio over
UDP 7882 or TCP 7881 at that address, exactly as Ambrel reports to
Orbel; the listener page does the same, so nothing but the settings page
needs forwarding.

Needs root (network namespaces). Stop it with Ctrl+C.
"""

import argparse
import json
import os
import pathlib
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT = pathlib.Path(__file__).resolve().parents[2]
DEMO = ROOT / "tools" / "demo"
FIXTURES = ROOT / "tests" / "fixtures"
sys.path.insert(0, str(FIXTURES))
from lifeline import interrupt, lifeline  # noqa: E402
from netns_socket import ns_socket  # noqa: E402
from orbel_standin import room_token  # noqa: E402

NS = "ambrel-demo"
HOST_IF, NS_IF = "ambrel-demo0", "eth0"
DANTE = "Dante Virtual Soundcard (x64)"
ORBEL_PORT = 8800
FEEDS = [
    {"danteChannel": 12, "label": "Main stage", "room": "stage"},
    {"danteChannel": 3, "label": "Pulpit", "room": "pulpit"},
]


def say(text):
    say_as("demo", text)


def say_as(who, text):
    try:
        print(f"{who} | {text}", flush=True)
    except (OSError, ValueError):
        pass  # the terminal (or a pipe to it) went away first: carry on stopping


def sh(*args, check=True):
    return subprocess.run([str(a) for a in args], check=check, capture_output=True, text=True)


# ---- the namespace


def remove_namespace():
    if NS in sh("ip", "netns", "list").stdout.split():
        for pid in sh("ip", "netns", "pids", NS, check=False).stdout.split():
            try:
                os.kill(int(pid), signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.2)
        sh("ip", "netns", "del", NS, check=False)
    sh("ip", "link", "del", HOST_IF, check=False)


def make_namespace(net):
    host_ip, ns_ip = f"{net}.1", f"{net}.2"
    remove_namespace()
    sh("ip", "netns", "add", NS)
    sh("ip", "-n", NS, "link", "set", "lo", "up")
    sh("ip", "link", "add", HOST_IF, "type", "veth", "peer", "name", NS_IF, "netns", NS)
    sh("ip", "addr", "add", f"{host_ip}/24", "dev", HOST_IF)
    sh("ip", "link", "set", HOST_IF, "up")
    sh("ip", "-n", NS, "addr", "add", f"{ns_ip}/24", "dev", NS_IF)
    sh("ip", "-n", NS, "link", "set", NS_IF, "up")
    return ns_ip


def in_ns(args):
    return ["ip", "netns", "exec", NS, *map(str, args)]


# ---- the settings page, forwarded


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def forward(server, target):
    """Accepts on server (this computer) and joins each connection to
    target inside the namespace, unchanged in both directions."""
    def serve(conn):
        try:
            up = ns_socket(NS)
            up.connect(target)
        except OSError:
            conn.close()
            return
        a = threading.Thread(target=pump, args=(conn, up), daemon=True)
        b = threading.Thread(target=pump, args=(up, conn), daemon=True)
        a.start()
        b.start()
        a.join()
        b.join()
        conn.close()
        up.close()

    while True:
        try:
            conn, _ = server.accept()
        except OSError:
            return
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def settings_request(method, path, form=None):
    """A request to the settings page as this computer's browser sends it."""
    import http.client

    class Conn(http.client.HTTPConnection):
        def connect(self):
            self.sock = ns_socket(NS)
            self.sock.settimeout(self.timeout)
            self.sock.connect((self.host, self.port))

    conn = Conn("127.0.0.1", 4457, timeout=40)
    try:
        headers = {}
        body = None
        if form is not None:
            body = urllib.parse.urlencode(form)
            headers = {"Content-Type": "application/x-www-form-urlencoded",
                       "Origin": "http://127.0.0.1:4457"}
        conn.request(method, path, body=body, headers=headers)
        r = conn.getresponse()
        return r.status, r.getheader("Location"), r.read()
    finally:
        conn.close()


# ---- the listener page


class Listener(BaseHTTPRequestHandler):
    data_dir = None
    server_url = None
    feeds = []

    FILES = {
        "/": ("listen.html", "text/html; charset=utf-8"),
        "/listen.js": ("listen.js", "text/javascript"),
        "/livekit-client.umd.js": ("node_modules/livekit-client/dist/livekit-client.umd.js",
                                   "text/javascript"),
    }

    def log_message(self, *args):
        pass

    def send(self, status, body, ctype):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path in self.FILES:
            name, ctype = self.FILES[url.path]
            return self.send(200, (DEMO / name).read_bytes(), ctype)
        if url.path == "/feeds":
            return self.send(200, json.dumps({"server": self.server_url,
                                              "feeds": self.feeds}).encode(), "application/json")
        if url.path == "/token":
            room = urllib.parse.parse_qs(url.query).get("room", [""])[0]
            try:
                comms = json.loads((self.data_dir / "comms.json").read_text())
            except (OSError, ValueError):
                return self.send(503, b'{"error": "no comms.json yet"}', "application/json")
            lower = {k.lower(): v for k, v in comms.items()}
            token = room_token(lower.get("apikey", ""), lower.get("apisecret", ""),
                               "phone-" + secrets.token_hex(3), room, ttl=3600,
                               publish=False, subscribe=True)
            return self.send(200, json.dumps({"url": self.server_url, "token": token}).encode(),
                             "application/json")
        self.send(404, b"not found\n", "text/plain")


# ---- watching Ambrel


def watch_status(stop):
    """Prints a line whenever what the status document says changes."""
    last = None
    while not stop.wait(2):
        try:
            status, _, body = settings_request("GET", "/status.json")
            st = json.loads(body) if status == 200 else {}
        except (OSError, ValueError):
            continue
        parts = ["paired with " + st.get("church", "") if st.get("paired") else "not paired",
                 "audio server " + ("running" if st.get("serverRunning")
                                    else st.get("serverError") or "starting")]
        if st.get("lastError"):
            parts.append(st["lastError"])
        for f in st.get("feeds") or []:
            parts.append(f"{f['label']}: " + ("live" if f["live"] else
                                               f.get("error") or "connecting"))
        line = "; ".join(parts)
        if line != last:
            say("status: " + line)
            last = line


class Stop:
    """What the demo has set up so far, and how to take it all down again."""

    def __init__(self):
        self.settings = None  # the forwarded settings port
        self.procs = []  # children, in the order they were started
        self.data = None  # a data directory of the demo's own, to remove
        self.namespace = False  # whether the namespace (maybe half made) is the demo's
        self.watching = threading.Event()  # set: the status watch ends

    def __call__(self):
        self.watching.set()
        say("stopping")
        if self.settings:
            try:
                self.settings.shutdown(socket.SHUT_RDWR)  # ends the waiting accept
            except OSError:
                pass
            self.settings.close()
        # The listener page serves on until the demo ends: its loop can't be
        # stopped safely from here while it may be just starting.
        for p in reversed(self.procs):
            interrupt(p, 10)
        if self.namespace:
            remove_namespace()
        if self.data:
            shutil.rmtree(self.data, ignore_errors=True)
        say("stopped")


def options():
    global NS, HOST_IF
    ap = argparse.ArgumentParser(description="Ambrel's local demonstration.")
    ap.add_argument("--binary", default=str(ROOT / "build" / "ambrel"))
    ap.add_argument("--code", default="ABCD-EFGH", help="the pairing code Orbel hands out")
    ap.add_argument("--church", default="Grace Chapel")
    ap.add_argument("--net", default="10.213.77", help="the church LAN, first three octets")
    ap.add_argument("--settings-port", type=int, default=4457)
    ap.add_argument("--listener-port", type=int, default=8090)
    ap.add_argument("--pair", action="store_true", help="pair at once instead of waiting for you")
    ap.add_argument("--data", help="data directory (default: a fresh one)")
    ap.add_argument("--name", default=NS, help="the namespace's name; its first 14 characters "
                                               "also name its link on this computer")
    args = ap.parse_args()
    NS, HOST_IF = args.name, args.name[:14] + "0"

    if os.geteuid() != 0:
        sys.exit("demo: network namespaces need root; run it with sudo")
    for need in (pathlib.Path(args.binary), ROOT / "tools" / "bin" / "livekit-server",
                 DEMO / "node_modules" / "livekit-client"):
        if not need.exists():
            sys.exit(f"demo: {need} is missing; run scripts/run (it sets up and builds)")
    return args


def main():
    # Ctrl+C, a hang-up and a plain kill all stop the demo, whatever it was
    # started with: a shell starts its background jobs with Ctrl+C ignored,
    # and Python leaves it ignored unless told otherwise. The first of them
    # interrupts whatever the demo is doing; later ones are ignored, so that
    # stopping always runs to its end.
    stopping = False

    def stopper(signum, frame):
        nonlocal stopping
        if not stopping:
            stopping = True
            raise KeyboardInterrupt

    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, stopper)
    try:
        args = options()
    except KeyboardInterrupt:
        return

    stop = Stop()
    try:
        run(args, stop)
    except KeyboardInterrupt:
        pass
    finally:
        stopping = True
        stop()


def run(args, stop):
    """Sets everything up, noting in stop what to take down, and waits for
    Ambrel to end."""
    # Ports on this computer first, so that a clash ends the demo before it starts.
    try:
        stop.settings = socket.create_server(("127.0.0.1", args.settings_port))
        listener = ThreadingHTTPServer(("127.0.0.1", args.listener_port), Listener)
    except OSError as e:
        sys.exit(f"demo: can't listen on this computer: {e}")

    if args.data:
        data = pathlib.Path(args.data)
    else:
        data = stop.data = pathlib.Path(tempfile.mkdtemp(prefix="ambrel-demo-"))
    data.mkdir(parents=True, exist_ok=True)
    comms = data / "comms.json"
    if not comms.exists():
        # Points the new installation at the stand-in Orbel and picks the
        # Dante input; the media-server credentials are made at start.
        comms.write_text(json.dumps({"orbel": f"http://127.0.0.1:{ORBEL_PORT}",
                                     "device": DANTE}, indent=2))
        comms.chmod(0o600)

    stop.namespace = True
    ns_ip = make_namespace(args.net)
    env = dict(os.environ, PATH=os.pathsep.join(
        [str(FIXTURES), str(ROOT / "tools" / "bin"), os.environ.get("PATH", "")]))
    # Every child dies with the demo, even with one that is killed outright;
    # they are started from this thread, which lives as long as they do.
    feed_args = []
    for f in FEEDS:
        feed_args += ["--feed", f"{f['danteChannel']}:{f['label']}:{f['room']}"]
    orbel = subprocess.Popen(in_ns([sys.executable, FIXTURES / "orbel_standin.py",
                                    "--listen", f"127.0.0.1:{ORBEL_PORT}", "--code",
                                    args.code, "--church", args.church, *feed_args]),
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True,
                             preexec_fn=lifeline())
    stop.procs.append(orbel)
    ready = orbel.stdout.readline()  # it says where it serves once it does
    if not ready:
        raise SystemExit("demo: the stand-in Orbel didn't start")
    say(ready.strip())
    ambrel = subprocess.Popen(in_ns([args.binary, "--no-tray", "--data", data]), env=env,
                              stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                              preexec_fn=lifeline())
    stop.procs.append(ambrel)

    def relay():
        for line in ambrel.stderr:
            say_as("ambrel", line.rstrip("\n"))

    threading.Thread(target=relay, daemon=True).start()

    Listener.data_dir = data
    Listener.server_url = f"ws://{ns_ip}:7880"
    Listener.feeds = FEEDS
    threading.Thread(target=forward, args=(stop.settings, ("127.0.0.1", 4457)),
                     daemon=True).start()
    threading.Thread(target=listener.serve_forever, daemon=True).start()

    deadline = time.monotonic() + 20
    while True:
        if ambrel.poll() is not None:
            raise SystemExit(f"demo: ambrel ended with status {ambrel.returncode}")
        try:
            if settings_request("GET", "/status.json")[0] == 200:
                break
        except OSError:
            pass
        if time.monotonic() > deadline:
            raise SystemExit("demo: the settings page never answered")
        time.sleep(0.2)

    if args.pair:
        for _ in range(100):
            _, location, _ = settings_request("POST", "/pair", {"code": args.code})
            msg = urllib.parse.parse_qs((location or "/?")[2:]).get("msg", [""])[0]
            if msg != "The audio server isn't running yet; try again in a moment.":
                break
            time.sleep(0.3)
        say(f"paired from the command line: {msg}")

    plan = ", ".join(f"\"{f['label']}\" is Dante channel {f['danteChannel']} "
                     f"(a {100 * f['danteChannel']} Hz tone)" for f in FEEDS)
    print(f"""
  Ambrel is running in a network namespace ({NS}), as on a church computer
  at {ns_ip} on the church LAN.

  Settings page:  http://127.0.0.1:{args.settings_port}/
                  Pair it with the code {args.code} (Orbel's "Get a pairing code").
  Listener page:  http://127.0.0.1:{args.listener_port}/
                  A phone on the church Wi-Fi: press Listen on a feed.
  Orbel's plan:   {plan}.
  Data directory: {data}

  Press Ctrl+C to stop everything.
""", flush=True)
    threading.Thread(target=watch_status, args=(stop.watching,), daemon=True).start()
    ambrel.wait()
    say(f"ambrel ended with status {ambrel.returncode}")


if __name__ == "__main__":
    main()
