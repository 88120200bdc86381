"""The shipped capture path for real: Ambrel.exe from the Windows package
with the ffmpeg.exe and livekit-server.exe beside it, under wine 10
(scripts/wine), capturing through wine's DirectShow audio capture filter
from a PulseAudio server of the test's own. Nothing of ffmpeg.exe is
replaced: the stand-in of test_windows.py stays for what wine can't present
(64 channels, device errors).

The sound server has one stereo null sink whose description holds a colon,
"Line: Dante", playing a 440 Hz tone on the left and a 1,000 Hz tone on the
right; wine lists its monitor as the DirectShow input "Monitor of Line:
Dante" (mono or stereo at 44.1 kHz only). ffmpeg reads a ':' in its input
argument as the separator between a video and an audio device, so Ambrel
opens this input by its alternative name.

Passing shows agreement with wine, not with Windows itself."""

import math
import os
import pathlib
import re
import shutil
import struct
import subprocess
import zipfile

import pytest

from rig import CODE, feeds_by_label, heartbeat_after, listen, wait_until
from lifeline import lifeline
from test_windows import WINE, Wine, WinAmbrel, package, wine_needs

SINK = "dante"
DESCRIPTION = "Line: Dante"
INPUT = "Monitor of " + DESCRIPTION
TONES = {1: 440.0, 2: 1000.0}  # Dante channel: the tone played on it
# ffmpeg's sine source: a peak of 1/8 (-18 dBFS), so an RMS level of 1/8/sqrt(2).
PLAYED_RMS = 32768 / 8 / 2 ** 0.5
FEEDS = [{"danteChannel": 1, "label": "Left", "room": "left"},
         {"danteChannel": 2, "label": "Right", "room": "right"},
         {"danteChannel": 3, "label": "Third", "room": "third"}]
SILENCE_AFTER = 2
STALL = "no audio from the input for 3 seconds"
FIRST_PACKET_LATE = "no audio from the input for 10 seconds"


def needs():
    """Why the test can't run here, or None."""
    if wine_needs():
        return wine_needs()
    for tool in ("pulseaudio", "pactl", "ffmpeg"):
        if shutil.which(tool) is None:
            return f"{tool} is missing (scripts/setup)"
    return None


class Pulse:
    """A private PulseAudio server: its own runtime folder and socket,
    nothing loaded but the socket's protocol and what the test adds."""

    def __init__(self, folder):
        self.folder = pathlib.Path(folder)
        self.folder.mkdir(mode=0o700)
        self.socket = self.folder / "native"
        self.server = f"unix:{self.socket}"
        self.env = dict(os.environ, XDG_RUNTIME_DIR=str(self.folder), HOME=str(self.folder),
                        PULSE_RUNTIME_PATH=str(self.folder), PULSE_SERVER=self.server)
        self.log = open(self.folder / "pulseaudio.log", "w")
        self.proc = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
             "--log-target=stderr", "-L",
             f"module-native-protocol-unix socket={self.socket} auth-anonymous=1"],
            env=self.env, stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log,
            preexec_fn=lifeline())
        self.player = None
        wait_until(lambda: self.pactl("info").returncode == 0, 20,
                   message=lambda: f"no sound server: {self.log_text()}")

    def log_text(self):
        return (self.folder / "pulseaudio.log").read_text()[-2000:]

    def pactl(self, *args):
        return subprocess.run(["pactl", *args], env=self.env, capture_output=True, text=True,
                              timeout=20)

    def add_sink(self):
        """The stereo null sink."""
        done = self.pactl("load-module", "module-null-sink", f"sink_name={SINK}", "channels=2",
                          "rate=44100", f"sink_properties=\"device.description='{DESCRIPTION}'\"")
        assert done.returncode == 0, done.stderr
        self.sink_module = done.stdout.strip()

    def remove_sink(self):
        done = self.pactl("unload-module", self.sink_module)
        assert done.returncode == 0, done.stderr

    def play(self):
        """The tones, in real time, left and right, until stop_playing."""
        self.stop_playing()
        sines = [f"sine=frequency={TONES[k]:g}:sample_rate=44100" for k in (1, 2)]
        self.player = subprocess.Popen(
            ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re",
             "-f", "lavfi", "-i", sines[0], "-f", "lavfi", "-i", sines[1],
             "-filter_complex", "[0:a][1:a]amerge=inputs=2", "-f", "pulse", "-device", SINK,
             "tones"], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, preexec_fn=lifeline())
        wait_until(lambda: self.pactl("list", "short", "sink-inputs").stdout.strip(), 20,
                   message=lambda: f"the tones don't play (player status {self.player.poll()})")

    def stop_playing(self):
        if self.player and self.player.poll() is None:
            self.player.kill()
            self.player.wait()
        self.player = None

    def stop(self):
        self.stop_playing()
        self.proc.kill()
        self.proc.wait()
        self.log.close()


@pytest.fixture
def pulse(tmp_path):
    p = Pulse(tmp_path / "pulse")
    try:
        yield p
    finally:
        p.stop()


def ogg_pages(data):
    """(granule position, payload) of each page of an Ogg stream."""
    pages, at = [], 0
    while at + 27 <= len(data) and data[at:at + 4] == b"OggS":
        granule = struct.unpack_from("<q", data, at + 6)[0]
        count = data[at + 26]
        sizes = data[at + 27:at + 27 + count]
        start = at + 27 + count
        end = start + sum(sizes)
        if end > len(data):
            break
        pages.append((granule, data[start:end]))
        at = end
    return pages


def db(ratio):
    return 20 * math.log10(ratio)


