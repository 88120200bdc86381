"""The Windows package end to end, under wine 10 (scripts/wine): Ambrel.exe from
dist/Ambrel-<version>-windows-x64.zip (scripts/windows-build) with its own
livekit-server.exe, in a temporary wine prefix inside a private X server, all
inside the test's network namespace with its LAN address (10.77.0.2).

ffmpeg.exe beside Ambrel.exe is the DirectShow stand-in
(tests/tools/ffmpeg_standin_win.cpp, built by scripts/windows-build): it
answers the device probes as ffmpeg does on Windows and captures a synthetic
input through the package's real ffmpeg.exe (renamed ffmpeg-real.exe), where
channel k carries a sine of 100*k Hz. The Orbel stand-in pairs it, its plan
makes a feed live, and a Linux LiveKit listener on the LAN hears it.

The installer (dist/Ambrel-<version>-windows-x64-setup.exe) is run silently as
a user would through Windows' own settings, and the installed copy runs with
the tray. What it asks of Windows' firewall is recorded by a netsh.exe
stand-in (tests/tools/netsh_recorder_win.cpp) in place of wine's; it also
replaces a per-user copy of 1.0.1 planted as that version's installer left
it.

What ships is checked too: every program and DLL has the licence texts and
notices of what it is made of, SOURCES.txt says where each comes from, no
file names a folder of the build machine, and a build with a code-signing
certificate signs every program, the installer and its uninstaller.

Passing shows agreement with wine, not with Windows itself."""

import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import zipfile

import pytest

from conftest import ROOT
from rig import (CODE, DANTE, LAN, SETTINGS, Ambrel, all_live, heartbeat_after, listen,
                 wait_until)

STAGE = {"danteChannel": 12, "label": "Main stage", "room": "stage"}
BUILD = pathlib.Path(os.environ.get("AMBREL_WINDOWS_APP_BUILD") or ROOT / "build-win")
STANDIN = BUILD / "standin" / "ffmpeg.exe"
NETSH = BUILD / "standin" / "netsh.exe"  # records its arguments, changes nothing
SLEEPER = BUILD / "tests" / "arg_echo.exe"  # with "wait", runs for a minute
WINE = ROOT / "scripts" / "wine"  # the one wine: Debian 13's, in a chroot of its own
WINDOWS_PROGRAMS = ("Ambrel.exe", "livekit-server.exe", "ffmpeg.exe", "ffmpeg-real.exe")
STAY_AWAKE_TAKEN = "stay-awake request taken: the computer won't sleep while feeds are live"
STAY_AWAKE_DROPPED = "stay-awake request dropped: no feed is live, the computer may sleep"
GLIB_DLLS = ["libgio-2.0-0.dll", "libglib-2.0-0.dll", "libgmodule-2.0-0.dll",
             "libgobject-2.0-0.dll"]
DLLS = GLIB_DLLS + ["libnice-10.dll", "libqrencode.dll"]
SHIPPED = sorted(["Ambrel.exe", "README.txt", "SOURCES.txt", "ffmpeg.exe", "licenses",
                  "livekit-server.exe", *DLLS])

