"""The whole bridge, end to end: pairing through the settings page, the plan
from Orbel turning into live feeds that a phone on the LAN hears, feeds
leaving the plan, unpairing, and what an outage or a forgetful Orbel does.

Channel k of the emulated Dante input carries a sine of 100*k Hz."""

import html
import os
import re
import signal
import socket
import time

import pytest

from orbel_standin import room_token
from rig import (CHURCH, CODE, DANTE, LAN, all_live, feeds_by_label, heartbeat_after, listen,
                 participants, pids_named, wait_until)

STAGE = {"danteChannel": 12, "label": "Main stage", "room": "stage"}
PULPIT = {"danteChannel": 3, "label": "Pulpit", "room": "pulpit"}
FORGOTTEN = "Orbel no longer knows this bridge. Pair it again from Vadod setup."


def page_text(page):
    """The page as a person reads it: tags gone, entities resolved, spaces
    collapsed."""
    text = re.sub(r"<style.*?</style>", " ", page, flags=re.S)
    text = re.sub(r"</?(p|li|ul|h\d|div|section|form|details|summary|option|select|br)\b[^>]*>",
                  " ", text)
    text = html.unescape(re.sub(r"<[^>]+>", "", text))
    return re.sub(r"\s+", " ", text)


def shows_pairing_form(page):
    return re.search(r'<form[^>]*action="/pair"', page) is not None and "name=\"code\"" in page


def hears(netns, app, feed, tone):
    got = listen(netns, app.data, feed["room"])
    assert len(got["tracks"]) == 1, got
    [track] = got["tracks"]
    assert track["name"] == feed["label"]
    assert track["source"] == 2  # microphone
    assert abs(track["frequency"] - tone) <= 10, track
    assert track["rms"] > 100, track
    return track


def test_pairing_through_the_settings_page(ambrel, orbel):
    assert shows_pairing_form(ambrel.page())
    assert not orbel.requests()

    # A wrong code shows Orbel's own words and stores nothing.
    assert ambrel.act("/pair", {"code": "WXYZ-0000"}) == \
        "That pairing code isn't valid. Get a new one in Vadod setup."
    assert "token" not in ambrel.comms()

    assert ambrel.act("/pair", {"code": f"  {CODE} "}) == "Paired."
    comms = ambrel.comms()
    [_, pair] = orbel.requests("pair")
    assert pair.header("Authorization") is None
    assert pair.header("Content-Type") == "application/json"
    members = pair.json(object_pairs_hook=list)
    assert [k for k, _ in members] == ["apiKey", "apiSecret", "channels", "code",
                                       "deviceName", "url"]
    body = pair.json()
    assert body["apiKey"] == comms["apiKey"] and body["apiSecret"] == comms["apiSecret"]
    assert body["channels"] == [{"n": n, "name": ""} for n in range(1, 65)]
    assert body["code"] == CODE
    assert body["deviceName"] == socket.gethostname()
    assert body["url"] == f"ws://{LAN}:7880"
    assert not pair.body.endswith(b"\n") and b": " not in pair.body

    [bridge] = orbel.bridges().values()
    assert comms["token"] == bridge["token"] and comms["church"] == CHURCH

    # The pairing wakes the loop: the first heartbeat carries the new token.
    [beat] = orbel.wait_for("heartbeat", 1, timeout=10)
    assert beat.header("Authorization") == "Bearer " + bridge["token"]
    assert [k for k, _ in beat.json(object_pairs_hook=list)] == ["url", "deviceName", "channels"]
    assert beat.json()["channels"] == body["channels"]

    st = ambrel.wait_status(lambda st: "lastHeartbeat" in st)
    assert st["paired"] is True and st["church"] == CHURCH and st["channels"] == 64
    assert st["device"] == DANTE and st["feeds"] == [] and "lastError" not in st
    assert re.fullmatch(r"([1-9]|1[0-2]):\d\d:\d\d [AP]M", st["lastHeartbeat"])

    page = ambrel.page()
    assert not shows_pairing_form(page)
    text = page_text(page)
    assert f"Paired with {CHURCH}." in text
    # (a later heartbeat may have moved the time on since)
    assert re.search(r"Last in touch with Orbel at ([1-9]|1[0-2]):\d\d:\d\d [AP]M\.", text), text
    assert "64 channels." in text
    # One heartbeat answered the pairing, whenever in the first wait it came.
    assert len(orbel.requests("heartbeat")) == 1


