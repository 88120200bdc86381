#!/usr/bin/env python3
"""Measures the feed publisher on this machine, beside two yardsticks.

    scripts/bench                     # 1, 8 and 32 feeds, 20 s each
    scripts/bench --feeds 1,4 --seconds 10
    scripts/bench --only ambrel,floor --feeds 32

For each number of feeds it runs, one after the other:

  ambrel     build-bench/ambrel_publish_bench: our publisher, one participant
             per feed against a fresh livekit-server on loopback, each fed by
             its own ffmpeg through the real capture (the DirectShow stand-in
             of tests/fixtures on PATH); run twice, as the program runs it
             (each feed decoding runs of its packets again for its level,
             as for the silence alarm alone, or with --levels-shown in
             detail, as while the settings page shows the levels)
             and with the levels switched off (ambrel-nolevels), to tell
             what the levels cost; both send each packet as it comes (no
             pacing), so that the delay they report is the publisher's own
             work, or with --pace paced on the packets' clock as the program
             sends them;
  floor      build-bench/ambrel_bench_floor: only the work sending the same
             feeds cannot do without, on one thread: the very same ffmpeg
             command lines, one epoll wait per wake-up, Ogg pages split off,
             an RTP header, srtp_protect and a sendto to a UDP port on
             loopback that this script drains;
  reference  tools/bin/ambrel-bench-reference: the same feeds published with
             LiveKit's Go SDK (bench/reference) to a fresh
             livekit-server, each track read from its own ffmpeg running the
             very same command line.

On request (--only ...,floor-threads) also the floor with a thread per feed
blocking in read, the shape of the publisher's captures: it tells how much of
ambrel's distance to the floor comes from that shape.

On request (--only phones; several minutes) the media server's capacity:

  phones     scripts/bench --only phones [--phones 100,250,500] [--seconds 20]
             [--rate 20] [--port-range 50000-60000] [--redundancy N]
             [--phones-red]
             for each number of phones, a fresh livekit-server with the
             program's own livekit.yaml (one UDP port, 7882; with
             --port-range that range instead, for comparison) on the LAN
             address of a network namespace of its own, one feed published
             into it by ambrel_publish_bench (with --redundancy, the first
             value as the wifi part takes it), and that many phones made with
             LiveKit's Go SDK by tools/bin/ambrel-bench-phones
             (bench/phones), joining 20 a second, which count
             the feed's packets and bytes without decoding them; they take
             Opus alone as the Go SDK does, or with --phones-red offer RED
             first as browsers do. It reports phones joined, on UDP or TCP,
             delivery, the worst gap, each phone's downstream bitrate and
             codec, the server's CPU,
             RSS, descriptors and UDP sockets, per phone too, and the load
             generator's own CPU beside it. The ramp stops after the first
             number where delivery falls below 99.9 % or a phone heard nothing,
             or where the machine's cores were 90 % busy.

On request (--only wifi; a few minutes) a phone on a lossy church Wi-Fi:

  wifi       scripts/bench --only wifi [--seconds 20] [--redundancy 2,0]
             a fresh livekit-server with the program's own livekit.yaml in a
             network namespace of its own, one feed published into it by
             ambrel_publish_bench (each packet repeating that many earlier
             frames as RED; 0: plain Opus; default: the program's own), and a
             phone: headless Chromium on the demo's listener page
             (tests/e2e/browser.mjs) in a second namespace joined to the
             first by a veth pair. nftables in the server's namespace drops
             the server's outgoing UDP media to the phone: none, 2 % and 5 %
             at random (numgen random mod 100 < N), and 5 % in bursts of 3
             (numgen inc mod 60 < 3). For each, a fresh phone listens for
             --seconds and the bench reports, from Chromium's getStats over
             that window: the share of samples concealed
             (concealedSamples / totalSamplesReceived), whether RED was
             negotiated and flows (audio/red among the answer's codecs, and
             packets bringing earlier frames that the phone discards:
             Chromium names the decoder's codec, Opus, for RED too), the
             jitter buffer's average delay (jitterBufferDelay /
             jitterBufferEmittedCount) and the packets lost. It writes bench/results/wifi.json. With
             --fec N the feed's encoder also carries Opus in-band FEC, tuned
             for N % loss (-fec 1 -packet_loss N), for comparison.

On request (--only delay; a minute or so) the delay from the room to a phone:

  delay      scripts/bench --only delay [--seconds 20] [--ffmpeg FILE] [--no-pace]
             the wifi part's rig without loss: one feed published by
             ambrel_publish_bench, whose input is the DirectShow stand-in's
             click train (a 2 ms burst on channel 1 every 500 ms or so,
             FFMPEG_STANDIN_CLICKS), and a phone, Chromium on the demo's
             listener page (tests/e2e/browser.mjs delay). Each onset is timed
             when it sounded (the stand-in: the hand-over of the 1,024
             samples it starts to ffmpeg, less their 21 ms, as a soundcard
             hands a block over once its last sample is in), where its Ogg page
             comes off ffmpeg's pipe and where its RTP packet has gone to the
             socket (the driver, which decodes its packets to find the
             onsets), where the packet reaches the phone's page before the
             jitter buffer (an encoded transform on the receiver; the packet
             is told by its RTP timestamp) and where it plays (the first loud
             sample in the page's audio graph, at the time the audio context
             gives for its output). All on this machine's clocks: the stand-in
             and the driver read CLOCK_MONOTONIC, the stand-in CLOCK_REALTIME
             beside it, the phone performance.timeOrigin + performance.now(),
             which is CLOCK_REALTIME. It reports p50/p95 of each hop and of
             the whole way to receipt and to playout, and Chromium's average
             jitter buffer delay (jitterBufferDelay / jitterBufferEmittedCount)
             and its audio output's (the media-playout statistics:
             totalPlayoutDelay / totalSamplesCount) over the window, and
             what the onsets' own audio graph adds (its base and output
             latency), and writes bench/results/delay.json (and what its
             figures come from to delay-raw.json). --ffmpeg FILE: the real
             ffmpeg behind the stand-in (FFMPEG_STANDIN_REAL), for comparing
             builds; by default the stand-in's own choice, the build of
             scripts/linux-deps. --no-pace: the feed sends each packet as it comes
             instead of evenly on the packets' own clock (the publisher's
             Pace), for comparison; it also reports the gaps between sends.

Once every feed is live and has run for a few seconds, it measures for
--seconds the CPU time of the publishing process alone (its threads' run time
from /proc/PID/task/*/schedstat, or utime+stime of /proc/PID/stat should a
thread come or go meanwhile; not ffmpeg nor the server) and, at the end,
its peak resident memory (VmHWM). For ambrel and floor it also reports the
delay of each packet from its Ogg page being read off ffmpeg's pipe to the
packet handed to the socket (for ambrel: the return of Track::writeSample).

Then two more figures:

  idle       build-bench/ambrel --no-tray, the real program, with a temporary
             data directory and its media server running, no feed: its peak
             resident memory 10 s after the media server is up;
  whole      what a church computer pays per feed: ambrel's publisher, its
             ffmpeg processes and livekit-server, CPU and memory, with 8 feeds
             of the 64-channel input ("Dante Virtual Soundcard (x64)").

Besides the table it prints, each part writes its figures to
bench/results/<part>.json (ambrel.json, floor.json, idle.json, ...; not kept
in git). ambrel.json holds, beside its runs, "levels_added_cpu_ratio": for
each number of feeds, the CPU the levels add as a ratio of the publisher's own
per-feed CPU without them (ambrel / ambrel-nolevels - 1; null when a run
failed).

Only loopback is used; the idle program and the phones part run in network
namespaces of their own (need root and iproute2), with a veth pair inside
for their LAN address. Every process it starts is ended
before it returns. This is a measurement, not a test: nothing here passes or
fails.
"""

import argparse
import base64
import hashlib
import hmac
import json
import os
import pathlib
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from http.server import ThreadingHTTPServer

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = ROOT / "build-bench"
TOOLS = ROOT / "tools" / "bin"
FIXTURES = ROOT / "tests" / "fixtures"
DRIVER = BUILD / "ambrel_publish_bench"
FLOOR = BUILD / "ambrel_bench_floor"
PROGRAM = BUILD / "ambrel"
REFERENCE_SRC = ROOT / "bench" / "reference"
REFERENCE = TOOLS / "ambrel-bench-reference"
PHONES_SRC = ROOT / "bench" / "phones"
# Where each part's figures go, as <part>.json (kept out of git).
RESULTS = ROOT / "bench" / "results"
# AMBREL_PHONES names a build of the phones elsewhere, used as it is.
PHONES = pathlib.Path(os.environ.get("AMBREL_PHONES") or TOOLS / "ambrel-bench-phones")
SERVER = TOOLS / "livekit-server"