# What each shipped binary is made of: the files of licenses/ that must hold
# their licence texts and notices, and a phrase of each licence text.
RUNTIME = ["gcc-mingw-w64-base", "mingw-w64-x86-64-dev"]
NOTICES = {
    "Ambrel.exe": ["openssl", "libsrtp2", "curl", "zlib", "re2", "protobuf", "libogg", "fmtlib",
                   "nlohmann-json3-dev", "libkainjow-mustache-dev", "libboost1.81-dev", *RUNTIME],
    **{dll: ["glib2.0", "pcre2", "libffi", "zlib", *RUNTIME] for dll in GLIB_DLLS},
    "libnice-10.dll": ["libnice", "openssl", *RUNTIME],
    "libqrencode.dll": ["qrencode", *RUNTIME],
    "ffmpeg.exe": ["ffmpeg", "opus", *RUNTIME],
    "livekit-server.exe": ["livekit-server/MODULES.txt", "livekit-server/go.txt"],
}
LGPL = ["GNU LESSER GENERAL PUBLIC LICENSE", "Version 2.1, February 1999"]
PHRASES = {
    "glib2.0": LGPL, "libnice": [*LGPL, "Mozilla Public License"], "ffmpeg": LGPL, "qrencode": LGPL,
    "openssl": ["Apache License", "Version 2.0"], "opus": ["Redistribution and use"],
    "zlib": ["Jean-loup Gailly"], "gcc-mingw-w64-base": ["GCC RUNTIME LIBRARY EXCEPTION"],
    "libboost1.81-dev": ["Boost Software License - Version 1.0"],
    "livekit-server/go.txt": ["Copyright 2009 The Go Authors"],
}
# A path in a folder of the build machine, which nothing shipped may name:
# the repository, the cache, a home, Go's, GoogleTest's sources, a name in
# /tmp (not a template such as "/tmp/%sXXXXXX").
MACHINE_PATH = re.compile(r"(?<![\w.~-])(/var/cache/|/work/|/root/|/usr/src/|/usr/local/go/|"
                          r"/tmp/(?=[\w.-])|%s/)" % re.escape(str(ROOT)))


RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Ambrel"
# Where the per-user installer of 1.0.1 registered itself.
USER_UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Ambrel"
INSTALLED = r"C:\Program Files\Ambrel"  # as Windows names it
# The media server's inbound firewall rules: (protocol, port).
FIREWALL_RULES = [("TCP", 7880), ("TCP", 7881), ("UDP", 7882)]


def delete_rule(proto, port):
    """netsh's arguments that delete one of the media server's rules."""
    return ["advfirewall", "firewall", "delete", "rule", f"name=Ambrel media server {proto} {port}"]


def add_rule(proto, port, server=INSTALLED + r"\livekit-server.exe"):
    """netsh's arguments that add one of the media server's rules."""
    return ["advfirewall", "firewall", "add", "rule", f"name=Ambrel media server {proto} {port}",
            "dir=in", "action=allow", f"program={server}", "enable=yes",
            "profile=domain,private", f"protocol={proto}", f"localport={port}"]


# What the installer runs: each rule in place of one of the same name, so
# that a reinstall makes no second.
RULES_SET = [call for rule in FIREWALL_RULES for call in (delete_rule(*rule), add_rule(*rule))]
# What the uninstaller runs.
RULES_DELETED = [delete_rule(*rule) for rule in FIREWALL_RULES]


def package():
    zips = sorted((ROOT / "dist").glob("Ambrel-*-windows-x64.zip"))
    return zips[-1] if zips else None


def installer():
    found = sorted((ROOT / "dist").glob("Ambrel-*-windows-x64-setup.exe"))
    return found[-1] if found else None


def wine_needs():
    """Why the package can't run under wine here, or None."""
    if package() is None or installer() is None:
        return "no dist/Ambrel-*-windows-x64.zip or -setup.exe (scripts/windows-build makes them)"
    for tool in ("xvfb-run", "unshare"):
        if shutil.which(tool) is None:
            return f"{tool} is missing (scripts/setup)"
    if os.geteuid() != 0:
        return "scripts/wine runs as root"
    return None


def needs():
    """Why the test can't run here, or None."""
    if wine_needs():
        return wine_needs()
    for built in (STANDIN, NETSH, SLEEPER):
        if not built.exists():
            return f"{built} is not built (scripts/windows-build)"
    return None


under_wine = pytest.mark.skipif(needs() is not None, reason=str(needs()))


def winpath(path):
    return "Z:" + str(path).replace("/", "\\")


