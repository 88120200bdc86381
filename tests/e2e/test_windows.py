"""The Windows package end to end, under wine: Ambrel.exe from
dist/Ambrel-<version>-windows-x64.zip (scripts/windows-build) with its own
livekit-server.exe, in a temporary wine prefix inside a private X server, all
inside the test's network namespace with its LAN address (10.77.0.2).

ffmpeg.exe beside Ambrel.exe is the DirectShow stand-in
(tests/fixtures/ffmpeg_standin_win.cpp, built by scripts/windows-build): it
answers the device probes as ffmpeg does on Windows and captures a synthetic
input through the package's real ffmpeg.exe (renamed ffmpeg-real.exe), where
channel k carries a sine of 100*k Hz. The Orbel stand-in pairs it, its plan
makes a feed live, and a Linux LiveKit listener on the LAN hears it.

Passing shows agreement with wine, not with Windows itself."""

import os
import pathlib
import shutil
import signal
import subprocess
import time
import zipfile

import pytest

from conftest import ROOT
from rig import (CODE, DANTE, LAN, SETTINGS, Ambrel, all_live, heartbeat_after, listen,
                 wait_until)

STAGE = {"danteChannel": 12, "label": "Main stage", "room": "stage"}
BUILD = pathlib.Path(os.environ.get("AMBREL_WINDOWS_APP_BUILD") or ROOT / "build-win")
STANDIN = BUILD / "standin" / "ffmpeg.exe"
SHIM = BUILD / "standin" / "bcryptprimitives.dll"  # ProcessPrng for Go programs on wine 8
WINDOWS_PROGRAMS = ("Ambrel.exe", "livekit-server.exe", "ffmpeg.exe", "ffmpeg-real.exe")


def package():
    zips = sorted((ROOT / "dist").glob("Ambrel-*-windows-x64.zip"))
    return zips[-1] if zips else None


def needs():
    """Why the test can't run here, or None."""
    if package() is None:
        return "no dist/Ambrel-*-windows-x64.zip (scripts/windows-build makes it)"
    for tool in ("wine", "wineserver", "xvfb-run"):
        if shutil.which(tool) is None:
            return f"{tool} is missing (scripts/setup)"
    if not STANDIN.exists() or not SHIM.exists():
        return f"{STANDIN} or {SHIM} is not built (scripts/windows-build)"
    return None


pytestmark = pytest.mark.skipif(needs() is not None, reason=str(needs()))


def winpath(path):
    return "Z:" + str(path).replace("/", "\\")


