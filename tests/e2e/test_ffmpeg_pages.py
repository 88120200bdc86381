"""The ffmpeg behind the tests' stand-in (scripts/linux-deps' build, made as
ffmpeg.exe is made for Windows) writes each Ogg page of a capture to the pipe
as soon as the page is complete, rather than one page late: given audio for
exactly N frames of 20 ms, and then nothing more while its input stays open,
it has written all N pages. (Not given -fflags nobuffer as a capture is:
that drops the audio ffmpeg reads while it looks at its input, the first
second or so.)"""

import os
import pathlib
import select
import subprocess
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
FFMPEG = ROOT / "tools" / "media" / "bin" / "ffmpeg"
RATE = 48000
# ffmpeg reads raw PCM from a pipe 1,024 samples at a time.
READ = 1024
FRAME = 960
# The output options of a capture (captureArgs in src/capture/capture.cpp).
CAPTURE_OUTPUT = ["-c:a", "libopus", "-b:a", "64k", "-application", "lowdelay",
                  "-frame_duration", "20", "-page_duration", "20000", "-flush_packets", "1",
                  "-f", "ogg", "pipe:1"]


def pages(data):
    """The whole Ogg pages at the start of data, as (header type, body)."""
    out = []
    while len(data) >= 27 and data[:4] == b"OggS":
        count = data[26]
        if len(data) < 27 + count:
            break
        size = 27 + count + sum(data[27:27 + count])
        if len(data) < size:
            break
        out.append((data[5], data[27 + count:size]))
        data = data[size:]
    return out


# Reads of input given at once: more than the second ffmpeg looks at first.
@pytest.mark.parametrize("reads", [60, 100])
def test_each_page_leaves_when_complete(reads):
    assert os.access(FFMPEG, os.X_OK), f"{FFMPEG} is missing: run scripts/linux-deps"
    frames = reads * READ // FRAME
    proc = subprocess.Popen([FFMPEG, "-hide_banner", "-loglevel", "error", "-nostdin",
                             "-f", "s16le", "-ar", str(RATE), "-ac", "1", "-i", "pipe:0",
                             *CAPTURE_OUTPUT],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        proc.stdin.write(bytes(2 * READ * reads))
        proc.stdin.flush()
        data = b""
        deadline = time.monotonic() + 10
        # The identification and comment pages, then one page a frame.
        while len(pages(data)) < 2 + frames and time.monotonic() < deadline:
            ready, _, _ = select.select([proc.stdout], [], [], 0.2)
            if ready:
                chunk = os.read(proc.stdout.fileno(), 65536)
                assert chunk, "ffmpeg ended early"
                data += chunk
        got = pages(data)
        assert [body[:8] for _, body in got[:2]] == [b"OpusHead", b"OpusTags"]
        assert len(got) - 2 == frames, f"{len(got) - 2} pages of {frames} frames"
        # None of them marked the stream's end: it goes on.
        assert not any(flags & 4 for flags, _ in got)
    finally:
        proc.kill()
        proc.wait()