class Wine:
    """A fresh wine prefix whose wine server runs inside the namespace, so
    that the sockets it makes for its programs are the namespace's."""

    def __init__(self, netns, path, **env):
        self.netns = netns
        self.path = pathlib.Path(path)
        # No browser: the first start with the tray opens the settings page.
        self.env = dict(os.environ, WINEPREFIX=str(self.path), WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=;winebrowser.exe=d", **env)

    def boot(self):
        self.netns.run(["xvfb-run", "-a", WINE, "wineboot", "-i"], env=self.env, check=True,
                       capture_output=True, timeout=300)

    def record_netsh(self):
        """Puts the recording netsh.exe in place of wine's; returns
        calls(), which gives the argument lists of every run since, in order."""
        record = self.path / "netsh-calls.txt"
        shutil.copy(NETSH, self.path / "drive_c" / "windows" / "system32" / "netsh.exe")
        self.env["WINEDLLOVERRIDES"] += ";netsh.exe=n"
        self.env["NETSH_RECORD"] = winpath(record)

        def calls():
            if not record.exists():
                return []
            return [line.split("\t") for line in record.read_text(encoding="utf-8").splitlines()]
        return calls

    def run(self, *args, timeout=60):
        return self.netns.run([WINE, *args], env=self.env, capture_output=True, text=True,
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

    def kill(self, name):
        """Kills the Windows programs called name."""
        for pid, running in self.processes():
            if running == name:
                os.kill(pid, signal.SIGKILL)

    def stop(self):
        self.netns.run([WINE, "wineserver", "-k"], env=self.env, capture_output=True, timeout=60)


def reg_query(wine, key, *args):
    """reg query in the registry's 64-bit view, the one a 64-bit program
    and Windows' list of apps see: wine's reg.exe here is its 32-bit one."""
    return wine.run("reg", "query", key, *args, "/reg:64")


def run_value(wine):
    """The start-at-login value as written, or None when there is none."""
    run = reg_query(wine, RUN_KEY, "/v", "Ambrel")
    lines = [l for l in run.stdout.splitlines() if "Ambrel" in l and "REG_SZ" in l]
    if run.returncode != 0 or not lines:
        return None
    return lines[0].split("REG_SZ", 1)[1].strip()


class WinAmbrel(Ambrel):
    """Ambrel.exe --no-tray under wine, in the namespace."""

    def __init__(self, netns, wine, app_dir, data_dir, log_path, extra=()):
        super().__init__(netns, data_dir, log_path)
        self.wine = wine
        self.exe = pathlib.Path(app_dir) / "Ambrel.exe"
        self.extra = tuple(extra)  # more options for the default command line

    def env(self):
        # Wine (10.0 too) refuses SIO_UDP_NETRESET, which Go's UDP sockets on
        # Windows ask for, so livekit-server.exe can open no UDP socket here: with
        # the program's one UDP port it would not start at all. Its own
        # environment override puts media on a range instead, whose ports
        # it may fail to open one by one, leaving media to TCP 7881 under
        # wine. The file the program writes is unchanged.
        return dict(self.wine.env, FFMPEG_STANDIN_UNPLUGGED=winpath(self.unplugged),
                    LIVEKIT_RTC_PORT_RANGE_START="50000", LIVEKIT_RTC_PORT_RANGE_END="50100")

    def spawn(self, *extra):
        """Without extra: --no-tray with the test's data directory; else
        exactly the arguments extra."""
        if not extra:
            extra = ("--no-tray", "--data", winpath(self.data), "--listen", SETTINGS, *self.extra)
        return self.netns.popen(["xvfb-run", "-a", WINE, self.exe, *extra], env=self.env(),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True, errors="replace")

    def kill(self):
        self.wine.kill("Ambrel.exe")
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


@under_wine
def test_windows_package_under_wine(lan, orbel, wine, unpacked, tmp_path):
    names = sorted(p.name for p in unpacked.iterdir())
    assert names == sorted(SHIPPED + ["ffmpeg-real.exe"])

    app = WinAmbrel(lan, wine, unpacked, tmp_path / "data", tmp_path / "ambrel.log")
    app.start()
    try:
        assert app.act("/orbel", {"orbel": orbel.url + "/"}) == "Saved."
        assert app.act("/device", {"device": DANTE}) == "Saved."
        st = app.wait_status(lambda st: st["serverRunning"], timeout=90)
        # The media server announces the namespace's LAN address.
        assert st["serverUrl"] == f"ws://{LAN}:7880", st
        assert (app.data / "livekit.yaml").exists()
        # The phone check, with its QR code from libqrencode.dll.
        page = app.page()
        check = f"http://{LAN}:7880/"
        assert f'<a href="{check}">{check}</a>' in page, page
        assert re.search(r'<svg [^>]*class="qr"[^>]*>.*?<path fill="#000" d="M', page, re.S), page

        assert app.act("/pair", {"code": CODE}) == "Paired."
        # The host name as set (wine passes on the Linux one up to its first
        # dot), not the shortened, upper-case NetBIOS name.
        [pair] = orbel.requests("pair")
        assert pair.json()["deviceName"] == socket.gethostname().split(".")[0]
        orbel.wait_for("heartbeat", timeout=60)
        orbel.set_plan([STAGE])
        heartbeat_after(app, orbel)
        app.wait_status(all_live("Main stage"), timeout=90)
        assert app.logged(STAY_AWAKE_TAKEN), app.log()

        got = listen(lan, app.data, STAGE["room"], seconds=2.0, wait=40)
        assert len(got["tracks"]) == 1, got
        [track] = got["tracks"]
        assert track["name"] == "Main stage"
        assert abs(track["frequency"] - 1200) <= 10, track
        assert track["rms"] > 100, track

        running = {name for _, name in wine.processes()}
        assert {"Ambrel.exe", "livekit-server.exe", "ffmpeg.exe", "ffmpeg-real.exe"} <= running, \
            running

        orbel.set_plan([])
        heartbeat_after(app, orbel)
        wait_until(lambda: app.logged(STAY_AWAKE_DROPPED), 30, message=app.log)
    finally:
        # A hard stop: the kill-on-close job takes the children with it.
        app.kill()

    wait_until(lambda: not wine.processes(), 30,
               message=lambda: f"still running after Ambrel.exe ended: {wine.processes()}")
    tasks = wine.run("tasklist")
    if tasks.returncode == 0:
        for name in WINDOWS_PROGRAMS:
            assert name.lower() not in tasks.stdout.lower(), tasks.stdout


@under_wine
def test_allow_phones_under_wine(wine, unpacked):
    """What the settings page's "Allow phones to connect" runs elevated,
    Ambrel.exe -allow-phones, gives Windows' netsh: every inbound rule of the
    media server beside it deleted (a block rule left by the firewall's
    prompt among them), then the installer's three rules for it."""
    netsh = wine.record_netsh()
    done = wine.run(unpacked / "Ambrel.exe", "-allow-phones", timeout=120)
    assert done.returncode == 0, done.stderr
    [delete, *adds] = netsh()
    assert delete[:6] == ["advfirewall", "firewall", "delete", "rule", "name=all", "dir=in"], delete
    server = delete[6].removeprefix("program=")
    assert server.lower() == winpath(unpacked / "livekit-server.exe").lower(), delete
    assert len(delete) == 7, delete
    assert adds == [add_rule(*rule, server=server) for rule in FIREWALL_RULES]


@under_wine
def test_windows_installer_and_desktop_under_wine(lan, wine, tmp_path):
    """Installed for the computer by the installer, with the media server's
    firewall rules, started with the tray and the default command line: the
    settings in the roaming application data, start at login set up on the
    first start, a second copy that finds the first and leaves, an
    uninstaller that waits for the program to be quit. Then the uninstaller
    takes away all it put there, the three rules and the start-at-login
    value, and leaves the settings."""
    netsh = wine.record_netsh()
    done = wine.run(installer(), "/S", timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    assert netsh() == RULES_SET
    [home] = (wine.path / "drive_c" / "users").glob("*/AppData")
    installed = wine.path / "drive_c" / "Program Files" / "Ambrel"
    assert sorted(p.name for p in installed.iterdir()) == sorted(SHIPPED + ["Uninstall.exe"])
    assert reg_query(wine, USER_UNINSTALL_KEY).returncode != 0
    assert run_value(wine) is None  # Ambrel's first start sets it up, not the installer
    with zipfile.ZipFile(package()) as z:
        in_zip = {n.split("/", 1)[1] for n in z.namelist() if "/licenses/" in n and n[-1] != "/"}
    assert {str(p.relative_to(installed)) for p in (installed / "licenses").rglob("*")
            if p.is_file()} == in_zip
    # For every user of the computer.
    shortcut = (wine.path / "drive_c" / "ProgramData" / "Microsoft" / "Windows" / "Start Menu" /
                "Programs" / "Ambrel.lnk")
    assert shortcut.exists()
    registered = reg_query(wine, UNINSTALL_KEY)
    assert registered.returncode == 0, registered.stderr
    version = installer().name.split("-")[1]
    assert re.search(r"DisplayVersion\s+REG_SZ\s+" + re.escape(version), registered.stdout)
    assert "Uninstall.exe\" /S" in registered.stdout, registered.stdout
    assert re.search(r"Publisher\s+REG_SZ\s+Orbel", registered.stdout), registered.stdout
    assert re.search(r"HelpLink\s+REG_SZ\s+https://", registered.stdout), registered.stdout
    size = re.search(r"EstimatedSize\s+REG_DWORD\s+0x([0-9a-f]+)", registered.stdout)
    assert size, registered.stdout
    on_disk = sum(p.stat().st_size for p in installed.rglob("*") if p.is_file())
    assert abs(int(size.group(1), 16) - on_disk // 1024) < on_disk // 1024 // 10 + 64

    where = INSTALLED
    exe = where + r"\Ambrel.exe"
    app = WinAmbrel(lan, wine, installed, tmp_path / "unused", tmp_path / "ambrel.log")
    app.exe = exe
    # With the tray (wine's notification area in the private X server) and no --data.
    app.start("--listen", SETTINGS)
    try:
        data = home / "Roaming" / "Orbel Vadod"
        app.data = data
        wait_until(lambda: (data / "app.json").exists(), 30,
                   message=lambda: f"no app.json in {data}; log: {app.log()}")
        wait_until(lambda: '"loginSetUp": true' in (data / "app.json").read_text(), 30)
        assert run_value(wine) == f'"{exe}"'
        # Started this way its standard error goes nowhere; the log file
        # beside the settings keeps the lines.
        log = data / "ambrel.log"
        wait_until(lambda: log.exists() and ": settings at http://" in log.read_text(), 30,
                   message=lambda: f"no start line in {log}; log: {app.log()}")

        second = wine.run(exe, "--no-tray", timeout=60)
        assert second.returncode == 0, second.stderr
        assert "already running" in second.stderr, second.stderr
        assert app.proc.poll() is None  # the first one runs on
        assert "already running" not in log.read_text()  # the file is the first one's

        # Run in place (_?=) the uninstaller waits; silent, it gives up at
        # once while the program runs (exit status 2), and removes nothing.
        # The uninstaller takes "_?=" only unquoted (quoted, it copies itself
        # away and ends at once with 0), so the folder is given by its short
        # name, which has no space for wine to quote.
        short = wine.run("winepath", "-s", where).stdout.strip()
        assert short and " " not in short, short
        refused = wine.run(where + r"\Uninstall.exe", "/S", "_?=" + short, timeout=120)
        assert refused.returncode == 2, refused.stdout + refused.stderr
        assert (installed / "Ambrel.exe").exists() and shortcut.exists()
        assert run_value(wine) == f'"{exe}"'
        assert netsh() == RULES_SET  # nor touches the firewall
    finally:
        app.kill()
    wait_until(lambda: not wine.processes(), 30,
               message=lambda: f"still running after Ambrel.exe ended: {wine.processes()}")

    # As Windows' "Apps" settings would: the registered quiet command. The
    # uninstaller runs from a copy of itself, so its end is waited for.
    gone = wine.run(where + r"\Uninstall.exe", "/S", timeout=120)
    assert gone.returncode == 0, gone.stdout + gone.stderr
    wait_until(lambda: not installed.exists(), 60,
               message=lambda: f"left behind: {list(installed.iterdir())}")
    assert not shortcut.exists()
    assert reg_query(wine, UNINSTALL_KEY).returncode != 0
    assert run_value(wine) is None
    assert (data / "app.json").exists()  # the settings stay for a reinstall
    # Exactly its own three rules, and nothing else of the firewall's.
    assert netsh() == RULES_SET + RULES_DELETED

    # Asked to, the uninstaller takes the settings too (the box a user ticks).
    done = wine.run(installer(), "/S", timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    gone = wine.run(where + r"\Uninstall.exe", "/S", "/REMOVESETTINGS", timeout=120)
    assert gone.returncode == 0, gone.stdout + gone.stderr
    wait_until(lambda: not installed.exists() and not data.exists(), 60,
               message=lambda: f"left behind: {list(installed.parent.iterdir())}, {data.exists()}")
    assert netsh() == (RULES_SET + RULES_DELETED) * 2


def reg_file(keys):
    """A .reg file for regedit: {key: {name: text}}, every value REG_SZ."""
    def quoted(text):
        return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'
    lines = ["Windows Registry Editor Version 5.00", ""]
    for key, values in keys.items():
        lines.append(f"[{key}]")
        lines += [f"{quoted(name)}={quoted(text)}" for name, text in values.items()]
        lines.append("")
    return "\r\n".join(lines) + "\r\n"


@under_wine
def test_installer_replaces_a_per_user_copy_under_wine(wine, tmp_path):
    """A copy that the per-user installer of 1.0.1 left in the user's own
    programs folder, with its Start-menu entry, its uninstall entry under
    HKCU and start at login naming it, is replaced: its files and entries
    go, the settings stay, and start at login names the new copy. While
    that copy runs, a silent install gives up and changes nothing."""
    netsh = wine.record_netsh()
    [home] = (wine.path / "drive_c" / "users").glob("*/AppData")
    user = home.parent.name
    old_where = rf"C:\users\{user}\AppData\Local\Programs\Ambrel"
    old = home / "Local" / "Programs" / "Ambrel"
    with zipfile.ZipFile(package()) as z:
        z.extractall(tmp_path / "pkg")
    [app] = (tmp_path / "pkg").iterdir()
    shutil.copytree(app, old)
    shutil.copy(NETSH, old / "Uninstall.exe")  # any program: it isn't run
    old_shortcut = home / "Roaming" / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Ambrel.lnk"
    old_shortcut.parent.mkdir(parents=True, exist_ok=True)
    old_shortcut.write_bytes(b"L\0\0\0")
    data = home / "Roaming" / "Orbel Vadod"
    data.mkdir(parents=True)
    settings = {"comms.json": '{\n  "token": "kept"\n}',
                "app.json": '{\n  "loginSetUp": true,\n  "welcomed": true\n}'}
    for name, text in settings.items():
        (data / name).write_text(text)
    planted = tmp_path / "old.reg"
    hkcu = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion"
    planted.write_text(reg_file({
        hkcu + "\\Uninstall\\Ambrel": {
            "DisplayName": "Ambrel", "DisplayVersion": "1.0.1", "Publisher": "Orbel",
            "InstallLocation": old_where, "UninstallString": f'"{old_where}\\Uninstall.exe"',
            "QuietUninstallString": f'"{old_where}\\Uninstall.exe" /S'},
        hkcu + "\\Run": {"Ambrel": f'"{old_where}\\Ambrel.exe"'},
    }), encoding="utf-16")
    done = wine.run("regedit", "/S", winpath(planted))
    assert done.returncode == 0, done.stderr
    assert reg_query(wine, USER_UNINSTALL_KEY).returncode == 0
    assert run_value(wine) == f'"{old_where}\\Ambrel.exe"'
    installed = wine.path / "drive_c" / "Program Files" / "Ambrel"

    # A program running as the old Ambrel.exe, whose file is therefore locked.
    old_program = (old / "Ambrel.exe").read_bytes()
    shutil.copy(SLEEPER, old / "Ambrel.exe")
    running = wine.netns.popen([WINE, old / "Ambrel.exe", "wait"], env=wine.env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        wait_until(lambda: any(name == "Ambrel.exe" for _, name in wine.processes()), 30)
        refused = wine.run(installer(), "/S", timeout=300)
        assert refused.returncode == 2, refused.stdout + refused.stderr
        assert not installed.exists()
        assert (old / "Ambrel.exe").exists() and old_shortcut.exists()
        assert reg_query(wine, USER_UNINSTALL_KEY).returncode == 0
        assert run_value(wine) == f'"{old_where}\\Ambrel.exe"'
        assert netsh() == []
    finally:
        for pid, name in wine.processes():
            if name == "Ambrel.exe":
                os.kill(pid, signal.SIGKILL)
        running.wait(timeout=30)
    wait_until(lambda: not wine.processes(), 30, message=lambda: str(wine.processes()))
    (old / "Ambrel.exe").write_bytes(old_program)

    done = wine.run(installer(), "/S", timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr

    assert sorted(p.name for p in installed.iterdir()) == sorted(SHIPPED + ["Uninstall.exe"])
    assert not old.exists(), list(old.rglob("*"))
    assert not old_shortcut.exists()
    assert reg_query(wine, USER_UNINSTALL_KEY).returncode != 0
    assert reg_query(wine, UNINSTALL_KEY).returncode == 0
    assert run_value(wine) == f'"{INSTALLED}\\Ambrel.exe"'
    assert {p.name: p.read_text() for p in data.iterdir()} == settings
    assert netsh() == RULES_SET


def licence_files(app):
    """{name under licenses/: text}."""
    return {str(p.relative_to(app / "licenses")): p.read_text(errors="replace")
            for p in (app / "licenses").rglob("*") if p.is_file()}


@pytest.mark.skipif(package() is None, reason="no dist/Ambrel-*-windows-x64.zip (scripts/windows-build)")
def test_every_shipped_binary_has_its_licences_and_sources(tmp_path):
    with zipfile.ZipFile(package()) as z:
        z.extractall(tmp_path)
    [app] = tmp_path.iterdir()
    assert sorted(p.name for p in app.iterdir()) == SHIPPED
    binaries = sorted(p.name for p in app.iterdir() if p.suffix in (".exe", ".dll"))
    assert binaries == sorted(NOTICES)
    texts = licence_files(app)
    index = texts["README.txt"]
    for binary, notices in NOTICES.items():
        for notice in notices:
            name = notice if notice.endswith(".txt") else notice + ".txt"
            assert name in texts, f"{binary}: no licenses/{name}"
            assert len(texts[name]) > 500, name
            assert name in index, f"licenses/README.txt doesn't name {name}"
            for phrase in PHRASES.get(notice, []):
                assert phrase in texts[name], f"{name} lacks {phrase!r}"

    # Every Go module built into livekit-server.exe, with its licence.
    built = subprocess.run(["go", "version", "-m", app / "livekit-server.exe"],
                           capture_output=True, text=True, check=True).stdout
    assert "-trimpath=true" in built, built
    modules = []
    for line in built.splitlines():
        f = line.strip().split("\t")
        if f[0] in ("mod", "dep"):
            modules.append(f[1:3])
        elif f[0] == "=>":
            modules[-1] = f[1:3]
    assert len(modules) > 50, built
    listed = texts["livekit-server/MODULES.txt"]
    for path, version in modules:
        name = f"{path.replace('/', '_')}@{version}.txt"
        assert f"{path} {version}: {name}" in listed, (path, version)
        text = texts[f"livekit-server/{name}"]
        assert re.search(r"licen[cs]e|copyright|permission", text, re.I), name

    # Where each comes from: this repository's commit, each Debian source
    # package at the version its notice names, the Go module.
    sources = (app / "SOURCES.txt").read_text()
    assert re.search(r"commit\s+[0-9a-f]{40}", sources), sources
    for notice in {n for ns in NOTICES.values() for n in ns if "/" not in n}:
        first = texts[notice + ".txt"].splitlines()[0]
        source, version = first.split()[:2]
        assert re.search(rf"{re.escape(source)}\s+{re.escape(version)}", sources), first
    assert "github.com/livekit/livekit-server" in sources
    for script in ("scripts/windows-deps", "scripts/windows-build"):
        assert script in sources
    # Our changes to the LGPL sources, named with their files.
    for changed in ("libavformat/oggenc.c", "agent/agent.c"):
        assert changed in sources

    # No folder of the build machine, in bytes or in Windows' wide strings.
    for path in app.rglob("*"):
        if path.is_file():
            data = path.read_bytes()
            for text in (data.decode("latin-1"), data.decode("utf-16-le", "ignore"),
                         data[1:].decode("utf-16-le", "ignore")):
                found = MACHINE_PATH.search(text)
                assert not found, f"{path.relative_to(app)} names {text[found.start():][:80]!r}"


@pytest.fixture
def certificate(tmp_path):
    """A throw-away self-signed code-signing certificate: (pfx, password, pem)."""
    key, pem, pfx = tmp_path / "key.pem", tmp_path / "cert.pem", tmp_path / "cert.pfx"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=Ambrel test signing", "-addext", "extendedKeyUsage=codeSigning",
                    "-keyout", key, "-out", pem], check=True, capture_output=True)
    password = "not-a-real-secret-" + os.urandom(6).hex()
    subprocess.run(["openssl", "pkcs12", "-export", "-inkey", key, "-in", pem, "-out", pfx,
                    "-passout", "env:PFX_PASSWORD"], check=True, capture_output=True,
                   env=dict(os.environ, PFX_PASSWORD=password))
    return pfx, password, pem


def signed(path, pem):
    got = subprocess.run(["osslsigncode", "verify", "-CAfile", pem, "-in", path],
                         capture_output=True, text=True)
    return got.returncode == 0 and "Signature verification: ok" in got.stdout


@under_wine
@pytest.mark.skipif(shutil.which("osslsigncode") is None, reason="osslsigncode is missing")
def test_a_build_with_a_certificate_signs_every_program_and_the_installer(
        netns, certificate, tmp_path):
    pfx, password, pem = certificate
    dist = tmp_path / "dist"
    env = dict(os.environ, AMBREL_SIGN_PFX=str(pfx), AMBREL_SIGN_PASSWORD=password,
               AMBREL_WINDOWS_DIST=str(dist))
    built = subprocess.run([ROOT / "scripts" / "windows-build", "--no-tests"], env=env,
                           capture_output=True, text=True, timeout=3600)
    assert built.returncode == 0, built.stdout + built.stderr
    assert password not in built.stdout + built.stderr
    [zipped] = dist.glob("Ambrel-*-windows-x64.zip")
    [setup] = dist.glob("Ambrel-*-windows-x64-setup.exe")
    with zipfile.ZipFile(zipped) as z:
        z.extractall(tmp_path / "pkg")
    [app] = (tmp_path / "pkg").iterdir()
    for program in ["Ambrel.exe", "ffmpeg.exe", "livekit-server.exe", *DLLS]:
        assert signed(app / program, pem), program
    assert signed(setup, pem)

    # The uninstaller as the installer writes it.
    wine = Wine(netns, tmp_path / "wine")
    wine.boot()
    try:
        done = wine.run(setup, "/S", timeout=300)
        assert done.returncode == 0, done.stdout + done.stderr
        assert signed(wine.path / "drive_c" / "Program Files" / "Ambrel" / "Uninstall.exe", pem)
    finally:
        wine.stop()

    # Without a certificate the build says, once, that it is unsigned.
    env = {k: v for k, v in env.items() if not k.startswith("AMBREL_SIGN_")}
    unsigned = subprocess.run([ROOT / "scripts" / "windows-build", "--no-tests"], env=env,
                              capture_output=True, text=True, timeout=3600)
    assert unsigned.returncode == 0, unsigned.stdout + unsigned.stderr
    assert (unsigned.stdout + unsigned.stderr).count("unsigned") == 1
    [setup] = dist.glob("Ambrel-*-windows-x64-setup.exe")
    assert not signed(setup, pem)