KEY = "bench"
SECRET = "bench-secret-" + os.urandom(16).hex()
# A two-channel input of the DirectShow stand-in: each ffmpeg stays light.
DEVICE = "Microphone (Realtek Audio)"
# The input a church has: the 64 channels of the Dante Virtual Soundcard.
DANTE = "Dante Virtual Soundcard (x64)"
WHOLE_FEEDS = 8
WARMUP = 3.0
REFERENCE_SETTLE = 3.0
IDLE_WAIT = 10.0
CLK_TCK = os.sysconf("SC_CLK_TCK")
KINDS = ("ambrel", "ambrel-nolevels", "floor", "reference")
EXTRAS = ("idle", "whole")
# Run only when asked for: the floor with a thread per feed blocking in read,
# the shape of the publisher's captures.
OPTIONAL = ("floor-threads",)
# Run only when asked for too, being long: the media server's capacity and
# a phone on a lossy Wi-Fi.
ON_REQUEST = ("phones", "wifi", "delay")
RESULTS = ROOT / "bench" / "results"
E2E = ROOT / "tests" / "e2e"

started = []  # every Popen we made, for the final clean-up


def log(*args):
    print("bench:", *args, file=sys.stderr, flush=True)


# --- building ---------------------------------------------------------------

def build(parts):
    if not SERVER.exists():
        subprocess.run([ROOT / "scripts" / "setup", "build", "test"], check=True)
    if not (BUILD / "build.ninja").exists():
        subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DAMBREL_BENCH=ON",
                        "-DAMBREL_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    elif "AMBREL_BENCH:BOOL=ON" not in (BUILD / "CMakeCache.txt").read_text():
        subprocess.run(["cmake", "-B", BUILD, "-DAMBREL_BENCH=ON"], check=True,
                       stdout=subprocess.DEVNULL)
    targets = ["ambrel_publish_bench"]
    if "floor" in parts or "floor-threads" in parts:
        targets.append("ambrel_bench_floor")
    if "idle" in parts:
        targets.append("ambrel")
    log("building " + ", ".join(targets) + " in " + str(BUILD.relative_to(ROOT)))
    subprocess.run(["ninja", "-C", BUILD, "-j2", *targets], check=True,
                   stdout=subprocess.DEVNULL)
    if "reference" in parts:
        go_build(REFERENCE_SRC, REFERENCE, "the reference publisher")
    if "phones" in parts and not os.environ.get("AMBREL_PHONES"):
        go_build(PHONES_SRC, PHONES, "the phones")


def go_build(src, out, what):
    """Builds the Go program in src into out when a source is newer."""
    sources = [src / n for n in ("main.go", "go.mod", "go.sum")]
    if out.exists() and all(s.stat().st_mtime <= out.stat().st_mtime for s in sources):
        return
    log(f"building {what} (LiveKit Go SDK; a few minutes the first time)")
    TOOLS.mkdir(parents=True, exist_ok=True)
    env = dict(os.environ, GOFLAGS="-mod=readonly")
    subprocess.run(["go", "build", "-o", out, "."], cwd=src, env=env, check=True)


# --- the media server -------------------------------------------------------

def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def token(identity, room):
    now = int(time.time())
    claims = {"iss": KEY, "sub": identity, "nbf": now - 60, "exp": now + 3600,
              "video": {"roomJoin": True, "room": room, "canPublish": True,
                        "canSubscribe": False}}
    signed = b64url(b'{"alg":"HS256","typ":"JWT"}') + "." + b64url(json.dumps(claims).encode())
    mac = hmac.new(SECRET.encode(), signed.encode(), hashlib.sha256).digest()
    return signed + "." + b64url(mac)


class Server:
    def __init__(self, workdir):
        self.port = free_port()
        # The STUN address handed to clients is a dead loopback port, so that
        # no client looks for a STUN server on the internet.
        yaml = "\n".join([
            f"port: {self.port}",
            'bind_addresses: ["127.0.0.1"]',
            "rtc:",
            f"  tcp_port: {free_port()}",
            f"  udp_port: {free_port(socket.SOCK_DGRAM)}",
            "  use_external_ip: false",
            "  node_ip: 127.0.0.1",
            "  enable_loopback_candidate: true",
            f'  stun_servers: ["127.0.0.1:{free_port(socket.SOCK_DGRAM)}"]',
            "  ips:",
            '    includes: ["127.0.0.1/32"]',
            "keys:",
            f"  {KEY}: {SECRET}",
            "room:",
            "  empty_timeout: 30",
            "  departure_timeout: 1",
            "logging:",
            "  level: warn",
            "",
        ])
        conf = pathlib.Path(workdir) / "livekit.yaml"
        conf.write_text(yaml)
        self.log = open(pathlib.Path(workdir) / "livekit.log", "w")
        self.proc = spawn([SERVER, "--config", conf], stdout=self.log, stderr=self.log)
        deadline = time.time() + 20
        while True:
            try:
                urllib.request.urlopen(f"http://127.0.0.1:{self.port}/", timeout=1).read()
                break
            except Exception:
                if self.proc.poll() is not None or time.time() > deadline:
                    raise SystemExit("bench: livekit-server did not start; see " + self.log.name)
                time.sleep(0.1)

    @property
    def url(self):
        return f"ws://127.0.0.1:{self.port}"

    def stop(self):
        end(self.proc)
        self.log.close()


# --- processes ----------------------------------------------------------------

def spawn(args, **kwargs):
    # Its own process group: ending it ends the ffmpegs it started too.
    proc = subprocess.Popen([str(a) for a in args], start_new_session=True, **kwargs)
    started.append(proc)
    return proc


def end(proc, grace=20):
    """Closes proc's input, waits up to grace seconds, then kills its group."""
    if proc.stdin and not proc.stdin.closed:
        try:
            proc.stdin.close()
        except OSError:
            pass
    else:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        pass
    try:
        os.killpg(proc.pid, signal.SIGKILL)  # stragglers of its group, if any
    except ProcessLookupError:
        pass
    proc.wait()


def read_json(proc, limit):
    """The next JSON line proc writes within limit seconds."""
    deadline = time.time() + limit
    while time.time() < deadline:
        ready, _, _ = select.select([proc.stdout], [], [], max(0.0, deadline - time.time()))
        if not ready:
            break
        line = proc.stdout.readline()
        if not line:
            raise RuntimeError("the process ended early")
        line = line.strip()
        if line.startswith("{") or line.startswith("["):
            return json.loads(line)
    raise RuntimeError(f"no answer within {limit:.0f} s")


def send(proc, text):
    proc.stdin.write(text + "\n")
    proc.stdin.flush()


def cpu_seconds(pid):
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime, stime


def cpu_sample(pid):
    """pid's CPU time now: its live threads' ids, their run time to the
    nanosecond (schedstat), and the whole process's time in clock ticks."""
    tids, exact = set(), 0
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            exact += int((task / "schedstat").read_text().split()[0])
            tids.add(task.name)
        except (OSError, ValueError, IndexError):
            pass
    return tids, exact / 1e9, cpu_seconds(pid)


def cpu_between(a, b):
    """CPU seconds between two samples: to the nanosecond when the same
    threads lived at both, otherwise in clock ticks (which count threads that
    ended meanwhile too)."""
    if a[0] == b[0] and a[0]:
        return b[1] - a[1]
    return b[2] - a[2]


def thread_cpu(pid):
    """CPU seconds of pid's live threads, by thread name with digits removed."""
    out = {}
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            text = (task / "stat").read_text()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        name = "".join("#" if c.isdigit() else c for c in name)
        fields = text.rsplit(")", 1)[1].split()
        out[name] = out.get(name, 0.0) + (int(fields[11]) + int(fields[12])) / CLK_TCK
    return out


def status_kb(pid, key):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


def ffmpeg_children(pid):
    out = subprocess.run(["ps", "-o", "comm=", "--ppid", str(pid)], capture_output=True,
                         text=True).stdout.split()
    return sum(1 for c in out if c.startswith("ffmpeg"))


def child_pids(pid):
    """The pids of pid's direct children."""
    out = []
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            out += [int(c) for c in (task / "children").read_text().split()]
        except OSError:
            pass
    return out


