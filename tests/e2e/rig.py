"""The end-to-end rig: the real Ambrel in a network namespace of the test's
own, beside the Orbel stand-in, the DirectShow stand-in for ffmpeg and the
real livekit-server, with a listening phone.

Inside the namespace there is one "LAN" (eth1, 10.77.0.2/24) and loopback.
The test process itself stays outside; it reaches servers inside through
sockets opened in the namespace (`ns_socket`), so nothing ever leaves the
namespace or loopback.

Test modules import the fixtures they use from here.
"""

import http.client
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
import urllib.parse

import pytest

from conftest import ROOT, TOOLS_BIN, binary

FIXTURES = ROOT / "tests" / "fixtures"
sys.path.insert(0, str(FIXTURES))
from lifeline import lifeline  # noqa: E402
from netns_socket import ns_socket  # noqa: E402
from orbel_standin import OrbelStandin  # noqa: E402

LAN = "10.77.0.2"
SETTINGS = "127.0.0.1:4457"
DANTE = "Dante Virtual Soundcard (x64)"
CODE = "ABCD-EFGH"
CHURCH = "St Brendan's Parish"
E2E = pathlib.Path(__file__).resolve().parent
CHROMIUM = "/usr/bin/chromium"


class _NsConnection(http.client.HTTPConnection):
    def __init__(self, ns_name, host, port, timeout):
        super().__init__(host, port, timeout=timeout)
        self._ns = ns_name

    def connect(self):
        self.sock = ns_socket(self._ns)
        self.sock.settimeout(self.timeout)
        self.sock.connect((self.host, self.port))


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    @property
    def text(self):
        return self.body.decode("utf-8", "replace")

    def header(self, name):
        return self.headers.get(name)

    def json(self):
        return json.loads(self.body)


