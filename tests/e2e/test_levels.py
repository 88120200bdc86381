"""Each feed's level and the silence alarm, end to end: the DirectShow
stand-in makes channel k a sine of 100*k Hz at the peak the test sets, or
digital silence, and /status.json, the page and the log show what the
publisher measured from the packets it sends. The silence limit is cut to
3 s by the program's hidden test flag."""

import pytest

from rig import all_live, feeds_by_label, heartbeat_after, participants, wait_until
from test_bridge import hears, page_text

SILENCE_AFTER = 3
STAGE = {"danteChannel": 12, "label": "Main stage", "room": "stage"}
PULPIT = {"danteChannel": 3, "label": "Pulpit", "room": "pulpit"}
SILENT = "feed Pulpit (Dante channel 3) is silent: below -60 dBFS for 3 s"
SOUND_AGAIN = "feed Pulpit (Dante channel 3) has sound again"
FLOOR = -100  # the level reported for digital silence


@pytest.fixture
def ambrel_args():
    return ["--test-silence-after", str(SILENCE_AFTER)]


def near(feed, peak):
    """Whether feed shows a sine of peak dBFS: its peak within 1 dB, its RMS
    within 1 dB of 3 dB below, and no silence."""
    return (feed["live"] and feed["level"] is not None and feed["peak"] is not None and
            abs(feed["level"] - (peak - 3)) <= 1 and abs(feed["peak"] - peak) <= 1 and
            feed["silentSeconds"] == 0)


def test_levels_and_the_silence_alarm(paired, orbel, lan):
    paired.set_levels({3: -20, 12: -35})
    orbel.set_plan([STAGE, PULPIT])
    heartbeat_after(paired, orbel)

    # Until a feed is live its level is not known.
    def live_or_unknown(st):
        for f in st["feeds"]:
            assert list(f)[:3] == ["label", "room", "live"]
            assert [k for k in f if k in ("level", "peak", "silentSeconds")] == \
                ["level", "peak", "silentSeconds"]
            assert list(f).index("level") > list(f).index("live")
            if not f["live"]:
                assert (f["level"], f["peak"], f["silentSeconds"]) == (None, None, 0), f
        return all_live("Main stage", "Pulpit")(st)

    paired.wait_status(live_or_unknown, timeout=40)

    # Each tone shows at its level.
    paired.wait_status(lambda st: near(feeds_by_label(st)["Pulpit"], -20) and
                       near(feeds_by_label(st)["Main stage"], -35), timeout=10)
    text = page_text(paired.page())
    assert "Pulpit: live" in text and "silent" not in text
    beats = len(orbel.requests("heartbeat"))
    heartbeat_after(paired, orbel)
    report_with_sound = orbel.requests("heartbeat")[beats].body

    # The pulpit's channel goes quiet: after the limit the feed is silent,
    # stays live and published, and says so once.
    paired.set_levels({3: "silent", 12: -35})
    st = paired.wait_status(
        lambda st: feeds_by_label(st)["Pulpit"]["silentSeconds"] >= SILENCE_AFTER, timeout=15)
    pulpit, stage = feeds_by_label(st)["Pulpit"], feeds_by_label(st)["Main stage"]
    assert pulpit["live"] and "error" not in pulpit, pulpit
    assert pulpit["level"] == FLOOR and pulpit["peak"] == FLOOR, pulpit
    assert near(stage, -35), stage
    wait_until(lambda: paired.logged(SILENT), 5, message=paired.log)
    text = page_text(paired.page())
    assert "Main stage: live" in text
    shown = [f"Pulpit: live, but silent for {n} s: check the Dante routing of channel 3"
             for n in range(SILENCE_AFTER, 60)]
    assert any(s in text for s in shown), text
    [pub] = participants(lan, paired.data, "pulpit")
    assert pub["tracks"] == ["Pulpit"]
    hears(lan, paired, STAGE, 1200)
    # The heartbeat reports the same as with sound.
    beats = len(orbel.requests("heartbeat"))
    heartbeat_after(paired, orbel)
    assert orbel.requests("heartbeat")[beats].body == report_with_sound
    # The count goes on while the silence lasts.
    first = pulpit["silentSeconds"]
    paired.wait_status(lambda st: feeds_by_label(st)["Pulpit"]["silentSeconds"] >= first + 2)

    # The tone comes back: sound again, once.
    paired.set_levels({3: -20, 12: -35})
    paired.wait_status(lambda st: near(feeds_by_label(st)["Pulpit"], -20), timeout=10)
    wait_until(lambda: paired.logged(SOUND_AGAIN), 5, message=paired.log)
    assert "silent" not in page_text(paired.page())
    lines = [line for line in paired.lines if "feed Pulpit" in line or "feed Main" in line]
    assert [line[20:] for line in lines] == [SILENT, SOUND_AGAIN], lines
    hears(lan, paired, PULPIT, 300)
