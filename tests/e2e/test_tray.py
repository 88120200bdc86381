"""The tray on a Linux desktop, for real: a private X server (Xvfb) with an
XEmbed tray (trayer), where the AppIndicator falls back to a status icon
because no StatusNotifier host runs. The test clicks the icon and the menu
with xdotool and reads the menu from screenshots with tesseract.

The screenshot of the open menu is kept as tests/e2e/artifacts/tray-menu.png.
"""

import os
import pathlib
import shutil
import signal
import socket
import subprocess
import time

import pytest

from conftest import ROOT, TOOLS_BIN, binary
from lifeline import lifeline
from rig import stop_process

ARTIFACTS = ROOT / "tests" / "e2e" / "artifacts"
TOOLS = ["Xvfb", "trayer", "xdotool", "import", "convert", "tesseract"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(what, check, timeout=60.0):
    deadline = time.monotonic() + timeout
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() > deadline:
            pytest.fail(f"timed out waiting for {what}")
        time.sleep(0.2)


def children_of(pid):
    """Every process descended from pid."""
    parents = {}
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        parents.setdefault(int(fields[1]), []).append(int(entry.name))
    found, todo = [], [pid]
    while todo:
        for child in parents.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def alive(pid):
    try:
        state = pathlib.Path(f"/proc/{pid}/stat").read_text().split(") ")[1][0]
    except (OSError, IndexError):
        return False
    return state != "Z"


class Desktop:
    """An X server with a tray, and the tools to look at it."""

    def __init__(self, tmp):
        self.tmp = tmp
        read, write = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x600x24", "-nolisten", "tcp",
             "-noreset"],
            pass_fds=[write], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=lifeline())
        os.close(write)
        # Kept open while the server runs: it may write to it again.
        self.displayfd = read
        number = os.read(read, 32).decode().strip()
        self.display = f":{number}"
        self.env = {**os.environ, "DISPLAY": self.display}
        self.tray = subprocess.Popen(
            ["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
             "--height", "32", "--transparent", "false", "--expand", "true"],
            env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=lifeline())
        wait_until("the tray", lambda: self.windows("--class", "trayer"))

    def run(self, *args):
        return subprocess.run(args, env=self.env, capture_output=True, text=True)

    def windows(self, *query):
        out = self.run("xdotool", "search", "--onlyvisible", *query).stdout
        return [int(w) for w in out.split()]

    def geometry(self, window):
        out = self.run("xdotool", "getwindowgeometry", "--shell", str(window)).stdout
        g = dict(line.split("=", 1) for line in out.split())
        return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])

    def click(self, x, y):
        # Menus act only on a pointer that has moved over the item.
        self.run("xdotool", "mousemove", str(x - 5), str(y))
        time.sleep(0.1)
        self.run("xdotool", "mousemove", str(x), str(y))
        time.sleep(0.2)
        self.run("xdotool", "click", "1")

    def screenshot(self, path):
        self.run("import", "-window", "root", str(path))
        return path

    def read_words(self, shot, box):
        """The words tesseract finds in box (x, y, w, h) of the screenshot,
        each with the screen position of its centre."""
        x, y, w, h = box
        big = self.tmp / "ocr.png"
        self.run("convert", str(shot), "-crop", f"{w}x{h}+{x}+{y}", "+repage",
                 "-resize", "300%", str(big))
        tsv = self.run("tesseract", str(big), "stdout", "--psm", "6", "tsv").stdout
        words = []
        for line in tsv.splitlines()[1:]:
            cols = line.split("\t")
            if len(cols) == 12 and cols[11].strip():
                left, top, width, height = (int(c) for c in cols[6:10])
                words.append((cols[11].strip(), x + (left + width // 2) // 3,
                               y + (top + height // 2) // 3))
        return words

    def close(self):
        for proc in (self.tray, self.xvfb):
            stop_process(proc, 5)
        os.close(self.displayfd)


@pytest.fixture
def desktop(tmp_path):
    missing = [t for t in TOOLS if shutil.which(t) is None]
    if missing:
        pytest.skip(f"missing {' '.join(missing)} (scripts/setup installs them)")
    d = Desktop(tmp_path)
    try:
        yield d
    finally:
        d.close()


class Ambrel:
    """The program with the tray, in its own configuration home, with a
    stand-in xdg-open that writes down the addresses it is asked to open."""

    def __init__(self, desktop, tmp, netns):
        self.tmp = tmp
        self.config = tmp / "config"
        self.opened = tmp / "opened.txt"
        stubs = tmp / "stubs"
        stubs.mkdir(exist_ok=True)
        opener = stubs / "xdg-open"
        opener.write_text(f'#!/bin/sh\necho "$1" >> "{self.opened}"\n')
        opener.chmod(0o755)
        self.env = {
            **desktop.env,
            "HOME": str(tmp),
            "XDG_CONFIG_HOME": str(self.config),
            "PATH": f"{stubs}:{TOOLS_BIN}:{os.environ['PATH']}",
            # No session bus: the indicator goes straight to the XEmbed tray,
            # and no bus daemon is started on the program's behalf.
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent",
            "NO_AT_BRIDGE": "1",
            "GDK_BACKEND": "x11",
        }
        self.env.pop("WAYLAND_DISPLAY", None)
        self.netns = netns
        self.args = [str(binary("ambrel")), "--data", str(tmp / "data"),
                     "--listen", f"127.0.0.1:{free_port()}"]
        self.proc = None

    def start(self):
        args = self.netns.command(self.args) if self.netns else self.args
        self.proc = subprocess.Popen(args, env=self.env, stderr=subprocess.PIPE, text=True,
                                     preexec_fn=lifeline())
        # The namespace wrapper execs the program itself: same process.
        return self.proc

    def autostart_entry(self):
        return self.config / "autostart" / "Ambrel.desktop"

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture
def ambrel(desktop, tmp_path, request):
    netns = None
    if os.geteuid() == 0 and shutil.which("ip"):
        # livekit-server binds port 7880: give it a network of its own.
        netns = request.getfixturevalue("netns")
    a = Ambrel(desktop, tmp_path, netns)
    try:
        yield a
    finally:
        a.stop()


def icon_of(desktop, pid):
    """The status icon: a small window of the program's, inside the tray."""
    for window in desktop.windows("--pid", str(pid)):
        x, y, w, h = desktop.geometry(window)
        if 8 <= w <= 64 and 8 <= h <= 64 and y < 40:
            return x + w // 2, y + h // 2
    return None


def open_menu(desktop, ambrel):
    """Clicks the icon and returns the menu's box (x, y, w, h)."""
    x, y = wait_until("the tray icon", lambda: icon_of(desktop, ambrel.proc.pid))
    desktop.click(x, y)

    def menu():
        for window in desktop.windows("--pid", str(ambrel.proc.pid)):
            box = desktop.geometry(window)
            if box[2] > 100 and box[3] > 100:
                return box
        return None

    return wait_until("the menu", menu)


def find_word(words, text):
    for word, x, y in words:
        if word == text:
            return x, y
    pytest.fail(f'"{text}" not found in the menu: {[w for w, _, _ in words]}')


def test_tray_menu_login_switch_and_quit(desktop, ambrel):
    proc = ambrel.start()
    line = proc.stderr.readline()
    assert "Ambrel 1.0.1: settings at http://" in line, line + proc.stderr.read()

    # First start, not paired: start at login is switched on and the
    # settings page opened, once.
    wait_until("the autostart entry", ambrel.autostart_entry().exists)
    entry = ambrel.autostart_entry().read_text()
    assert f'Exec="{binary("ambrel")}"' in entry
    wait_until("the settings page to open", ambrel.opened.exists)
    assert ambrel.opened.read_text().startswith("http://127.0.0.1:")

    box = open_menu(desktop, ambrel)
    time.sleep(0.5)
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    shot = desktop.screenshot(ARTIFACTS / "tray-menu.png")
    words = desktop.read_words(shot, box)
    text = " ".join(w for w, _, _ in words)
    assert "Ambrel: not paired with a church yet" in text, text
    for expected in ("Open Vadod Settings", "Check for Updates", "Open at Login",
                     "Version 1.0.1", "Quit Ambrel"):
        assert expected in text, text

    # "Open at Login" is checked, so a click switches start at login off...
    desktop.click(*find_word(words, "Login"))
    wait_until("the autostart entry to go", lambda: not ambrel.autostart_entry().exists())
    # ...and the next click on again.
    box = open_menu(desktop, ambrel)
    time.sleep(0.5)
    words = desktop.read_words(desktop.screenshot(ambrel.tmp / "menu2.png"), box)
    desktop.click(*find_word(words, "Login"))
    wait_until("the autostart entry", ambrel.autostart_entry().exists)

    children = children_of(proc.pid)
    box = open_menu(desktop, ambrel)
    time.sleep(0.5)
    words = desktop.read_words(desktop.screenshot(ambrel.tmp / "menu3.png"), box)
    desktop.click(*find_word(words, "Quit"))
    assert proc.wait(timeout=20) == 0
    assert [pid for pid in children if alive(pid)] == []
    log = proc.stderr.read()
    assert "tray icon" not in log, log
    # The first start was remembered.
    assert (ambrel.tmp / "data" / "app.json").read_text() == (
        '{\n  "loginSetUp": true,\n  "welcomed": true\n}')


def test_terminate_signal_quits_like_the_menu(desktop, ambrel):
    proc = ambrel.start()
    wait_until("the tray icon", lambda: icon_of(desktop, proc.pid))
    children = children_of(proc.pid)
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=20) == 0
    assert [pid for pid in children if alive(pid)] == []