def test_plan_feeds_go_live_leave_and_stop_on_unpairing(paired, orbel, lan):
    orbel.set_plan([STAGE, PULPIT])
    heartbeat_after(paired, orbel)
    paired.wait_status(all_live("Main stage", "Pulpit"), timeout=40)

    hears(lan, paired, STAGE, 1200)
    hears(lan, paired, PULPIT, 300)
    wait_until(lambda: len(pids_named(lan, "ffmpeg")) == 2, 10)

    st = paired.status()
    assert {(f["room"], f["live"]) for f in st["feeds"]} == {("stage", True), ("pulpit", True)}
    assert all("error" not in f for f in st["feeds"])
    text = page_text(paired.page())
    assert "Main stage: live" in text and "Pulpit: live" in text
    assert f"Running. Phones connect to ws://{LAN}:7880." in text

    # The pulpit leaves the plan: its participant leaves the room.
    orbel.set_plan([STAGE])
    heartbeat_after(paired, orbel)
    paired.wait_status(all_live("Main stage"))
    wait_until(lambda: participants(lan, paired.data, "pulpit") == [], 30,
               message="the pulpit feed is still in its room")
    [stage] = participants(lan, paired.data, "stage")
    assert stage["tracks"] == ["Main stage"]
    wait_until(lambda: len(pids_named(lan, "ffmpeg")) == 1, 10)
    hears(lan, paired, STAGE, 1200)

    # Unpairing stops every feed and brings the pairing form back.
    assert paired.act("/unpair") == "This computer is no longer the church's comms bridge."
    st = paired.wait_status(lambda st: not st["paired"] and st["feeds"] == [])
    assert st["church"] == ""
    wait_until(lambda: participants(lan, paired.data, "stage") == [], 30)
    wait_until(lambda: not pids_named(lan, "ffmpeg"), 10)
    assert shows_pairing_form(paired.page())
    comms = paired.comms()
    assert "token" not in comms and "church" not in comms
    assert comms["device"] == DANTE and comms["orbel"] == orbel.url


@pytest.mark.parametrize("mode,error,shown", [
    ("502", None, "Can't reach Orbel: Orbel said 502"),
    ("403", "This bridge is suspended.", "Can't reach Orbel: This bridge is suspended."),
    ("hang", None, None),
])
def test_orbel_outage_keeps_the_feeds_playing(paired, orbel, lan, mode, error, shown):
    orbel.set_plan([STAGE])
    heartbeat_after(paired, orbel)
    before = paired.wait_status(all_live("Main stage"), timeout=40)

    orbel.set_mode(mode, error=error, calls=["heartbeat"])
    heartbeat_after(paired, orbel)
    # A heartbeat that gets no answer gives up after 20 seconds.
    st = paired.wait_status(lambda st: "lastError" in st, timeout=40)
    if shown:
        assert st["lastError"] == shown
    else:
        assert st["lastError"].startswith("Can't reach Orbel: ") and len(st["lastError"]) > 19
    assert st["paired"] and st["lastHeartbeat"] == before["lastHeartbeat"]
    assert all_live("Main stage")(st)
    hears(lan, paired, STAGE, 1200)
    assert st["lastError"] in page_text(paired.page())

    # Orbel comes back: the next heartbeat clears the error.
    orbel.set_mode("normal")
    heartbeat_after(paired, orbel)
    st = paired.wait_status(lambda st: "lastError" not in st)
    assert all_live("Main stage")(st)


