"""The settings page in a real browser (headless Chromium in the namespace):
pairing as a person does it, a feed that comes while the user types, a
page of another site that tries to unpair the bridge behind the user's
back, and one that embeds the settings address's answers."""

import contextlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
import threading

import pytest

from rig import (CHURCH, CODE, E2E, LAN, SETTINGS, browse, heartbeat_after, ns_socket,
                 wait_until)
from test_hostile_load import counting_listings, listings_run

ARTIFACTS = E2E / "artifacts"


def shot(name):
    ARTIFACTS.mkdir(exist_ok=True)
    return str(ARTIFACTS / name)


def test_pairing_in_a_browser(ambrel, orbel, lan):
    got = browse(lan, "pair", f"http://{SETTINGS}/", CODE, shot("paired.png"))
    assert got["url"] == f"http://{SETTINGS}/?msg=Paired."
    assert got["title"] == "Ambrel"
    assert "Paired." in got["text"]
    assert f"Paired with {CHURCH}." in got["text"]
    [pair] = orbel.requests("pair")
    assert pair.json()["code"] == CODE
    assert ambrel.status()["paired"]


STAGE = {"danteChannel": 12, "label": "Main stage", "room": "stage"}
PULPIT = {"danteChannel": 3, "label": "Pulpit", "room": "pulpit"}


def test_a_new_feed_leaves_typing_and_advanced_alone(paired, orbel, lan, tmp_path):
    orbel.set_plan([STAGE])
    heartbeat_after(paired, orbel)
    paired.wait_status(lambda st: [f["room"] for f in st["feeds"]] == ["stage"])
    typed = tmp_path / "typed"
    failed = []

    def add_a_feed():
        # Once the browser has typed: the plan gains a feed.
        try:
            wait_until(typed.exists, 60, message="the browser never typed")
            orbel.set_plan([STAGE, PULPIT])
            heartbeat_after(paired, orbel)
        except Exception as e:  # told by the assertion below
            failed.append(e)

    t = threading.Thread(target=add_a_feed)
    t.start()
    try:
        half = "https://orbel.exa"
        got = browse(lan, "typing", f"http://{SETTINGS}/", half, PULPIT["label"], str(typed),
                     shot("typing.png"))
    finally:
        t.join()
    assert not failed, failed
    assert got["typing"] == {"value": half, "open": True, "focused": "orbel",
                             "sameDocument": True}
    assert "Main stage: " in got["text"] and "Pulpit: " in got["text"]
    assert "No feeds right now" not in got["text"]


# A page of another site that posts a form to the settings address.
UNPAIRING = (f'<!doctype html><title>Free hymns</title>'
             f'<form method="post" action="http://{SETTINGS}/unpair"></form>'
             f'<script>document.forms[0].submit()</script>')
# A page of another site that embeds what the settings address answers,
# then, once all that has loaded, follows a link to the settings page.
EMBEDDING = (f'<!doctype html><title>Free hymns</title>'
             f'<img src="http://{SETTINGS}/"><img src="http://{SETTINGS}/?again">'
             f'<script src="http://{SETTINGS}/status.json"></script>'
             f'<iframe src="http://{SETTINGS}/"></iframe>'
             f'<audio src="http://{SETTINGS}/listen?room=stage" autoplay></audio>'
             f'<a href="http://{SETTINGS}/">Settings</a>'
             f'<script>addEventListener("load", () => setTimeout(() => '
             f'document.querySelector("a").click(), 300))</script>')


class _Foreign(BaseHTTPRequestHandler):
    """Serves the server's page."""

    def log_message(self, *args):
        pass

    def do_GET(self):
        body = self.server.page.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


@pytest.fixture
def foreign_site(lan):
    with _site(lan, UNPAIRING) as url:
        yield url


@contextlib.contextmanager
def _site(lan, page):
    """Serves page on the LAN address and yields its address."""
    sock = ns_socket(lan.name)
    sock.bind((LAN, 0))
    sock.listen(8)
    srv = ThreadingHTTPServer((LAN, 0), _Foreign, bind_and_activate=False)
    srv.socket.close()
    srv.socket = sock
    srv.page = page
    t = threading.Thread(target=srv.serve_forever, daemon=True)
    t.start()
    try:
        yield f"http://{LAN}:{sock.getsockname()[1]}/"
    finally:
        srv.shutdown()
        srv.server_close()


def test_a_foreign_page_cannot_unpair(paired, orbel, lan, foreign_site):
    got = browse(lan, "visit", foreign_site, shot("foreign.png"))
    assert got["url"] == f"http://{SETTINGS}/unpair"
    assert got["status"] == 403
    assert got["text"].strip() == "Only this computer can change the comms bridge."
    st = paired.status()
    assert st["paired"] and st["church"] == CHURCH


def test_a_foreign_page_can_embed_nothing_but_can_link_to_the_page(lan, tmp_path):
    app, tools = counting_listings(lan, tmp_path)
    app.start()
    try:
        with _site(lan, EMBEDDING) as site:
            got = browse(lan, "visit", site, shot("embedding.png"))
        print(f"after the visit: {got['url']} {got['status']}; device listings "
              f"{listings_run(tools)}")
        assert got["url"] == f"http://{SETTINGS}/"
        assert got["status"] == 200
        assert got["title"] == "Ambrel"
        # The link's page view alone listed the inputs: the embeds got nothing.
        assert listings_run(tools) == 1
    finally:
        app.kill()