def pss_kb(pid):
    """Proportional set size: shared pages split among the processes using them."""
    try:
        for line in pathlib.Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
            if line.startswith("Pss:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def cpu_of(pids):
    total = 0.0
    for pid in pids:
        try:
            total += cpu_seconds(pid)
        except OSError:
            pass
    return total


class Sink:
    """A UDP port on loopback that takes the floor's packets and throws them
    away, read one packet at a time as a media server would."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.packets = 0
        self.stopping = False
        self.thread = threading.Thread(target=self._drain, daemon=True)
        self.thread.start()

    def _drain(self):
        buf = bytearray(2048)
        while not self.stopping:
            try:
                self.sock.recv_into(buf)
                self.packets += 1
            except socket.timeout:
                pass

    def stop(self):
        self.stopping = True
        self.thread.join()
        self.sock.close()


# --- one measurement ------------------------------------------------------------

def feeds_for(kind, n, channels):
    return [{"room": f"{kind}-{n}-{i}", "label": f"Feed {i + 1}",
             "token": token(f"bench-{kind}-{i}", f"{kind}-{n}-{i}"), "channel": channels[i]}
            for i in range(n)]


def wait_flowing(proc, n):
    """Waits until every feed of proc has sent a packet, then warms up and
    forgets the delays so far."""
    deadline = time.time() + 60
    while True:
        send(proc, "report")
        if read_json(proc, 10)["flowing"] >= n:
            break
        if time.time() > deadline:
            raise RuntimeError("not every feed sent packets within 60 s")
        time.sleep(0.2)
    time.sleep(WARMUP)
    send(proc, "mark")
    read_json(proc, 10)


def measure(kind, n, seconds, env, ffmpeg_args, workdir, device=DEVICE, channels=None,
            pace=False, levels_shown=False):
    channels = channels or [1] * n
    floor = kind.startswith("floor")
    server = Server(workdir) if not floor else None
    sink = Sink() if floor else None
    proc = None
    try:
        errlog = open(pathlib.Path(workdir) / f"{kind}-{n}.log", "w")
        if kind.startswith("ambrel"):
            proc = spawn([DRIVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=errlog, env=env, text=True)
            send(proc, json.dumps({"url": server.url, "device": device,
                                   "levels": kind == "ambrel",
                                   # Unpaced unless asked, so that its
                                   # delay is the publisher's own work: the
                                   # delay part measures what pacing holds.
                                   "pace": pace,
                                   "levels_shown": levels_shown,
                                   "feeds": feeds_for(kind, n, channels)}))
        elif floor:
            shape = ["--thread-per-feed"] if kind == "floor-threads" else []
            proc = spawn([FLOOR, *shape, sink.port, n, *ffmpeg_args], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=errlog, env=env, text=True)
        else:
            proc = spawn([REFERENCE], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=errlog, env=env, text=True)
            send(proc, json.dumps({"url": server.url, "ffmpeg": ffmpeg_args,
                                   "feeds": [{"token": f["token"], "label": f["label"]}
                                             for f in feeds_for(kind, n, channels)]}))
        state = read_json(proc, 90)
        if "live" not in state:
            raise RuntimeError(f"not all feeds went live: {state}; see {errlog.name}")
        if kind == "reference":
            # Its tracks start writing once their media connection is up;
            # give that the time our side needs plus the same warm-up.
            time.sleep(REFERENCE_SETTLE + WARMUP)
        else:
            wait_flowing(proc, n)
        children = child_pids(proc.pid)
        others = children + ([server.proc.pid] if server else [])
        threads0 = thread_cpu(proc.pid)
        rss0 = status_kb(proc.pid, "VmRSS")
        cpu0, t0 = cpu_sample(proc.pid), time.monotonic()
        kids0, server0 = cpu_of(children), cpu_of([server.proc.pid] if server else [])
        time.sleep(seconds)
        cpu1, t1 = cpu_sample(proc.pid), time.monotonic()
        kids1, server1 = cpu_of(children), cpu_of([server.proc.pid] if server else [])
        threads1 = thread_cpu(proc.pid)
        result = {"kind": kind, "feeds": n, "paced": pace and kind.startswith("ambrel"),
                  "levels_shown": levels_shown and kind == "ambrel",
                  "cpu_s": cpu_between(cpu0, cpu1), "wall_s": t1 - t0,
                  "hwm_kb": status_kb(proc.pid, "VmHWM"), "rss_kb": status_kb(proc.pid, "VmRSS"),
                  "rss0_kb": rss0, "ffmpegs": ffmpeg_children(proc.pid),
                  "ffmpeg_cpu_s": kids1 - kids0, "server_cpu_s": server1 - server0,
                  "ffmpeg_rss_kb": sum(status_kb(p, "VmRSS") for p in children),
                  "server_rss_kb": status_kb(server.proc.pid, "VmRSS") if server else 0,
                  "pss_kb": pss_kb(proc.pid), "others_pss_kb": sum(pss_kb(p) for p in others),
                  "threads": {k: v - threads0.get(k, 0.0) for k, v in threads1.items()}}
        if kind != "reference":
            send(proc, "report")
            result["delay_us"] = read_json(proc, 10)["delay_us"]
        if sink:
            result["sink_packets"] = sink.packets
        return result
    finally:
        if proc is not None:
            end(proc)
        if server:
            server.stop()
        if sink:
            sink.stop()


def netns_get(ns, port, path):
    """GET http://127.0.0.1:port/path inside the network namespace ns."""
    sys.path.insert(0, str(FIXTURES))
    from netns_socket import ns_socket
    import http.client
    sock = ns_socket(ns)
    sock.settimeout(2)
    sock.connect(("127.0.0.1", port))
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
    conn.sock = sock
    try:
        conn.request("GET", path)
        return conn.getresponse().read()
    finally:
        conn.close()


def idle(workdir, env):
    """Peak RSS of the real program with its media server up and no feed.

    The program announces its media server on a private LAN address: it runs
    in a network namespace of its own whose only interface besides loopback
    is one end of a veth pair whose other end is in it too, with such an
    address: nothing leaves the namespace."""
    ns = f"ambrel-bench-{os.getpid()}"
    data = pathlib.Path(workdir) / "idle-data"
    port = 4457
    errlog = open(pathlib.Path(workdir) / "idle.log", "w")
    env = dict(env, PATH=f"{TOOLS}{os.pathsep}{env['PATH']}")
    subprocess.run(["ip", "netns", "add", ns], check=True)
    proc = None
    try:
        for args in (["link", "set", "lo", "up"],
                     ["link", "add", "eth1", "type", "veth", "peer", "name", "vpeer0"],
                     ["addr", "add", "10.77.9.2/24", "dev", "eth1"],
                     ["link", "set", "vpeer0", "up"], ["link", "set", "eth1", "up"]):
            subprocess.run(["ip", "-n", ns, *args], check=True)
        proc = spawn(["ip", "netns", "exec", ns, PROGRAM, "--no-tray", "--data", data,
                      "--listen", f"127.0.0.1:{port}"],
                     stdin=subprocess.DEVNULL, stdout=errlog, stderr=errlog, env=env)
        deadline = time.time() + 40
        status = {}
        while not status.get("serverRunning"):
            if proc.poll() is not None or time.time() > deadline:
                raise RuntimeError(f"the media server did not come up ({status}); "
                                   f"see {errlog.name}")
            time.sleep(0.2)
            try:
                status = json.loads(netns_get(ns, port, "/status.json"))
            except (OSError, ValueError):
                pass
        time.sleep(IDLE_WAIT)
        servers = [p for p in child_pids(proc.pid)
                   if pathlib.Path(f"/proc/{p}/comm").read_text().strip() == "livekit-server"]
        return {"hwm_kb": status_kb(proc.pid, "VmHWM"), "rss_kb": status_kb(proc.pid, "VmRSS"),
                "threads": len(list(pathlib.Path(f"/proc/{proc.pid}/task").iterdir())),
                "server_rss_kb": sum(status_kb(p, "VmRSS") for p in servers)}
    finally:
        if proc is not None:
            end(proc)
        errlog.close()
        subprocess.run(["ip", "netns", "del", ns], check=False)


# --- phones: the media server's capacity ----------------------------------------

# The LAN of the phones part: a namespace of its own, a veth pair in it and
# this address on one end; nothing leaves the namespace.
PHONES_LAN = "10.77.9.2"
PHONES_ROOM = "phones"


def server_config(address, key, secret, port_range=None):
    """livekit.yaml as the program writes it (LiveKit::configText), with the
    media on one UDP port; with port_range (start, end) that range instead,
    for comparison. The end-to-end capacity test checks that this is the
    program's text byte for byte."""
    media = ([f"  port_range_start: {port_range[0]}", f"  port_range_end: {port_range[1]}"]
             if port_range else ["  udp_port: 7882"])
    return "\n".join(["port: 7880", "rtc:", "  tcp_port: 7881", *media,
                      "  use_external_ip: false", f'  node_ip: "{address}"', "keys:",
                      f"  {key}: {secret}", "room:", "  empty_timeout: 300",
                      "  departure_timeout: 20", "logging:", "  level: warn", ""])


def namespace_up(ns, cidr):
    """A network namespace called ns with loopback and a veth pair up, cidr
    on its end eth1."""
    subprocess.run(["ip", "netns", "add", ns], check=True)
    for args in (["link", "set", "lo", "up"],
                 ["link", "add", "eth1", "type", "veth", "peer", "name", "vpeer0"],
                 ["addr", "add", cidr, "dev", "eth1"],
                 ["link", "set", "vpeer0", "up"], ["link", "set", "eth1", "up"]):
        subprocess.run(["ip", "-n", ns, *args], check=True)


def namespace_down(ns):
    """Kills whatever still runs in ns, then removes it."""
    for _ in range(50):
        pids = subprocess.run(["ip", "netns", "pids", ns], capture_output=True,
                              text=True).stdout.split()
        if not pids:
            break
        for pid in pids:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.1)
    subprocess.run(["ip", "netns", "del", ns], check=False, stderr=subprocess.DEVNULL)


def wait_server(ns, proc, logname):
    deadline = time.time() + 20
    while True:
        try:
            netns_get(ns, 7880, "/")
            return
        except OSError:
            if proc.poll() is not None or time.time() > deadline:
                raise RuntimeError("livekit-server did not start; see " + logname)
            time.sleep(0.1)