def test_orbel_forgetting_the_bridge_unpairs_it(paired, orbel, lan):
    orbel.set_plan([STAGE])
    heartbeat_after(paired, orbel)
    paired.wait_status(all_live("Main stage"), timeout=40)

    orbel.set_mode("401", calls=["heartbeat"])
    heartbeat_after(paired, orbel)
    st = paired.wait_status(lambda st: not st["paired"] and st["feeds"] == [])
    assert st["lastError"] == FORGOTTEN and st["church"] == ""
    comms = paired.comms()
    assert "token" not in comms and "church" not in comms
    wait_until(lambda: not pids_named(lan, "ffmpeg"), 10)
    wait_until(lambda: participants(lan, paired.data, "stage") == [], 30)
    assert shows_pairing_form(paired.page())

    # Unpaired, the bridge stops calling; a new code pairs it again.
    sent = len(orbel.requests("heartbeat"))
    assert paired.act("/device", {"device": DANTE}) == "Saved."
    time.sleep(1)
    assert len(orbel.requests("heartbeat")) == sent
    orbel.set_mode("normal")
    assert paired.act("/pair", {"code": CODE}) == "Paired."
    paired.wait_status(all_live("Main stage"), timeout=40)
    assert feeds_by_label(paired.status())["Main stage"]["room"] == "stage"


def test_feed_failures_show_and_the_feed_comes_back(paired, orbel, lan):
    def stage_live(st):
        return feeds_by_label(st).get("Main stage", {}).get("live", False)

    # A token the media server refuses: its answer echoes the whole token,
    # which must reach neither the status nor Ambrel's own log lines.
    bad = room_token(paired.comms()["apiKey"], "not-the-secret", "intruder", "pulpit")
    orbel.set_plan([STAGE, dict(PULPIT, token=bad)])
    heartbeat_after(paired, orbel)
    paired.wait_status(stage_live, timeout=40)
    st = paired.wait_status(lambda st: "401" in feeds_by_label(st)["Pulpit"].get("error", ""))
    pulpit = feeds_by_label(st)["Pulpit"]
    assert not pulpit["live"]
    assert bad not in pulpit["error"]
    own = [line for line in paired.lines if re.match(r"\d{4}/\d\d/\d\d ", line)]
    assert not [line for line in own if bad in line]
    assert any(line.endswith("feed Pulpit: " + pulpit["error"]) for line in own)

    # The media server dies: the live feed fails, retries every 5 s, and is
    # live again once the supervisor has brought the server back.
    [server] = pids_named(lan, "livekit-server")
    os.kill(server, signal.SIGKILL)
    paired.wait_status(lambda st: not stage_live(st), timeout=20)
    st = paired.wait_status(stage_live, timeout=40)
    assert feeds_by_label(st)["Main stage"].get("error") is None
    hears(lan, paired, STAGE, 1200)


# How long the input stays away; raise it (AMBREL_INPUT_GONE_SECONDS) for a
# long soak.
INPUT_GONE = float(os.environ.get("AMBREL_INPUT_GONE_SECONDS", 60))


def test_the_input_gone_for_a_while_and_back(paired, orbel, lan):
    orbel.set_plan([STAGE, PULPIT])
    heartbeat_after(paired, orbel)
    paired.wait_status(all_live("Main stage", "Pulpit"), timeout=40)

    # Every feed keeps trying the missing input every 5 s; the program stays
    # up and what it holds between attempts does not grow. Counts are taken
    # often, so that each 10 s window catches a quiet moment between
    # attempts: the least count of each window must stay where it began.
    paired.unplug()
    paired.wait_status(lambda st: all("Could not find audio only device" in f.get("error", "")
                                      for f in st["feeds"]), timeout=20)
    windows = []
    end = time.monotonic() + INPUT_GONE
    while time.monotonic() < end:
        counts = []
        window_end = min(end, time.monotonic() + 10)
        while time.monotonic() < window_end:
            assert paired.proc.poll() is None, paired.log()
            counts.append(paired.fds())
            time.sleep(0.25)
        windows.append((min(counts), max(counts)))
    assert paired.status()["paired"]
    print(f"descriptors (least, most) per 10 s with the input gone: {windows}")
    assert all(abs(least - windows[0][0]) <= 3 for least, _ in windows), windows

    paired.plug()
    back = time.monotonic()
    paired.wait_status(all_live("Main stage", "Pulpit"), timeout=15)
    print(f"both feeds live {time.monotonic() - back:.1f} s after the input came back")
    wait_until(lambda: len(pids_named(lan, "ffmpeg")) == 2, 10)
    hears(lan, paired, STAGE, 1200)
    hears(lan, paired, PULPIT, 300)