def capture_args(input_name):
    """ffmpeg's arguments for capturing channel 1 of input_name, as Ambrel gives them."""
    return ["-hide_banner", "-loglevel", "error", "-nostdin", "-fflags", "nobuffer",
            "-f", "dshow", "-audio_buffer_size", "20", "-i", "audio=" + input_name,
            "-af", "pan=mono|c0=c0,aresample=48000", "-c:a", "libopus", "-b:a", "64k",
            "-application", "lowdelay", "-frame_duration", "20", "-page_duration", "20000",
            "-flush_packets", "1", "-f", "ogg", "pipe:1"]


def sounding(label):
    """A status check: the feed is live and its level is that of a tone."""
    def check(st):
        f = feeds_by_label(st).get(label)
        return f and f["live"] and f.get("level") is not None and f["level"] > -40
    return check


def heard(lan, app, room, frequency):
    got = listen(lan, app.data, room, seconds=2.0, wait=40)
    assert len(got["tracks"]) == 1, (got, app.log())
    [track] = got["tracks"]
    assert abs(track["frequency"] - frequency) <= 10, (track, app.log())
    assert abs(db(track["rms"] / PLAYED_RMS)) <= 1.5, track


@pytest.mark.skipif(needs() is not None, reason=str(needs()))
def test_capture_through_wines_directshow(lan, orbel, pulse, tmp_path):
    pulse.add_sink()
    pulse.play()
    with zipfile.ZipFile(package()) as z:
        z.extractall(tmp_path / "pkg")
    [app_dir] = (tmp_path / "pkg").iterdir()
    ffmpeg = app_dir / "ffmpeg.exe"
    wine = Wine(lan, tmp_path / "wine", PULSE_SERVER=pulse.server)
    wine.boot()
    app = WinAmbrel(lan, wine, app_dir, tmp_path / "data", tmp_path / "ambrel.log",
                    extra=("--test-silence-after", str(SILENCE_AFTER)))
    try:
        # The input as ffmpeg.exe lists it, with its alternative name.
        listed = wine.run(ffmpeg, "-hide_banner", "-list_devices", "true", "-f", "dshow",
                          "-i", "dummy").stderr
        alternative = re.search(r'"%s" \(audio\)\r?\n.*Alternative name "([^"]+)"'
                                % re.escape(INPUT), listed)
        assert alternative, listed
        # ffmpeg itself can't open it by its name.
        refused = wine.run(ffmpeg, *capture_args(INPUT)[:12], "-t", "0.1", "-f", "null", "-")
        assert "Malformed dshow input string" in refused.stderr, refused.stderr

        # A capture with the program's own arguments: nearly each page 960
        # samples after the one before. Its first pages may carry negative granule
        # positions (ffmpeg's own Ogg reader refuses such a file:
        # "Unsupported huge granule pos"), or not, as wine's capture and
        # ffmpeg's start happen to meet; ogg_read_test.cpp has both, and the
        # feeds below go live whichever came.
        ogg = tmp_path / "capture.ogg"
        with open(ogg, "wb") as out:
            try:
                lan.run([WINE, ffmpeg, *capture_args(alternative[1])], env=wine.env, stdout=out,
                        stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, timeout=8)
            except subprocess.TimeoutExpired:
                pass
        wine.kill("ffmpeg.exe")
        pages = ogg_pages(ogg.read_bytes())
        assert pages and pages[0][1].startswith(b"OpusHead"), pages[:2]
        granules = [g for g, payload in pages[1:]
                    if payload and not payload.startswith(b"OpusTags")]
        assert len(granules) > 50, len(granules)
        # A loaded machine may make wine's capture skip now and then (a
        # longer step); the feeds' RTP clock below is the program's own.
        steps = [b - a for a, b in zip(granules, granules[1:])]
        assert all(step > 0 for step in steps), steps
        assert steps.count(960) >= 0.9 * len(steps), steps

        app.start()
        assert app.act("/orbel", {"orbel": orbel.url + "/"}) == "Saved."
        page = app.page()
        assert f"<option>{INPUT}</option>" in page, re.findall(r"<option[^>]*>[^<]*", page)
        assert app.act("/device", {"device": INPUT}) == "Saved."
        app.wait_status(lambda st: st["serverRunning"], timeout=90)
        assert app.act("/pair", {"code": CODE}) == "Paired."
        st = app.wait_status(lambda st: st["channels"] == 2, timeout=60)
        assert "deviceError" not in st, st

        orbel.set_plan(FEEDS)
        heartbeat_after(app, orbel, device=INPUT)
        st = app.wait_status(lambda st: sounding("Left")(st) and sounding("Right")(st) and
                             "error" in feeds_by_label(st)["Third"], timeout=90)
        assert feeds_by_label(st)["Third"] == {
            **feeds_by_label(st)["Third"], "live": False,
            "error": "Dante channel 3 is not on this input: it has 2 channels"}, st
        for channel, room in ((1, "left"), (2, "right")):
            heard(lan, app, room, TONES[channel])
        # The first packet of each capture came within the watchdog's 10 s,
        # and none stalled.
        for label in ("Left", "Right"):
            assert not app.logged(f"feed {label}: {FIRST_PACKET_LATE}"), app.log()
            assert not app.logged(f"feed {label}: {STALL}"), app.log()

        # The sink goes away: wine gives silence or nothing more, and the
        # program says which. Once the sink is back, the feed recovers.
        pulse.stop_playing()
        pulse.remove_sink()
        silent = f"feed Left (Dante channel 1) is silent: below -60 dBFS for {SILENCE_AFTER} s"
        wait_until(lambda: app.logged(silent) or app.logged(f"feed Left: {STALL}"), 60,
                   message=app.log)
        pulse.add_sink()
        pulse.play()
        app.wait_status(sounding("Left"), timeout=90)
        heard(lan, app, "left", TONES[1])
    finally:
        app.kill()
        wine.stop()