class Wine:
    """A fresh wine prefix whose wine server runs inside the namespace, so
    that the sockets it makes for its programs are the namespace's."""

    def __init__(self, netns, path):
        self.netns = netns
        self.path = pathlib.Path(path)
        # No browser: the first start with the tray opens the settings page.
        self.env = dict(os.environ, WINEPREFIX=str(self.path), WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=;bcryptprimitives=n;winebrowser.exe=d")

    def boot(self):
        self.netns.run(["xvfb-run", "-a", "wineboot", "-i"], env=self.env, check=True,
                       capture_output=True, timeout=300)
        shutil.copy(SHIM, self.path / "drive_c" / "windows" / "system32")

    def run(self, *args, timeout=60):
        return self.netns.run(["wine", *args], env=self.env, capture_output=True, text=True,
                              timeout=timeout, stdin=subprocess.DEVNULL)

    def processes(self):
        """The names of the Windows programs running in the namespace, from
        the Linux side (each wine process shows its .exe in its command line)."""
        names = []
        for pid in self.netns.pids():
            try:
                cmd = pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
            except OSError:
                continue
            for part in cmd:
                base = part.decode(errors="replace").replace("\\", "/").rsplit("/", 1)[-1]
                if base in WINDOWS_PROGRAMS:
                    names.append((pid, base))
                    break
        return names

    def stop(self):
        self.netns.run(["wineserver", "-k"], env=self.env, capture_output=True, timeout=60)


class WinAmbrel(Ambrel):
    """Ambrel.exe --no-tray under wine, in the namespace."""

    def __init__(self, netns, wine, app_dir, data_dir, log_path):
        super().__init__(netns, data_dir, log_path)
        self.wine = wine
        self.exe = pathlib.Path(app_dir) / "Ambrel.exe"

    def env(self):
        return dict(self.wine.env, FFMPEG_STANDIN_UNPLUGGED=winpath(self.unplugged))

    def spawn(self, *extra):
        """Without extra: --no-tray with the test's data directory; else
        exactly the arguments extra."""
        if not extra:
            extra = ("--no-tray", "--data", winpath(self.data), "--listen", SETTINGS)
        return self.netns.popen(["xvfb-run", "-a", "wine", self.exe, *extra], env=self.env(),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True, errors="replace")

    def kill(self):
        for pid, name in self.wine.processes():
            if name == "Ambrel.exe":
                os.kill(pid, signal.SIGKILL)
        super().kill()


@pytest.fixture
def unpacked(tmp_path):
    with zipfile.ZipFile(package()) as z:
        z.extractall(tmp_path / "pkg")
    [app] = (tmp_path / "pkg").iterdir()
    # The stand-in goes where Ambrel looks first for ffmpeg: beside it.
    (app / "ffmpeg.exe").rename(app / "ffmpeg-real.exe")
    shutil.copy(STANDIN, app / "ffmpeg.exe")
    return app


@pytest.fixture
def wine(lan, tmp_path):
    w = Wine(lan, tmp_path / "wine")
    w.boot()
    try:
        yield w
    finally:
        w.stop()


def test_windows_package_under_wine(lan, orbel, wine, unpacked, tmp_path):
    names = sorted(p.name for p in unpacked.iterdir())
    assert names == ["Ambrel.exe", "README.txt", "ffmpeg-real.exe", "ffmpeg.exe",
                     "livekit-server.exe"]

    app = WinAmbrel(lan, wine, unpacked, tmp_path / "data", tmp_path / "ambrel.log")
    app.start()
    try:
        assert app.act("/orbel", {"orbel": orbel.url + "/"}) == "Saved."
        assert app.act("/device", {"device": DANTE}) == "Saved."
        st = app.wait_status(lambda st: st["serverRunning"], timeout=90)
        # The media server announces the namespace's LAN address.
        assert st["serverUrl"] == f"ws://{LAN}:7880", st
        assert (app.data / "livekit.yaml").exists()

        assert app.act("/pair", {"code": CODE}) == "Paired."
        orbel.wait_for("heartbeat", timeout=60)
        orbel.set_plan([STAGE])
        heartbeat_after(app, orbel)
        app.wait_status(all_live("Main stage"), timeout=90)

        got = listen(lan, app.data, STAGE["room"], seconds=2.0, wait=40)
        assert len(got["tracks"]) == 1, got
        [track] = got["tracks"]
        assert track["name"] == "Main stage"
        assert abs(track["frequency"] - 1200) <= 10, track
        assert track["rms"] > 100, track

        running = {name for _, name in wine.processes()}
        assert {"Ambrel.exe", "livekit-server.exe", "ffmpeg.exe", "ffmpeg-real.exe"} <= running, \
            running
    finally:
        # A hard stop: the kill-on-close job takes the children with it.
        app.kill()

    wait_until(lambda: not wine.processes(), 30,
               message=lambda: f"still running after Ambrel.exe ended: {wine.processes()}")
    tasks = wine.run("tasklist")
    if tasks.returncode == 0:
        for name in WINDOWS_PROGRAMS:
            assert name.lower() not in tasks.stdout.lower(), tasks.stdout


def test_windows_desktop_under_wine(lan, wine, unpacked, tmp_path):
    """With the tray and the default command line: the settings in the
    roaming application data, start at login set up on the first start, and
    a second copy that finds the first and leaves."""
    app = WinAmbrel(lan, wine, unpacked, tmp_path / "unused", tmp_path / "ambrel.log")
    # With the tray (wine's notification area in the private X server) and no --data.
    app.start("--listen", SETTINGS)
    try:
        [roaming] = (wine.path / "drive_c" / "users").glob("*/AppData/Roaming")
        data = roaming / "Orbel Vadod"
        app.data = data
        wait_until(lambda: (data / "app.json").exists(), 30,
                   message=lambda: f"no app.json in {data}; log: {app.log()}")
        wait_until(lambda: '"loginSetUp": true' in (data / "app.json").read_text(), 30)

        run = wine.run("reg", "query", r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run",
                       "/v", "Ambrel")
        assert run.returncode == 0, run.stdout + run.stderr
        [line] = [l for l in run.stdout.splitlines() if "Ambrel" in l and "REG_SZ" in l]
        value = line.split("REG_SZ", 1)[1].strip()
        assert value == '"' + winpath(unpacked / "Ambrel.exe") + '"', value

        second = wine.run(unpacked / "Ambrel.exe", "--no-tray", timeout=60)
        assert second.returncode == 0, second.stderr
        assert "already running" in second.stderr, second.stderr
        assert app.proc.poll() is None  # the first one runs on
    finally:
        app.kill()
    wait_until(lambda: not wine.processes(), 30,
               message=lambda: f"still running after Ambrel.exe ended: {wine.processes()}")