def phones_once(ns, n, args, env, workdir):
    """One server, one feed published by ambrel_publish_bench, n phones
    (tools/bin/ambrel-bench-phones), all in the namespace ns. Returns the
    phones' final line with the server's and the publisher's usage over the
    same window."""
    tag = f"phones-{n}" + ("-range" if args.port_range else "")
    conf = pathlib.Path(workdir) / f"{tag}.yaml"
    conf.write_text(server_config(PHONES_LAN, KEY, SECRET, args.port_range))
    server_log = open(pathlib.Path(workdir) / f"{tag}-server.log", "w")
    errlog = open(pathlib.Path(workdir) / f"{tag}.log", "w")
    server = publisher = phones = None
    try:
        server = spawn(["ip", "netns", "exec", ns, SERVER, "--config", conf],
                       stdout=server_log, stderr=server_log)
        wait_server(ns, server, server_log.name)
        url = f"ws://{PHONES_LAN}:7880"
        publisher = spawn(["ip", "netns", "exec", ns, DRIVER], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, stderr=errlog, env=env, text=True)
        config = {"url": url, "device": DEVICE, "feeds": [
            {"room": PHONES_ROOM, "label": "Feed 1", "channel": 1,
             "token": token("bench-feed", PHONES_ROOM)}]}
        if args.redundancy[0] is not None:
            config["redundancy"] = args.redundancy[0]
        send(publisher, json.dumps(config))
        if "live" not in read_json(publisher, 60):
            raise RuntimeError(f"the feed did not go live; see {errlog.name}")
        wait_flowing(publisher, 1)
        phones = spawn(["ip", "netns", "exec", ns, PHONES, "--url", url, "--key", KEY,
                        "--secret", SECRET, "--room", PHONES_ROOM, "--phones", n,
                        "--rate", args.rate, "--seconds", args.seconds,
                        *(["--red"] if args.phones_red else [])],
                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=errlog, text=True)
        limit = n / args.rate + 60
        while True:
            line = read_json(phones, limit)
            if line.get("phase") == "window":
                cpu0 = cpu_of([server.pid]), cpu_of([publisher.pid]), time.monotonic()
                drops0 = udp_drops(server.pid)
                limit = args.seconds + 30
            if line.get("final"):
                break
        wall = time.monotonic() - cpu0[2]
        line.update({"wall_s": wall, "server_cpu_s": cpu_of([server.pid]) - cpu0[0],
                     "publisher_cpu_s": cpu_of([publisher.pid]) - cpu0[1],
                     "server_rss_kb": status_kb(server.pid, "VmRSS"),
                     "server_fds": len(os.listdir(f"/proc/{server.pid}/fd")),
                     "server_udp_ports": udp_ports(server.pid),
                     "udp_drops": udp_drops(server.pid) - drops0})
        return line
    finally:
        for proc in (phones, publisher, server):
            if proc is not None:
                end(proc)
        server_log.close()
        errlog.close()


def udp_drops(pid):
    """Datagrams the kernel dropped for want of room in a socket's receive
    buffer, in pid's network namespace so far."""
    rows = [r.split() for r in pathlib.Path(f"/proc/{pid}/net/snmp").read_text().splitlines()
            if r.startswith("Udp:")]
    return int(dict(zip(rows[0], rows[1]))["RcvbufErrors"])


def udp_ports(pid):
    """How many UDP sockets pid has open."""
    inodes = set()
    for fd in pathlib.Path(f"/proc/{pid}/fd").iterdir():
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    count = 0
    for table in ("udp", "udp6"):
        try:
            rows = pathlib.Path(f"/proc/{pid}/net/{table}").read_text().splitlines()[1:]
        except OSError:
            continue
        count += sum(1 for r in rows if r.split()[9] in inodes)
    return count


def phones_part(args, env, workdir):
    """The ramp: for each number of phones, a fresh server and feed; stops
    after a step whose delivery falls below 99.9 %, where not every phone
    joined, or where the machine's cores were nearly all busy."""
    ns = f"ambrel-bench-{os.getpid()}-phones"
    namespace_up(ns, f"{PHONES_LAN}/24")
    results = []
    try:
        for n in args.phone_counts:
            log(f"phones: {n} phones on one feed, {args.seconds:.0f} s after all joined" +
                (f" (media ports {args.port_range[0]}-{args.port_range[1]})"
                 if args.port_range else ""))
            try:
                r = phones_once(ns, n, args, env, workdir)
            except RuntimeError as e:
                log(f"phones with {n}: {e}")
                break
            results.append(r)
            busy = (r["server_cpu_s"] + r["publisher_cpu_s"] + r["cpu_s"]) / r["wall_s"]
            r["busy_cores"] = busy
            if r["delivery"] < 0.999 or r["subscribed"] < n or r["silent"]:
                log(f"phones: stopping the ramp at {n}: not every phone joined and heard "
                    "99.9 % of the packets")
                break
            if busy > 0.9 * (os.cpu_count() or 1):
                log(f"phones: stopping the ramp at {n}: the machine is saturated")
                break
    finally:
        namespace_down(ns)
    return results


# --- wifi: a phone on a lossy Wi-Fi ----------------------------------------------

# The church LAN of the wifi part: the server's namespace and the phone's, a
# veth pair between them; nothing leaves the two.
WIFI_SERVER, WIFI_PHONE = "10.77.10.2", "10.77.10.3"
WIFI_ROOM, WIFI_LABEL = "wifi", "Wi-Fi feed"
# Each case: its name and the nftables match of the packets it drops.
WIFI_CASES = (("0% random", None),
              ("2% random", "numgen random mod 100 < 2"),
              ("5% random", "numgen random mod 100 < 5"),
              ("5% bursty", "numgen inc mod 60 < 3"))
WIFI_TABLE = "ambrel_bench_wifi"


def wifi_namespaces(ns, phone_ns):
    """The server's namespace ns and the phone's, each with loopback up, a
    veth pair between them."""
    for n in (ns, phone_ns):
        subprocess.run(["ip", "netns", "add", n], check=True)
        subprocess.run(["ip", "-n", n, "link", "set", "lo", "up"], check=True)
    subprocess.run(["ip", "-n", ns, "link", "add", "eth1", "type", "veth", "peer", "name",
                    "eth1", "netns", phone_ns], check=True)
    for n, address in ((ns, WIFI_SERVER), (phone_ns, WIFI_PHONE)):
        subprocess.run(["ip", "-n", n, "addr", "add", f"{address}/24", "dev", "eth1"],
                       check=True)
        subprocess.run(["ip", "-n", n, "link", "set", "eth1", "up"], check=True)


def wifi_loss(ns, match):
    """Drops what match selects of the media server's UDP (port 7882) leaving
    ns for the phone; None drops nothing."""
    rules = [f"table inet {WIFI_TABLE} {{",
             "  chain out { type filter hook output priority 0; policy accept; }", "}",
             f"flush chain inet {WIFI_TABLE} out"]
    if match:
        rules.append(f'add rule inet {WIFI_TABLE} out oifname "eth1" udp sport 7882 '
                     f"{match} drop")
    subprocess.run(["ip", "netns", "exec", ns, "nft", "-f", "-"], input="\n".join(rules) + "\n",
                   text=True, check=True)


def rig_down(srv, ns, phone_ns):
    """Stops the listener page srv (if made) and removes the two namespaces."""
    if srv is not None:
        srv.shutdown()
        srv.server_close()
    namespace_down(phone_ns)
    namespace_down(ns)


def listener_page(phone_ns, workdir, room=WIFI_ROOM, label=WIFI_LABEL):
    """The demo's listener page, served in the phone's namespace for one
    feed (the wifi part's unless told). Returns the server and the page's
    address."""
    sys.path.insert(0, str(FIXTURES))
    sys.path.insert(0, str(ROOT / "tools" / "demo"))
    import demo  # the demo's own page handler: its files, /feeds and /token
    from netns_socket import ns_socket

    (pathlib.Path(workdir) / "comms.json").write_text(
        json.dumps({"apiKey": KEY, "apiSecret": SECRET}))

    class Page(demo.Listener):
        data_dir = pathlib.Path(workdir)
        server_url = f"ws://{WIFI_SERVER}:7880"
        feeds = [{"danteChannel": 1, "label": label, "room": room}]

    sock = ns_socket(phone_ns)
    sock.bind((WIFI_PHONE, 0))
    sock.listen(16)
    srv = ThreadingHTTPServer((WIFI_PHONE, 0), Page, bind_and_activate=False)
    srv.socket.close()
    srv.socket = sock
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv, f"http://{WIFI_PHONE}:{sock.getsockname()[1]}/"


