"""The log file: every line of the log also in ambrel.log in the data
directory (renamed ambrel.log.1 at its cap), the settings page's "/log", and
no secret in any of it while pairing, feeds and failures come and go."""

import json
import os
import re
import signal

import pytest

from orbel_standin import room_token
from rig import (CODE, DANTE, TOOLS_BIN, Ambrel, all_live, feeds_by_label, heartbeat_after,
                 pids_named, wait_until)

STAGE = {"danteChannel": 12, "label": "Main stage", "room": "stage"}
PULPIT = {"danteChannel": 3, "label": "Pulpit", "room": "pulpit"}
CAP = 1 << 20


def log_files(app):
    return [app.data / "ambrel.log.1", app.data / "ambrel.log"]


def logged_text(app):
    return "".join(p.read_bytes().decode() for p in log_files(app) if p.exists())


def test_no_secret_reaches_the_log_files(lan, orbel, tmp_path):
    # A log left nearly full by an earlier run: this run's lines soon push
    # it to ambrel.log.1, so that both files hold lines of this run.
    data = tmp_path / "data"
    data.mkdir(mode=0o700)
    filler = "2026/12/20 09:00:00 " + "an earlier run's line ".ljust(107, ".") + "\n"
    (data / "ambrel.log").write_text(filler * ((CAP - 400) // len(filler)))

    # Every room token handed out, taken from the answers as they leave.
    handed = []

    def keep_tokens(answer):
        handed.extend(f["token"] for f in answer.get("feeds", []))
        return json.dumps(answer).encode()

    orbel.set_answer("heartbeat", keep_tokens)

    app = Ambrel(lan, data, tmp_path / "stderr.log")
    app.start()
    try:
        assert app.act("/orbel", {"orbel": orbel.url + "/"}) == "Saved."
        assert app.act("/device", {"device": DANTE}) == "Saved."
        app.wait_status(lambda st: st["serverRunning"])
        assert app.act("/pair", {"code": CODE}) == "Paired."

        # Failures that write log lines: a room token the media server
        # refuses (its answer echoes the token), Orbel down, Orbel echoing
        # the bearer token in its refusal, Orbel forgetting the bridge and a
        # second pairing, the media server killed, the input gone.
        bad = room_token(app.comms()["apiKey"], "not-the-secret", "intruder", "pulpit")
        handed.append(bad)
        orbel.set_plan([STAGE, dict(PULPIT, token=bad)])
        heartbeat_after(app, orbel)
        app.wait_status(lambda st: "401" in feeds_by_label(st)["Pulpit"].get("error", ""),
                        timeout=40)
        orbel.set_plan([STAGE])
        heartbeat_after(app, orbel)
        app.wait_status(all_live("Main stage"), timeout=40)
        orbel.set_plan([STAGE, PULPIT])
        heartbeat_after(app, orbel)
        app.wait_status(all_live("Main stage", "Pulpit"), timeout=40)
        orbel.set_mode("502", calls=["heartbeat"])
        heartbeat_after(app, orbel)
        [bearer] = orbel.bridges()
        orbel.set_mode("403", error=f"The bridge {bearer} is suspended.", calls=["heartbeat"])
        heartbeat_after(app, orbel)
        app.wait_status(lambda st: bearer in st.get("lastError", ""))
        orbel.set_mode("401", calls=["heartbeat"])
        heartbeat_after(app, orbel)
        app.wait_status(lambda st: not st["paired"])
        orbel.set_mode("normal")
        orbel.set_plan([STAGE, PULPIT])
        assert app.act("/pair", {"code": CODE}) == "Paired."
        app.wait_status(all_live("Main stage", "Pulpit"), timeout=40)
        [server] = pids_named(lan, "livekit-server")
        os.kill(server, signal.SIGKILL)
        app.wait_status(lambda st: not st["serverRunning"] or
                        not all_live("Main stage", "Pulpit")(st), timeout=20)
        app.wait_status(all_live("Main stage", "Pulpit"), timeout=60)
        app.unplug()
        app.wait_status(lambda st: all("Could not find" in f.get("error", "")
                                       for f in st["feeds"]), timeout=20)
        app.plug()
        app.wait_status(all_live("Main stage", "Pulpit"), timeout=20)

        # The log file shows what standard error shows, line for line (the
        # rig reads standard error with universal newlines).
        wait_until(lambda: app.lines and app.lines[-1] in logged_text(app), 5)
        text = logged_text(app).replace("\r\n", "\n")
        for line in app.lines:
            assert line + "\n" in text, line
        served = [line for line in app.lines if " livekit-server: " in line]
        print(f"{len(app.lines)} log lines, {len(served)} of them the media server's")
        assert (data / "ambrel.log.1").stat().st_size <= CAP
        assert (data / "ambrel.log").stat().st_size <= CAP
        assert filler in (data / "ambrel.log.1").read_bytes().decode()
        assert filler not in (data / "ambrel.log").read_bytes().decode()

        # "/log": the end of the same text.
        r = app.get("/log")
        assert r.status == 200
        assert r.header("Content-Type") == "text/plain; charset=utf-8"
        assert r.header("Cache-Control") == "no-store"
        assert r.header("Content-Security-Policy") == app.get("/").header(
            "Content-Security-Policy")
        assert r.text.count("\n") == 500 and r.text.endswith("\n")
        assert r.text[-3000:] in logged_text(app)
        assert app.get("/log", host="example.test:4457").status == 403
    finally:
        app.kill()

    comms = json.loads((data / "comms.json").read_text())
    secrets = {
        "the media server's API secret": comms["apiSecret"],
        "the pairing code": CODE,
        **{f"bearer token {b['token']}": b["token"] for b in orbel.bridges().values()},
    }
    for t in handed:
        secrets[f"room token {t[:20]}…"] = t
        # and its signature alone, the part no other text holds
        secrets[f"room token signature {t[-12:]}…"] = t.rsplit(".", 1)[1]
    assert len(orbel.bridges()) == 2 and len(handed) >= 4
    everything = {p.name: p.read_bytes().decode() for p in log_files(app)}
    everything["/log"] = r.text
    for where, text in everything.items():
        for name, secret in secrets.items():
            assert secret not in text, f"{name} in {where}"


FORGED = "2026/12/18 03:00:00 FORGED: unpaired by the user"
CHOOSE = "choose the Dante Virtual Soundcard in Vadod settings"


def test_a_label_from_orbel_can_neither_forge_nor_wipe_the_log(lan, orbel, tmp_path):
    if not (TOOLS_BIN / "livekit-server").exists():
        pytest.skip("livekit-server is not built (scripts/setup)")
    data = tmp_path / "data"
    app = Ambrel(lan, data, tmp_path / "stderr.log")
    app.start()
    try:
        assert app.act("/orbel", {"orbel": orbel.url + "/"}) == "Saved."
        app.wait_status(lambda st: st["serverRunning"])
        # A label that carries a line of its own, and one of 3 MiB on a feed
        # that fails every 5 s: each failure writes the label into the log.
        odd = "Pulpit\n" + FORGED
        flood = "Flood " + "x" * (3 << 20)
        orbel.set_plan([dict(PULPIT, label=odd),
                        {"danteChannel": 0, "label": flood, "room": "flood"}])
        assert app.act("/pair", {"code": CODE}) == "Paired."
        # No input chosen yet: both feeds fail, and say so, until it is.
        wait_until(lambda: sum(" feed Flood " in line for line in app.lines) >= 3, 30,
                   message=lambda: app.log()[-3000:])
        assert app.act("/device", {"device": DANTE}) == "Saved."
        st = app.wait_status(lambda st: feeds_by_label(st).get(odd, {}).get("live"), timeout=40)
        assert "Dante channel 0 is not a channel" in feeds_by_label(st)[flood]["error"]
        wait_until(lambda: app.lines and app.lines[-1] in logged_text(app), 5)
    finally:
        app.kill()

    # The label is in the log, escaped, and no line starts as the label's
    # second line would.
    text = logged_text(app)
    lines = text.splitlines()
    assert f"feed Pulpit\\n{FORGED}: {CHOOSE}" in text
    stamp = re.compile(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")
    assert all(stamp.match(line) for line in lines)
    assert not [line for line in lines + app.lines if line.startswith(FORGED[:26])]
    # The big label is cut short, and the start line is still there.
    [started] = [line for line in app.lines if ": settings at http://" in line]
    assert started + "\n" in text
    floods = [line for line in lines if " feed Flood " in line]
    assert len(floods) >= 3 and all(len(line) <= 20 + 8192 for line in floods)
    assert all(line.endswith(" bytes left out]") for line in floods)
    assert not (data / "ambrel.log.1").exists()