def ns_request(ns_name, method, address, path, headers=None, body=None, timeout=40):
    """One HTTP request to address ("host:port") inside the namespace.
    Headers are sent as given; a "Host" among them replaces the default."""
    host, port = address.rsplit(":", 1)
    conn = _NsConnection(ns_name, host, int(port), timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        return Answer(r.status, r.headers, r.read())
    finally:
        conn.close()


def pids_named(netns, name):
    """Processes in the namespace whose command name is name."""
    found = []
    for pid in netns.pids():
        try:
            if pathlib.Path(f"/proc/{pid}/comm").read_text().strip() == name:
                found.append(pid)
        except OSError:
            pass
    return found


def stop_process(proc, timeout):
    """Terminates proc and waits for it; kills it if it is still there after timeout s."""
    proc.terminate()
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def wait_until(what, timeout, interval=0.2, message=None):
    """Calls what() until it returns something true, and returns that."""
    end = time.monotonic() + timeout
    while True:
        got = what()
        if got:
            return got
        if time.monotonic() > end:
            raise AssertionError(message() if callable(message) else
                                 message or f"timed out after {timeout} s")
        time.sleep(interval)


class Ambrel:
    """build/ambrel --no-tray with its own data directory, in the namespace."""

    def __init__(self, netns, data_dir, log_path):
        self.netns = netns
        self.data = pathlib.Path(data_dir)
        self.log_path = pathlib.Path(log_path)
        # While this file exists, the DirectShow stand-in's captures stall
        # (see tests/fixtures/ffmpeg).
        self.stall_file = self.data.parent / "ffmpeg-stall"
        self.unplugged = self.data.parent / "unplugged"  # read by the ffmpeg stand-in
        self.levels = self.data.parent / "levels"  # the same: its channels' levels
        self.lines = []
        self.proc = None

    def env(self):
        path = os.pathsep.join([str(FIXTURES), str(TOOLS_BIN), os.environ.get("PATH", "")])
        return dict(os.environ, PATH=path, FIXTURE_FFMPEG_STALL=str(self.stall_file),
                    FFMPEG_STANDIN_UNPLUGGED=str(self.unplugged),
                    FFMPEG_STANDIN_LEVELS=str(self.levels))

    def start(self, *extra):
        self.proc = self.spawn(*extra)
        threading.Thread(target=self._read, args=(self.proc,), daemon=True).start()
        wait_until(self._answers, 15, message=lambda: f"no settings page; log: {self.log()}")
        return self

    def spawn(self, *extra):
        args = [binary("ambrel"), "--no-tray", "--data", self.data, *extra]
        return self.netns.popen(args, env=self.env(), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)

    def _read(self, proc):
        with open(self.log_path, "a") as log:
            for line in proc.stderr:
                line = line.rstrip("\n")
                self.lines.append(line)
                log.write(line + "\n")
                log.flush()

    def _answers(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"ambrel ended with {self.proc.returncode}: {self.log()}")
        try:
            return self.get("/status.json").status == 200
        except OSError:
            return False

    def log(self):
        return "\n".join(self.lines[-40:])

    def logged(self, text):
        """Whether a log line reads text after its date and time."""
        return any(re.fullmatch(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d " + re.escape(text), line)
                   for line in self.lines)

    # ---- the settings address

    def request(self, method, path, headers=None, body=None, host=SETTINGS, timeout=40):
        h = {"Host": host}
        h.update(headers or {})
        return ns_request(self.netns.name, method, SETTINGS, path, h, body, timeout)

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def post(self, path, form=None, origin="http://" + SETTINGS, **kw):
        headers = {"Content-Type": "application/x-www-form-urlencoded"}
        if origin is not None:
            headers["Origin"] = origin
        headers.update(kw.pop("headers", {}))
        return self.request("POST", path, headers, urllib.parse.urlencode(form or {}), **kw)

    def act(self, path, form=None):
        """Posts a form as the page does and returns the message it leads to."""
        r = self.post(path, form)
        assert r.status == 303, (r.status, r.text)
        loc = r.header("Location")
        assert loc.startswith("/?msg="), loc
        return urllib.parse.parse_qs(loc[2:]).get("msg", [""])[0]

    def status(self):
        r = self.get("/status.json")
        assert r.status == 200, r.status
        return r.json()

    def page(self):
        r = self.get("/")
        assert r.status == 200, r.status
        return r.text

    def wait_status(self, what, timeout=30):
        last = {}

        def check():
            last["st"] = self.status()
            return what(last["st"])

        wait_until(check, timeout,
                   message=lambda: f"status still {last.get('st')}; log:\n{self.log()}")
        return last["st"]

    def comms(self):
        return json.loads((self.data / "comms.json").read_text())

    # ---- the input

    def unplug(self):
        """The Dante input goes away: the running captures end as ffmpeg's
        would, and new ones no longer find it."""
        self.unplugged.write_text(DANTE + "\n")
        for pid in pids_named(self.netns, "ffmpeg"):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def plug(self):
        self.unplugged.unlink(missing_ok=True)

    def set_levels(self, peaks):
        """Sets the peak of channels' sines, {channel: dBFS or "silent"}, for
        the captures that start from now on and those running (within 0.1 s)."""
        part = self.levels.with_suffix(".part")
        part.write_text("".join(f"{k} {v}\n" for k, v in peaks.items()))
        part.replace(self.levels)

    def fds(self):
        """How many descriptors the program has open."""
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    # ---- stopping

    def interrupt(self, timeout=15):
        self.proc.send_signal(signal.SIGINT)
        return self.proc.wait(timeout=timeout)

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def feeds_by_label(st):
    return {f["label"]: f for f in st.get("feeds") or []}


def all_live(*labels):
    def check(st):
        feeds = feeds_by_label(st)
        return set(feeds) == set(labels) and all(f["live"] for f in feeds.values())
    return check


def listen(netns, data, room, seconds=1.0, url=f"ws://{LAN}:7880", wait=20):
    """What a phone on the LAN hears in room: the listener's JSON answer."""
    r = netns.run([sys.executable, E2E / "listener.py", "listen", "--url", url, "--data", data,
                   "--room", room, "--seconds", seconds, "--wait", wait],
                  capture_output=True, text=True, timeout=wait + seconds + 30)
    # The answer is the first line; what happens after it doesn't matter.
    assert r.stdout.strip(), f"listener ended with {r.returncode}: {r.stderr[-2000:]}"
    return json.loads(r.stdout.splitlines()[0])


def browse(netns, *args, timeout=90):
    """Runs browser.mjs (headless Chromium) with args, inside netns or, with
    None, on this computer, and returns its JSON answer."""
    if not pathlib.Path(CHROMIUM).exists() or not shutil.which("node"):
        pytest.fail("needs Chromium and node (scripts/setup)")
    if not (E2E / "node_modules" / "playwright-core").exists():
        pytest.fail("needs playwright-core (scripts/setup runs npm install in tests/e2e)")
    cmd = ["node", E2E / "browser.mjs", *args]
    cmd = netns.command(cmd) if netns else list(map(str, cmd))
    r = subprocess.run(cmd, cwd=E2E, capture_output=True, text=True, timeout=timeout,
                       preexec_fn=lifeline())
    assert r.returncode == 0, r.stderr[-3000:]
    return json.loads(r.stdout.strip().splitlines()[-1])


def participants(netns, data, room, url=f"ws://{LAN}:7880"):
    r = netns.run([sys.executable, E2E / "listener.py", "participants", "--url", url,
                   "--data", data, "--room", room], capture_output=True, text=True, timeout=30)
    assert r.stdout.strip(), f"listener ended with {r.returncode}: {r.stderr[-2000:]}"
    return json.loads(r.stdout.splitlines()[0])["participants"]


# ---- fixtures


@pytest.fixture
def lan(netns):
    netns.add_veth("eth1", f"{LAN}/24")
    return netns


@pytest.fixture
def orbel(lan):
    """The Orbel stand-in on the namespace's loopback."""
    sock = ns_socket(lan.name)
    sock.bind(("127.0.0.1", 0))
    sock.listen(16)
    standin = OrbelStandin("127.0.0.1", sock.getsockname()[1], code=CODE, church=CHURCH,
                           sock=sock)
    standin.start()
    try:
        yield standin
    finally:
        standin.stop()


@pytest.fixture
def ambrel_args():
    """More command-line arguments for the ambrel fixture's program; a test
    module overrides this."""
    return []


@pytest.fixture
def ambrel(lan, orbel, tmp_path, ambrel_args):
    """A fresh Ambrel pointed at the stand-in, with the Dante input chosen
    and its media server up; not paired."""
    if not (TOOLS_BIN / "livekit-server").exists():
        pytest.skip("livekit-server is not built (scripts/setup)")
    app = Ambrel(lan, tmp_path / "data", tmp_path / "ambrel.log")
    app.start(*ambrel_args)
    try:
        assert app.act("/orbel", {"orbel": orbel.url + "/"}) == "Saved."
        assert app.act("/device", {"device": DANTE}) == "Saved."
        app.wait_status(lambda st: st["serverRunning"] and st["serverUrl"] == f"ws://{LAN}:7880")
        yield app
    finally:
        app.kill()


@pytest.fixture
def paired(ambrel, orbel):
    """The same Ambrel, paired through the settings page."""
    assert ambrel.act("/pair", {"code": CODE}) == "Paired."
    orbel.wait_for("heartbeat")
    return ambrel


def nudge(app, device=DANTE):
    """Asks for a heartbeat now, the way a user can: saving the input again."""
    assert app.act("/device", {"device": device}) == "Saved."


def heartbeat_after(app, orbel, device=DANTE):
    """Nudges (saving device as the input) and returns once a heartbeat sent
    after the nudge has been answered (the stand-in has seen it)."""
    before = len(orbel.requests("heartbeat"))
    nudge(app, device)
    orbel.wait_for("heartbeat", before + 1)
