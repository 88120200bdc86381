"""The settings address: only this computer's own page may use it; it is also
the single-instance lock; and an interrupt stops every child process."""

import re

import pytest

from rig import CODE, LAN, SETTINGS, all_live, heartbeat_after, pids_named, wait_until

REFUSED = "Only this computer can change the comms bridge.\n"
GUARD = {"Content-Security-Policy": "default-src 'none'; script-src 'self'; "
                                    "connect-src 'self'; media-src 'self'; "
                                    "style-src 'unsafe-inline'; "
                                    "form-action 'self'; frame-ancestors 'none'",
         "Cache-Control": "no-store"}
# On every answer, refusals included: no other site's page may take one in.
EVERY = {"X-Content-Type-Options": "nosniff", "Cross-Origin-Resource-Policy": "same-origin"}


def fetched_by(site, mode, dest):
    """The Sec-Fetch-* headers a browser sends for a request."""
    return {"Sec-Fetch-Site": site, "Sec-Fetch-Mode": mode, "Sec-Fetch-Dest": dest}


@pytest.mark.parametrize("method,path,host,headers", [
    ("POST", "/pair", SETTINGS, {"Origin": "http://evil.example"}),
    ("POST", "/pair", SETTINGS, {"Origin": "http://localhost:4457"}),
    ("POST", "/pair", SETTINGS, {"Origin": "null"}),
    ("POST", "/pair", SETTINGS, {}),
    ("POST", "/pair", SETTINGS, {"Origin": "http://evil.example",
                                 "Referer": f"http://{SETTINGS}/"}),
    ("POST", "/unpair", SETTINGS, {"Referer": "http://evil.example/"}),
    ("GET", "/", "LOCALHOST:4457", {}),
    ("GET", "/", "[::1]:4457", {}),
    ("GET", "/status.json", "example.test:4457", {}),
    ("POST", "/pair", "LOCALHOST:4457", {"Origin": "http://LOCALHOST:4457"}),
    ("HEAD", "/", SETTINGS, {}),
])
def test_guard_refuses_what_is_not_this_computers_page(ambrel, orbel, method, path, host,
                                                        headers):
    body = f"code={CODE}" if method == "POST" else None
    h = dict(headers)
    if body:
        h["Content-Type"] = "application/x-www-form-urlencoded"
    r = ambrel.request(method, path, headers=h, body=body, host=host)
    assert r.status == 403
    if method != "HEAD":
        assert r.text == REFUSED
    for name in GUARD:
        assert r.header(name) is None
    for name, value in EVERY.items():
        assert r.header(name) == value
    assert orbel.requests("pair") == []
    assert not ambrel.status()["paired"]


@pytest.mark.parametrize("method,path,host,headers,status", [
    ("GET", "/", SETTINGS, {}, 200),
    ("GET", "/", "localhost:4457", {}, 200),
    ("GET", "/status.json", SETTINGS, {}, 200),
    ("GET", "/index.html", SETTINGS, {}, 404),
    ("GET", "/pair", SETTINGS, {}, 405),
    ("POST", "/device", SETTINGS, {"Referer": f"http://{SETTINGS}/?msg=Saved."}, 303),
    ("POST", "/device", "localhost:4457", {"Origin": "http://localhost:4457"}, 303),
])
def test_guard_lets_this_computers_page_through(ambrel, method, path, host, headers, status):
    r = ambrel.request(method, path, headers=headers, host=host,
                       body="device=" if method == "POST" else None)
    assert r.status == status
    for name, value in {**GUARD, **EVERY}.items():
        assert r.header(name) == value


@pytest.mark.parametrize("method,path,headers,status", [
    # What any web page can make the browser ask for: an <img>, <script>,
    # <audio> or <iframe>, or a fetch, also from another port of this computer.
    ("GET", "/", fetched_by("cross-site", "no-cors", "image"), 403),
    ("GET", "/status.json", fetched_by("cross-site", "no-cors", "script"), 403),
    ("GET", "/status.json", fetched_by("same-site", "cors", "empty"), 403),
    ("GET", "/log", fetched_by("cross-site", "no-cors", "script"), 403),
    ("GET", "/listen?room=stage", fetched_by("cross-site", "no-cors", "audio"), 403),
    ("GET", "/", fetched_by("cross-site", "navigate", "iframe"), 403),
    ("GET", "/log", fetched_by("same-site", "navigate", "document"), 403),
    # A link to the page still opens it.
    ("GET", "/", fetched_by("cross-site", "navigate", "document"), 200),
    ("GET", "/?msg=Saved.", fetched_by("same-site", "navigate", "document"), 200),
    # The page's own requests and what the user types.
    ("GET", "/status.json", fetched_by("same-origin", "cors", "empty"), 200),
    ("GET", "/log", fetched_by("none", "navigate", "document"), 200),
])
def test_other_sites_pages_may_only_link_to_the_page(ambrel, method, path, headers, status):
    r = ambrel.request(method, path, headers=headers)
    assert r.status == status
    if status == 403:
        assert r.text == REFUSED
    for name, value in EVERY.items():
        assert r.header(name) == value


def test_a_second_copy_steps_aside(ambrel):
    second = ambrel.spawn()
    _, err = second.communicate(timeout=15)
    assert second.returncode == 0
    lines = err.strip().split("\n")
    assert any(re.fullmatch(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d another comms bridge is already "
                            r"running \(.+\)", line) for line in lines), err
    assert ambrel.proc.poll() is None
    assert ambrel.status()["version"] == "1.0.1"


def test_interrupt_stops_everything(paired, orbel, lan):
    orbel.set_plan([{"danteChannel": 12, "label": "Main stage", "room": "stage"},
                    {"danteChannel": 3, "label": "Pulpit", "room": "pulpit"}])
    heartbeat_after(paired, orbel)
    paired.wait_status(all_live("Main stage", "Pulpit"), timeout=40)
    # A feed is live once its track is published; its capture starts right after.
    wait_until(lambda: len(pids_named(lan, "ffmpeg")) == 2, 10)
    assert len(pids_named(lan, "livekit-server")) == 1
    assert paired.logged(f"Ambrel 1.0.1: settings at http://{SETTINGS}")
    assert paired.logged(f"audio server on ws://{LAN}:7880")

    assert paired.interrupt() == 0
    assert not paired.logged("the audio server or a feed took too long to stop")
    wait_until(lambda: not pids_named(lan, "ffmpeg") and not pids_named(lan, "livekit-server"),
               3, message=lambda: f"left running: {lan.pids()}")
