"""What the bridge makes of answers, plans and audio that are wrong: deeply
nested or mis-encoded JSON from Orbel, tokens that are not tokens, channels
the input lacks, and a capture that stops delivering. None of them may stop
the program; each shows as the failure it is.

Channel k of the emulated Dante input carries a sine of 100*k Hz."""

import json

import pytest

from rig import CODE, all_live, feeds_by_label, heartbeat_after, listen, pids_named, \
    wait_until

STAGE = {"danteChannel": 12, "label": "Main stage", "room": "stage"}
DEEP = "[" * 70000 + "]" * 70000
BAD_ROOM_TOKEN = "the room token from Orbel is not valid"
BAD_TOKEN = "json: cannot unmarshal string into Paired.token: not a valid token"


def deep_first(answer):
    """The answer with a 70,000-level member before its own members."""
    return b'{"padding":' + DEEP.encode() + b"," + json.dumps(answer).encode()[1:]


def with_token(token):
    return lambda answer: json.dumps(dict(answer, token=token)).encode()


def latin1(answer):
    return json.dumps(answer, ensure_ascii=False).encode("latin-1")


def feed_error(app, label, timeout=40):
    st = app.wait_status(lambda st: feeds_by_label(st).get(label, {}).get("error"),
                         timeout=timeout)
    return feeds_by_label(st)[label]


@pytest.mark.parametrize("rewrite,shown", [
    (deep_first, "invalid JSON: nested too deeply"),
    (with_token("orb_1\r\nX-Injected: yes"), BAD_TOKEN),
    (with_token("orb_" + "x" * 9000), BAD_TOKEN),
], ids=["deep", "crlf-token", "long-token"])
def test_a_pairing_answer_that_cant_be_used_is_refused(ambrel, orbel, rewrite, shown):
    orbel.set_answer("pair", rewrite)
    assert ambrel.act("/pair", {"code": CODE}) == shown
    assert ambrel.proc.poll() is None
    assert "token" not in ambrel.comms()
    assert not ambrel.status()["paired"]
    # Nothing of the answer ever reaches Orbel as a header line of its own.
    assert all(r.header("X-Injected") is None for r in orbel.requests())
    assert not orbel.requests("heartbeat")


def test_a_church_name_in_latin1_reads_with_a_replacement_character(ambrel, orbel):
    orbel.church = "St Br\u00e9ndan's Parish"
    orbel.set_answer("pair", latin1)
    assert ambrel.act("/pair", {"code": CODE}) == "Paired."
    assert ambrel.comms()["church"] == "St Br\ufffdndan's Parish"
    assert ambrel.status()["church"] == "St Br\ufffdndan's Parish"


def test_a_deeply_nested_plan_is_a_failed_heartbeat(paired, orbel, lan):
    orbel.set_plan([STAGE])
    heartbeat_after(paired, orbel)
    paired.wait_status(all_live("Main stage"), timeout=40)

    orbel.set_answer("heartbeat", deep_first)
    heartbeat_after(paired, orbel)
    st = paired.wait_status(lambda st: "lastError" in st)
    assert st["lastError"] == "Can't reach Orbel: invalid JSON: nested too deeply"
    # Like any other failed heartbeat: the feeds of the last good plan play on.
    assert all_live("Main stage")(st)
    assert paired.proc.poll() is None

    orbel.set_answer("heartbeat", None)
    heartbeat_after(paired, orbel)
    paired.wait_status(lambda st: "lastError" not in st)


@pytest.mark.parametrize("channel,feed_error_text", [
    (4294967297, "Dante channel 4294967297 is not a channel from 1 to 128"),
    (18446744073709551615, "Dante channel 18446744073709551615 is not a channel from 1 to 128"),
    (-1, "Dante channel -1 is not a channel from 1 to 128"),
    (70, "Dante channel 70 is not on this input: it has 64 channels"),
])
def test_a_channel_the_input_lacks_fails_only_its_feed(paired, orbel, lan, channel,
                                                       feed_error_text):
    orbel.set_plan([STAGE, {"danteChannel": channel, "label": "Choir", "room": "choir"}])
    heartbeat_after(paired, orbel)
    choir = feed_error(paired, "Choir")
    assert choir["error"] == feed_error_text and not choir["live"]
    assert paired.logged("feed Choir: " + feed_error_text)
    st = paired.wait_status(lambda st: feeds_by_label(st)["Main stage"]["live"], timeout=40)
    assert "lastError" not in st
    # Only the good feed captures (the probe of the input's channels runs
    # ffmpeg for a moment too).
    wait_until(lambda: len(pids_named(lan, "ffmpeg")) == 1, 5, message="another capture runs")


@pytest.mark.parametrize("token", ["t" * 70000, "tok\r\nX-Injected: yes", "tok\u00e9"],
                         ids=["70-kB", "crlf", "not-ascii"])
def test_a_room_token_that_is_not_a_token_fails_only_its_feed(paired, orbel, lan, token):
    orbel.set_plan([STAGE, {"danteChannel": 3, "label": "Pulpit", "room": "pulpit",
                            "token": token}])
    heartbeat_after(paired, orbel)
    pulpit = feed_error(paired, "Pulpit")
    assert pulpit["error"] == BAD_ROOM_TOKEN and not pulpit["live"]
    paired.wait_status(lambda st: feeds_by_label(st)["Main stage"]["live"], timeout=40)
    assert paired.logged("feed Pulpit: " + BAD_ROOM_TOKEN)
    assert paired.proc.poll() is None


def test_a_capture_that_stalls_fails_and_comes_back(paired, orbel, lan):
    # Two seconds of audio, then nothing, while ffmpeg stays alive.
    paired.stall_file.write_text("2")
    orbel.set_plan([STAGE])
    heartbeat_after(paired, orbel)
    paired.wait_status(all_live("Main stage"), timeout=40)
    stage = feed_error(paired, "Main stage", timeout=20)
    assert stage["error"] == "no audio from the input for 3 seconds" and not stage["live"]
    assert paired.logged("feed Main stage: no audio from the input for 3 seconds")

    # Retried like any failed capture: live again once the input delivers.
    paired.stall_file.unlink()
    paired.wait_status(
        lambda st: all_live("Main stage")(st) and "error" not in feeds_by_label(st)["Main stage"],
        timeout=40)
    got = listen(lan, paired.data, STAGE["room"])
    [track] = got["tracks"]
    assert abs(track["frequency"] - 1200) <= 10, track
    wait_until(lambda: len(pids_named(lan, "ffmpeg")) == 1, 10)