def browser_phone(step, phone_ns, page, label, seconds):
    """Chromium in phone_ns on the listener page, listening to the feed label
    for seconds: what `browser.mjs step` prints (phone or delay)."""
    cmd = ["ip", "netns", "exec", phone_ns, "node", E2E / "browser.mjs", step, page, label,
           seconds]
    proc = spawn(cmd, cwd=E2E, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, err = proc.communicate(timeout=seconds + 90)
    except subprocess.TimeoutExpired:
        end(proc)
        raise RuntimeError("the phone did not finish")
    if proc.returncode != 0:
        raise RuntimeError("the phone failed: " + err[-1500:])
    return json.loads(out.strip().splitlines()[-1])


def stats_delta(stats):
    """The change of a phone's receiver statistics over its window, from its
    two snapshots (either may be missing): a function of the statistic's
    name."""
    a, b = (s or {} for s in stats)
    return lambda key: (b.get(key) or 0) - (a.get(key) or 0)


def wifi_phone(phone_ns, page, seconds):
    """One phone: Chromium on the listener page for seconds; its figures over
    that window."""
    got = browser_phone("phone", phone_ns, page, WIFI_LABEL, seconds)
    a, b = got["stats"]
    if not a or not b:
        raise RuntimeError("the phone received no audio")
    delta = stats_delta(got["stats"])
    received = delta("totalSamplesReceived")
    emitted = delta("jitterBufferEmittedCount")
    packets = delta("packetsReceived") + delta("packetsLost")
    heard = (got.get("heard") or {}).get(WIFI_ROOM) or {}
    return {
        "concealed_ratio": delta("concealedSamples") / received if received else None,
        # Chromium names the decoder's codec (Opus) for RED too, and the
        # answer may list RED when the server sends plain Opus: RED is
        # negotiated and flowing when the packets bring earlier frames too,
        # which the phone discards once it has them.
        "red": ("audio/red" in (b.get("negotiated") or [])
                and delta("packetsDiscarded") >= 0.5 * delta("packetsReceived")),
        "discarded_per_packet": (delta("packetsDiscarded") / delta("packetsReceived")
                                 if delta("packetsReceived") else None),
        "jitter_buffer_ms": 1000 * delta("jitterBufferDelay") / emitted if emitted else None,
        "packets_lost_ratio": delta("packetsLost") / packets if packets else None,
        "negotiated": b.get("negotiated"),
        "bytes_per_packet": (delta("bytesReceived") / delta("packetsReceived")
                             if delta("packetsReceived") else None),
        "hz": heard.get("hz"),
    }


def wifi_part(args, env, workdir):
    """For each redundancy: a fresh server and feed, then a fresh phone per
    loss case."""
    if not shutil.which("nft") or not shutil.which("node"):
        raise SystemExit("bench: the wifi part needs nft and node (scripts/setup)")
    ns, phone_ns = f"ambrel-bench-{os.getpid()}-wifi", f"ambrel-bench-{os.getpid()}-phone"
    srv = None
    results = []
    try:
        wifi_namespaces(ns, phone_ns)
        srv, page = listener_page(phone_ns, workdir)
        for redundancy in args.redundancy:
            tag = f"wifi-{'own' if redundancy is None else redundancy}"
            conf = pathlib.Path(workdir) / f"{tag}.yaml"
            conf.write_text(server_config(WIFI_SERVER, KEY, SECRET))
            server_log = open(pathlib.Path(workdir) / f"{tag}-server.log", "w")
            errlog = open(pathlib.Path(workdir) / f"{tag}.log", "w")
            server = publisher = None
            try:
                server = spawn(["ip", "netns", "exec", ns, SERVER, "--config", conf],
                               stdout=server_log, stderr=server_log)
                wait_server(ns, server, server_log.name)
                feed_env = dict(env)
                if args.fec is not None:
                    feed_env["FFMPEG_STANDIN_ENCODER"] = f"-fec 1 -packet_loss {args.fec}"
                publisher = spawn(["ip", "netns", "exec", ns, DRIVER], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=errlog, env=feed_env,
                                  text=True)
                config = {"url": f"ws://{WIFI_SERVER}:7880", "device": DEVICE, "feeds": [
                    {"room": WIFI_ROOM, "label": WIFI_LABEL, "channel": 1,
                     "token": token("bench-feed", WIFI_ROOM)}]}
                if redundancy is not None:
                    config["redundancy"] = redundancy
                send(publisher, json.dumps(config))
                if "live" not in read_json(publisher, 60):
                    raise RuntimeError(f"the feed did not go live; see {errlog.name}")
                wait_flowing(publisher, 1)
                for name, match in WIFI_CASES:
                    log(f"wifi: redundancy {redundancy}, {name} loss, {args.seconds:.0f} s")
                    wifi_loss(ns, match)
                    try:
                        r = wifi_phone(phone_ns, page, args.seconds)
                    except RuntimeError as e:
                        log(f"wifi with {name} loss: {e}")
                        continue
                    results.append({"loss": name, **r,
                                    "redundancy": "own" if redundancy is None else redundancy,
                                    "fec_packet_loss": args.fec})
            except RuntimeError as e:
                log(f"wifi with redundancy {redundancy}: {e}")
            finally:
                wifi_loss(ns, None)
                for proc in (publisher, server):
                    if proc is not None:
                        end(proc)
                server_log.close()
                errlog.close()
    finally:
        rig_down(srv, ns, phone_ns)
    RESULTS.mkdir(parents=True, exist_ok=True)
    (RESULTS / "wifi.json").write_text(json.dumps({"cases": results}, indent=2) + "\n")
    return results


# --- delay: from the room to a phone ---------------------------------------------

DELAY_ROOM, DELAY_LABEL = "delay", "Delay feed"
# An onset is matched with the next sighting of it within this many milliseconds.
DELAY_MATCH = 400
DELAY_HOPS = (("input_to_page", "onset at ffmpeg's input -> Ogg page off the pipe"),
              ("page_to_socket", "the page -> its RTP packet sent to the socket"),
              ("socket_to_receipt", "the socket -> the packet at the phone's page"),
              ("receipt_to_playout", "the receipt -> the onset played"))


def percentiles(values):
    """{"p50", "p95"} of values (None for none), and how many."""
    v = sorted(values)
    if not v:
        return {"p50": None, "p95": None, "count": 0}

    def at(p):
        return v[min(len(v) - 1, int(p * (len(v) - 1) + 0.5))]

    return {"p50": at(0.50), "p95": at(0.95), "count": len(v)}


def first_after(times, t, limit=DELAY_MATCH):
    """The first of the sorted times at or after t and within limit of it."""
    import bisect
    i = bisect.bisect_left(times, t)
    return times[i] if i < len(times) and times[i] - t <= limit else None


def delay_figures(clicks, sent, phone):
    """Each onset's way from the stand-in to the phone, in milliseconds.

    clicks: [sample, monotonic ns, realtime ns] per burst handed to ffmpeg;
    sent: the driver's packets ([N, read ns, sent ns]) and onsets ([N,
    sample, read ns, sent ns]), CLOCK_MONOTONIC; phone: browser.mjs's
    receipts ([ms, RTP timestamp]) and onsets (ms), CLOCK_REALTIME."""
    import bisect
    import statistics
    shift = statistics.median(real - mono for _, mono, real in clicks) / 1e6
    packets = sorted(sent["packets"], key=lambda p: p[2])
    sent_ms = [p[2] / 1e6 + shift for p in packets]
    # The server numbers the phone's packets afresh: the RTP timestamp less
    # 960 for each packet the capture made before is the same for every
    # packet. Each receipt is matched with the last packet sent before it.
    votes = {}
    for ms, ts in phone["receipts"]:
        i = bisect.bisect_right(sent_ms, ms) - 1
        if i >= 0:
            base = (ts - 960 * packets[i][0]) % 2**32
            votes[base] = votes.get(base, 0) + 1
    base = max(votes, key=votes.get) if votes else None
    received = {}
    for ms, ts in phone["receipts"]:
        received.setdefault(ts, ms)
    page_onsets = sorted(((o[2] / 1e6, o) for o in sent["onsets"]), key=lambda x: x[0])
    page_times = [t for t, _ in page_onsets]
    played = sorted(phone["onsets"] or [])
    hops = {name: [] for name, _ in DELAY_HOPS}
    to_receipt, to_playout = [], []
    for _, mono, real in clicks:
        at = first_after(page_times, mono / 1e6)
        if at is None:
            continue
        n, _, read, sent_at = page_onsets[page_times.index(at)][1]
        hops["input_to_page"].append(read / 1e6 - mono / 1e6)
        hops["page_to_socket"].append((sent_at - read) / 1e6)
        if base is None:
            continue
        got = received.get((base + 960 * n) % 2**32)
        if got is None:
            continue
        hops["socket_to_receipt"].append(got - (sent_at / 1e6 + shift))
        to_receipt.append(got - real / 1e6)
        heard = first_after(played, got)
        if heard is not None:
            hops["receipt_to_playout"].append(heard - got)
            to_playout.append(heard - real / 1e6)
    return {"capture_to_receipt_ms": percentiles(to_receipt),
            "capture_to_playout_ms": percentiles(to_playout),
            "hops": {k: percentiles(v) for k, v in hops.items()}}


def delay_part(args, env, workdir):
    """One server, one feed of the click train, one phone listening for
    --seconds; the delay of each onset on its way."""
    if not shutil.which("node"):
        raise SystemExit("bench: the delay part needs node (scripts/setup)")
    ns, phone_ns = f"ambrel-bench-{os.getpid()}-delay", f"ambrel-bench-{os.getpid()}-dphone"
    clicks_path = pathlib.Path(workdir) / "clicks.txt"
    feed_env = dict(env, FFMPEG_STANDIN_CLICKS=str(clicks_path))
    if args.ffmpeg:
        feed_env["FFMPEG_STANDIN_REAL"] = args.ffmpeg
    conf = pathlib.Path(workdir) / "delay.yaml"
    conf.write_text(server_config(WIFI_SERVER, KEY, SECRET))
    server_log = open(pathlib.Path(workdir) / "delay-server.log", "w")
    errlog = open(pathlib.Path(workdir) / "delay.log", "w")
    srv = server = publisher = None
    try:
        wifi_namespaces(ns, phone_ns)
        srv, page = listener_page(phone_ns, workdir, DELAY_ROOM, DELAY_LABEL)
        server = spawn(["ip", "netns", "exec", ns, SERVER, "--config", conf],
                       stdout=server_log, stderr=server_log)
        wait_server(ns, server, server_log.name)
        publisher = spawn(["ip", "netns", "exec", ns, DRIVER], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, stderr=errlog, env=feed_env, text=True)
        send(publisher, json.dumps({
            "url": f"ws://{WIFI_SERVER}:7880", "device": DEVICE, "onsets": True,
            "pace": not args.no_pace,
            "feeds": [{"room": DELAY_ROOM, "label": DELAY_LABEL, "channel": 1,
                       "token": token("bench-feed", DELAY_ROOM)}]}))
        if "live" not in read_json(publisher, 60):
            raise RuntimeError(f"the feed did not go live; see {errlog.name}")
        wait_flowing(publisher, 1)
        log(f"delay: one phone listening to the click train for {args.seconds:.0f} s")
        phone = browser_phone("delay", phone_ns, page, DELAY_LABEL, args.seconds)
        send(publisher, "packets")
        sent = read_json(publisher, 10)
        clicks = [[int(x) for x in line.split()]
                  for line in clicks_path.read_text().splitlines() if line.strip()]
    except RuntimeError as e:
        log(f"delay: {e}")
        return None
    finally:
        for proc in (publisher, server):
            if proc is not None:
                end(proc)
        server_log.close()
        errlog.close()
        rig_down(srv, ns, phone_ns)
    RESULTS.mkdir(parents=True, exist_ok=True)
    # What the figures come from, for a closer look.
    (RESULTS / "delay-raw.json").write_text(json.dumps(
        {"clicks": clicks, "sent": sent, "receipts": phone["receipts"],
         "onsets": phone["onsets"], "stats": phone["stats"]}) + "\n")
    figures = delay_figures(clicks, sent, phone)
    delta = stats_delta(phone["stats"])
    emitted = delta("jitterBufferEmittedCount")
    jitter = 1000 * delta("jitterBufferDelay") / emitted if emitted else None
    # Chromium's own account of its audio output's delay (the page's audio
    # element, as a listener's phone plays it), averaged over the window.
    played = delta("totalPlayoutSamples")
    output = 1000 * delta("totalPlayoutDelay") / played if played > 0 else None
    latency = phone.get("latency") or {}
    graph = (1000 * ((latency.get("base") or 0) + (latency.get("output") or 0))
             if latency else None)

    def plain(p):
        return {"p50": p["p50"], "p95": p["p95"]}

    (RESULTS / "delay.json").write_text(json.dumps({
        "capture_to_receipt_ms": plain(figures["capture_to_receipt_ms"]),
        "capture_to_playout_ms": plain(figures["capture_to_playout_ms"]),
        "hops": {k: plain(v) for k, v in figures["hops"].items()},
        "jitter_buffer_ms": jitter, "audio_output_ms": output,
        "onset_graph_latency_ms": graph}, indent=2) + "\n")
    times = sorted(p[2] / 1e6 for p in sent["packets"])
    gaps = [b - a for a, b in zip(times, times[1:])]
    return {**figures, "jitter_buffer_ms": jitter, "audio_output_ms": output,
            "onset_graph_latency_ms": graph, "onsets": len(clicks),
            "gaps": len(gaps), "short_gaps": sum(1 for g in gaps if g < 5),
            "gap_ms": percentiles(gaps), "longest_gap_ms": max(gaps, default=None),
            "packets": len(sent["packets"]), "receipts": len(phone["receipts"] or [])}


def print_delay(r, args):
    print(f"delay: one feed of the stand-in's click train (ambrel_publish_bench), one phone "
          f"(Chromium, the demo's listener page), {args.seconds:.0f} s; real ffmpeg: "
          f"{args.ffmpeg or 'as the stand-in chooses'}")
    print(f"{'':<48} {'p50 ms':>7} {'p95 ms':>7} {'onsets':>6}")

    def row(name, p):
        print(f"{name:<48} {fmt(p['p50'], '7.1f')} {fmt(p['p95'], '7.1f')} {p['count']:>6}")

    for key, name in DELAY_HOPS:
        row(name, r["hops"][key])
    row("capture -> receipt (goal: p50 <= 40 ms)", r["capture_to_receipt_ms"])
    row("capture -> playout (goal: p50 <= 70 ms)", r["capture_to_playout_ms"])
    print(f"bursts handed to ffmpeg {r['onsets']}, packets sent {r['packets']}, received "
          f"{r['receipts']}; Chromium's jitter buffer, average over the window: "
          f"{fmt(r['jitter_buffer_ms'], '.1f')} ms")
    print(f"Chromium's audio output, its own average delay: {fmt(r['audio_output_ms'], '.1f')} "
          f"ms; the onsets' audio graph (base + output latency): "
          f"{fmt(r['onset_graph_latency_ms'], '.1f')} ms")
    print(f"gaps between sends{' (not paced)' if args.no_pace else ''}: {r['short_gaps']} of "
          f"{r['gaps']} under 5 ms, p50 {fmt(r['gap_ms']['p50'], '.1f')} ms, p95 "
          f"{fmt(r['gap_ms']['p95'], '.1f')} ms, longest {fmt(r['longest_gap_ms'], '.1f')} ms")
    print(f"written to {(RESULTS / 'delay.json').relative_to(ROOT)}")


def print_wifi(results, args):
    print(f"wifi: one feed (ambrel_publish_bench), one phone (Chromium, the demo's listener "
          f"page) per case for {args.seconds:.0f} s; the server's UDP to the phone dropped "
          f"by nftables" + (f"; Opus in-band FEC for {args.fec} % loss" if args.fec is not None
                            else ""))
    print("redund.: earlier frames per packet as sent (own: the program's own setting); "
          "RED: negotiated and flowing to the phone; B/packet: payload bytes a packet; lost: packets lost on "
          "the way to the phone; concealed: samples it made up")
    print(f"{'loss':<10} {'redund.':>7} {'RED':>4} {'B/packet':>8} {'lost':>6} "
          f"{'concealed':>9} {'jitter buffer':>13} {'Hz':>5}")
    for r in results:
        print(f"{r['loss']:<10} {r['redundancy']:>7} {'yes' if r['red'] else 'no':>4} "
              f"{fmt(r['bytes_per_packet'], '8.0f')} "
              f"{fmt(r['packets_lost_ratio'], '6.1%')} {fmt(r['concealed_ratio'], '9.2%')} "
              f"{fmt(r['jitter_buffer_ms'], '10.0f')} ms {fmt(r['hz'], '5.0f')}")
    print(f"written to {(RESULTS / 'wifi.json').relative_to(ROOT)}")


def print_phones(results, args):
    print(f"phones: one feed (ambrel_publish_bench), N phones (LiveKit Go SDK) on "
          f"livekit-server with the program's livekit.yaml (" +
          (f"port_range {args.port_range[0]}-{args.port_range[1]}" if args.port_range
           else "udp_port 7882") + f"), {args.seconds:.0f} s after all joined; "
          "CPU in % of one core")
    head = (f"{'N':>5} {'joined':>6} {'udp':>5} {'tcp':>4} {'delivery':>9} {'worst':>7} "
            f"{'clock':>6} {'gap ms':>6} | {'server':>6} {'RSS MiB':>7} {'/phone':>6} {'kB/phone':>8} "
            f"{'fds':>5} {'udp':>4} {'drops':>5} | {'phones':>6} {'/phone':>6} {'MiB':>6} | {'feed':>5}")
    print(head)
    print("-" * len(head))
    for r in results:
        n = max(r["subscribed"], 1)
        srv, gen = pct(r, "server_cpu_s"), pct(r)
        print(f"{r['phones']:>5} {r['joined']:>6} {r['udp']:>5} {r['tcp']:>4} "
              f"{100 * r['delivery']:>8.3f}% {100 * r['worst_phone']:>6.1f}% "
              f"{100 * r['rate']:>5.1f}% {r['worst_gap_ms']:>6} | {srv:>6.1f} {mib(r['server_rss_kb']):>7.0f} "
              f"{srv / n:>6.3f} {r['server_rss_kb'] / n:>8.0f} {r['server_fds']:>5} "
              f"{r['server_udp_ports']:>4} {r['udp_drops']:>5} | {gen:>6.1f} {gen / n:>6.3f} "
              f"{mib(r['rss_kb']):>6.0f} | {pct(r, 'publisher_cpu_s'):>5.1f}")
        if r.get("bytes") is not None and r["window_s"] > 0:
            kbit = 8 * r["bytes"] / n / r["window_s"] / 1000
            print(f"      to each phone {kbit:.0f} kbit/s of RTP; codecs: " +
                  ", ".join(f"{k or '?'} {v}" for k, v in sorted(r.get("codecs", {}).items())))
        if r["failed"]:
            print(f"      {r['failed']} joins failed: " +
                  "; ".join(f"{k} ({v})" for k, v in r["errors"].items()))
        if r["unknown"]:
            print(f"      {r['unknown']} phones with no selected candidate pair to read")
    print("delivery: packets received / (received + missing by sequence number); worst: "
          "the phone with the lowest; clock: received / (phones x 50 per second x window); "
          "gap: the longest time between two packets of one phone; server: livekit-server's "
          "CPU, RSS (and per phone), descriptors and UDP sockets at the end; drops: "
          "datagrams the kernel dropped in the namespace, a receive buffer being full; "
          "phones: the "
          "load generator (it shares the cores) and its RSS; feed: the publisher")


# --- the table ------------------------------------------------------------------

def pct(r, key="cpu_s"):
    return 100.0 * r[key] / r["wall_s"]


def mib(kb):
    return kb / 1024.0


def ratio(a, b):
    return f"{a / b:.2f}x" if a is not None and b else "-"


def fmt(v, spec):
    return format("-", ">" + spec.split(".")[0]) if v is None else format(v, spec)


def delay_cell(r):
    d = r.get("delay_us") if r else None
    if not d or not d.get("count"):
        return "-"
    return f"{d['p50']:.0f}/{d['p99']:.0f}/{d['max']:.0f}"


def slow_line(r):
    """The packets slower than 5 ms, grouped by when they left (within 100 ms
    of one another): how many, how many feeds, the worst delay."""
    slow = sorted(r.get("delay_us", {}).get("slow", []))
    groups = []
    for t, feed, us in slow:
        if groups and t - groups[-1]["last"] <= 100:
            g = groups[-1]
        else:
            g = {"at": t, "last": t, "n": 0, "feeds": set(), "worst": 0}
            groups.append(g)
        g["last"] = t
        g["n"] += 1
        g["feeds"].add(feed)
        g["worst"] = max(g["worst"], us)
    shown = sorted(groups, key=lambda g: -g["worst"])[:4]
    return (f"{r['kind']} {r['feeds']} feeds: {len(slow)} in {len(groups)} burst(s)" +
            ("; worst at " + ", ".join(
                f"{g['at'] / 1000:.1f} s ({g['n']} packets of {len(g['feeds'])} feeds, "
                f"up to {g['worst'] / 1000:.0f} ms)" for g in shown) if shown else ""))


def per_feed_cpu(r):
    """r's CPU, % of one core per feed."""
    return pct(r) / r["feeds"]


def levels_added(results, counts):
    """For each number of feeds run both with and without the levels: the
    CPU the levels add, as a ratio of the publisher's own per-feed CPU
    without them."""
    def get(kind, n):
        return next((r for r in results if r["kind"] == kind and r["feeds"] == n), None)

    out = {}
    for n in counts:
        a, q = get("ambrel", n), get("ambrel-nolevels", n)
        if a and q and q["cpu_s"] > 0:
            out[n] = (per_feed_cpu(a) - per_feed_cpu(q)) / per_feed_cpu(q)
    return out


def write_results(parts, results, counts, idle_result, whole, phones):
    """Writes each part's figures to bench/results/<part>.json."""
    RESULTS.mkdir(parents=True, exist_ok=True)
    written = []
    for part in parts:
        if part in KINDS + OPTIONAL:
            runs = [r for r in results if r["kind"] == part]
            if not runs:
                continue
            figures = {"runs": runs,
                       "cpu_percent_per_feed": {str(r["feeds"]): per_feed_cpu(r) for r in runs}}
            if part == "ambrel":
                # null for a number of feeds whose pair of runs did not complete.
                added = levels_added(results, counts)
                figures["levels_added_cpu_ratio"] = {str(n): added.get(n) for n in counts}
        elif part == "idle" and idle_result:
            figures = idle_result
        elif part == "whole" and whole:
            figures = whole
        elif part == "phones" and phones:
            figures = {"runs": phones}
        else:
            continue
        path = RESULTS / f"{part}.json"
        path.write_text(json.dumps(figures, indent=2) + "\n")
        written.append(str(path.relative_to(ROOT)))
    if written:
        log("figures written to " + ", ".join(written))


def print_table(results, counts, idle_result, whole):
    def get(kind, n):
        return next((r for r in results if r["kind"] == kind and r["feeds"] == n), None)

    def cpu(r):
        return pct(r) / r["feeds"] if r else None

    def hwm(r):
        return mib(r["hwm_kb"]) if r else None

    if not results:
        counts = []
    head1 = (f"{'':>5} | {'CPU, % of one core per feed':^44} | {'peak RSS, MiB':^30} | "
             f"{'delay µs, p50/p99/max':^31}")
    head2 = (f"{'feeds':>5} | {'ambrel':>7} {'floor':>7} {'ref':>7} {'a/floor':>9} "
             f"{'a/ref':>9} | {'ambrel':>7} {'floor':>6} {'ref':>6} {'a/ref':>7} | "
             f"{'ambrel':>15} {'floor':>15}")
    if counts:
        print(head1)
        print(head2)
        print("-" * len(head2))
    for n in counts:
        a, f, b = get("ambrel", n), get("floor", n), get("reference", n)
        print(f"{n:>5} | {fmt(cpu(a), '7.2f')} {fmt(cpu(f), '7.2f'):>7} {fmt(cpu(b), '7.2f'):>7} "
              f"{ratio(cpu(a), cpu(f)):>9} {ratio(cpu(a), cpu(b)):>9} | "
              f"{fmt(hwm(a), '7.1f')} {fmt(hwm(f), '6.1f'):>6} {fmt(hwm(b), '6.1f'):>6} "
              f"{ratio(hwm(a), hwm(b)):>7} | {delay_cell(a):>15} {delay_cell(f):>15}")
    if counts and max(counts) > min(counts):
        lo, hi = min(counts), max(counts)
        added = {}
        for kind in KINDS + OPTIONAL:
            r0, r1 = get(kind, lo), get(kind, hi)
            if r0 and r1:
                added[kind] = (mib(r1["hwm_kb"]) - mib(r0["hwm_kb"])) / (hi - lo)
        print()
        print(f"memory added per feed, (peak RSS at {hi} - at {lo}) / {hi - lo}, MiB: " +
              ", ".join(f"{k} {v:.3f}" for k, v in added.items()) +
              (f"; ambrel/ref {added['ambrel'] / added['reference']:.2f}x"
               if "ambrel" in added and added.get("reference") else ""))
    levels = [(n, get("ambrel", n), get("ambrel-nolevels", n)) for n in counts
              if get("ambrel", n) and get("ambrel-nolevels", n)]
    if levels:
        ratios = levels_added(results, counts)
        print()
        shown = any(a.get("levels_shown") for _, a, _ in levels)
        print("the levels (each feed's meter decoding runs of its packets again, " +
              ("in detail, as while the page shows them" if shown else
               "as for the silence alarm alone") + "), ambrel with / without them:")
        for n, a, q in levels:
            added = cpu(a) - cpu(q)
            share = f"{100 * ratios[n]:+.0f} %" if n in ratios else "-"
            print(f"  {n:>3} feeds: CPU % per feed {cpu(a):.2f} / {cpu(q):.2f}, added "
                  f"{added:+.2f} = {share} of the publisher's own; "
                  f"delay p99 µs {a['delay_us']['p99']:.0f} / {q['delay_us']['p99']:.0f}")
    threaded = [(n, get("floor-threads", n)) for n in counts if get("floor-threads", n)]
    if threaded:
        print("floor with a thread per feed, CPU % per feed (ambrel/it), peak RSS MiB, delay µs: " +
              "; ".join(f"{n} feeds {cpu(r):.2f} ({ratio(cpu(get('ambrel', n)), cpu(r))}), "
                        f"{hwm(r):.1f}, {delay_cell(r)}" for n, r in threaded))
    counted = [(n, get("ambrel", n)) for n in counts if get("ambrel", n)]
    if counted:
        print("ambrel packets measured (failed writes): " +
              ", ".join(f"{n} feeds {r['delay_us']['count']} ({r['delay_us'].get('failed', 0)})"
                        for n, r in counted))
    if counted:
        print("ambrel RSS while measured (start -> end), MiB: " +
              ", ".join(f"{n} feeds {mib(r['rss0_kb']):.1f} -> {mib(r['rss_kb']):.1f}"
                        for n, r in counted))
    timed = [r for r in results if r.get("delay_us")]
    if timed:
        print("packets slower than 5 ms, from the mark: " +
              "; ".join(slow_line(r) for r in timed))
    if idle_result:
        print()
        print(f"idle: {PROGRAM.relative_to(ROOT)} --no-tray, media server up for "
              f"{IDLE_WAIT:.0f} s, no feed: peak RSS {mib(idle_result['hwm_kb']):.1f} MiB "
              f"(now {mib(idle_result['rss_kb']):.1f}, {idle_result['threads']} threads; "
              f"its livekit-server {mib(idle_result['server_rss_kb']):.1f} MiB)")
    if whole:
        n = whole["feeds"]
        own, ff, srv = pct(whole) / n, pct(whole, "ffmpeg_cpu_s") / n, \
            pct(whole, "server_cpu_s") / n
        rss = [mib(whole["rss_kb"]) / n, mib(whole["ffmpeg_rss_kb"]) / n,
               mib(whole["server_rss_kb"]) / n]
        pss = mib(whole["pss_kb"] + whole["others_pss_kb"]) / n
        print()
        print(f"whole cost per feed a church computer pays ({n} feeds of \"{DANTE}\", "
              f"{whole['ffmpegs']} ffmpegs):")
        print(f"  CPU, % of one core: publisher {own:.2f} + ffmpeg {ff:.2f} + livekit-server "
              f"{srv:.2f} = {own + ff + srv:.2f}")
        print(f"  RSS, MiB: publisher {rss[0]:.2f} + ffmpeg {rss[1]:.2f} + livekit-server "
              f"{rss[2]:.2f} = {sum(rss):.2f} (shared pages counted once: PSS {pss:.2f})")
        print(f"  ambrel delay µs p50/p99/max: {delay_cell(whole)}")
    for r in results:
        if r["kind"] != "ambrel" or r["feeds"] != max(counts):
            continue
        total = sum(max(v, 0.0) for v in r["threads"].values()) or 1.0
        top = sorted(r["threads"].items(), key=lambda kv: -kv[1])[:8]
        print()
        print(f"ambrel's CPU by thread name, {r['feeds']} feeds (share of its CPU time): " +
              ", ".join(f"{k} {100 * v / total:.0f}%" for k, v in top))


def main():
    # Ended like Ctrl+C: the clean-up runs either way.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--feeds", default="1,8,32", help="numbers of feeds, comma separated")
    ap.add_argument("--seconds", type=float, default=20.0, help="measuring time per run")
    ap.add_argument("--only", help="comma separated parts to run, of " +
                    ", ".join(KINDS + EXTRAS + OPTIONAL + ON_REQUEST) + " (default: all but " +
                    ", ".join(OPTIONAL + ON_REQUEST) + ")")
    ap.add_argument("--phones", default="100,250,500,750,1000,1250,1500",
                    help="phones part: numbers of phones, comma separated; the ramp stops "
                    "early once delivery falls below 99.9 %% or the cores are busy")
    ap.add_argument("--rate", type=float, default=20.0, help="phones part: joins per second")
    ap.add_argument("--port-range", help="phones part: media on the UDP ports START-END "
                    "instead of the program's one port 7882, for comparison")
    ap.add_argument("--redundancy", default=None,
                    help="wifi part: earlier frames per RED packet of the feed, comma "
                    "separated runs (0: plain Opus); default: the program's own")
    ap.add_argument("--ffmpeg", help="delay part: the real ffmpeg the stand-in runs "
                    "(default: its own choice, tools/media/bin/ffmpeg when built)")
    ap.add_argument("--no-pace", action="store_true", help="delay part: the feed sends "
                    "each packet as it comes, not evenly on the packets' own clock")
    ap.add_argument("--phones-red", action="store_true", help="phones part: the phones "
                    "offer RED before Opus, as browsers do (default: Opus alone, as LiveKit's "
                    "Go SDK does)")
    ap.add_argument("--pace", action="store_true", help="ambrel part: the feeds pace "
                    "their sends as the program does (default: each packet as it comes)")
    ap.add_argument("--levels-shown", action="store_true", help="ambrel part: the feeds "
                    "measure their levels in detail, as while the settings page shows them "
                    "(default: as for the silence alarm alone, the page closed)")
    ap.add_argument("--fec", type=int, help="wifi part: Opus in-band FEC in the feed's "
                    "encoder, tuned for this percentage of loss")
    args = ap.parse_args()
    args.redundancy = ([int(x) for x in args.redundancy.split(",")] if args.redundancy
                       else [None])
    args.phone_counts = [int(x) for x in args.phones.split(",")]
    if args.port_range:
        args.port_range = tuple(int(x) for x in args.port_range.split("-"))
    counts = [int(x) for x in args.feeds.split(",")]
    parts = args.only.split(",") if args.only else list(KINDS + EXTRAS)
    if "ambrel" in parts and "ambrel-nolevels" not in parts:
        parts.append("ambrel-nolevels")  # what the levels cost comes with ambrel
    for p in parts:
        if p not in KINDS + EXTRAS + OPTIONAL + ON_REQUEST:
            raise SystemExit(f"bench: unknown part {p}")

    for tool in ("ffmpeg", "go", "cmake", "ninja"):
        if shutil.which(tool) is None:
            raise SystemExit(f"bench: {tool} is missing: run scripts/setup")
    build(parts)

    env = dict(os.environ, PATH=f"{FIXTURES}{os.pathsep}{os.environ.get('PATH', '')}")
    ffmpeg_args = json.loads(subprocess.run([DRIVER, "--ffmpeg-args", DEVICE, "1"], env=env,
                                            capture_output=True, text=True, check=True).stdout)

    load_before = os.getloadavg()
    uptime_before = subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()
    results = []
    idle_result = whole = None
    phones = []
    wifi = []
    delay = None
    with tempfile.TemporaryDirectory(prefix="ambrel-bench-") as workdir:
        try:
            for n in counts:
                for kind in (k for k in KINDS + OPTIONAL if k in parts):
                    log(f"{kind}: {n} feed(s), {args.seconds:.0f} s")
                    try:
                        r = measure(kind, n, args.seconds, env, ffmpeg_args, workdir,
                                    pace=args.pace, levels_shown=args.levels_shown)
                    except RuntimeError as e:
                        log(f"{kind} with {n} feed(s) failed: {e}")
                        for f in pathlib.Path(workdir).glob(f"{kind}-{n}.log"):
                            sys.stderr.write(f.read_text()[-2000:])
                        continue
                    if r["ffmpegs"] != n:
                        log(f"note: {r['ffmpegs']} ffmpeg processes were running, not {n}")
                    results.append(r)
            if "whole" in parts:
                log(f"whole cost: ambrel, {WHOLE_FEEDS} feeds of the 64-channel input, "
                    f"{args.seconds:.0f} s")
                try:
                    whole = measure("ambrel", WHOLE_FEEDS, args.seconds, env, ffmpeg_args,
                                    workdir, device=DANTE,
                                    channels=list(range(1, WHOLE_FEEDS + 1)))
                except RuntimeError as e:
                    log(f"the whole-cost run failed: {e}")
            if "idle" in parts:
                log("idle: the program with its media server, no feed")
                try:
                    idle_result = idle(workdir, env)
                except (RuntimeError, OSError, subprocess.CalledProcessError) as e:
                    log(f"the idle run failed: {e}")
            if "phones" in parts:
                phones = phones_part(args, env, workdir)
            if "wifi" in parts:
                wifi = wifi_part(args, env, workdir)
            if "delay" in parts:
                delay = delay_part(args, env, workdir)
        finally:
            for p in started:
                if p.poll() is None:
                    end(p, grace=5)
    uptime_after = subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()

    print(f"machine: {os.cpu_count()} cores; {platform_line()}")
    print(f"load before: {uptime_before}")
    print(f"load after:  {uptime_after}")
    print(f"each feed: Ogg Opus 64 kbit/s, 20 ms pages, from its own ffmpeg; "
          f"{args.seconds:.0f} s measured after all were live + {WARMUP:.0f} s")
    print("CPU: the publishing process's own CPU time (ffmpeg and server excluded); "
          "memory: its peak RSS (VmHWM); delay: Ogg page read off the pipe -> packet "
          "handed to the socket")
    print()
    write_results(parts, results, counts, idle_result, whole, phones)
    if results or idle_result or whole:
        print_table(results, counts, idle_result, whole)
        print()
    if phones:
        print_phones(phones, args)
    if wifi:
        print()
        print_wifi(wifi, args)
    if delay:
        print()
        print_delay(delay, args)
    if load_before[0] > 0.5 * (os.cpu_count() or 1):
        print()
        print("note: the machine was busy (see load); CPU time is counted per process, "
              "delays suffer more from a busy machine")


def platform_line():
    try:
        model = next(l.split(":", 1)[1].strip()
                     for l in pathlib.Path("/proc/cpuinfo").read_text().splitlines()
                     if l.startswith("model name"))
    except (OSError, StopIteration):
        model = "unknown CPU"
    return model


if __name__ == "__main__":
    main()
