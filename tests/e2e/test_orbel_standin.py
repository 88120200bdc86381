"""The Orbel stand-in itself, on loopback: what the rig relies on."""

import json
import sys
import threading
import time
import urllib.error
import urllib.request

import pytest
from livekit import api

from conftest import ROOT

sys.path.insert(0, str(ROOT / "tests" / "fixtures"))
from orbel_standin import OrbelStandin, decode_token  # noqa: E402

KEY, SECRET = "R42abcdefghijkl", "s" * 43
PAIR = {"apiKey": KEY, "apiSecret": SECRET, "channels": [{"n": 1, "name": ""}],
        "code": "ABCD-EFGH", "deviceName": "FOH-PC", "url": "ws://10.0.0.5:7880"}


@pytest.fixture
def standin():
    with OrbelStandin(code="ABCD-EFGH", church="Grace Chapel") as s:
        yield s


def call(standin, path, body=None, token=None, timeout=10):
    req = urllib.request.Request(standin.url + path, method="POST" if body is not None else "GET",
                                 data=None if body is None else json.dumps(body).encode())
    req.add_header("Content-Type", "application/json")
    if token:
        req.add_header("Authorization", "Bearer " + token)
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(req, timeout=timeout) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def pair(standin):
    status, body = call(standin, "/account/api/comms/bridge/pair", PAIR)
    assert status == 200
    return json.loads(body)


def test_pairing_then_a_heartbeat_with_signed_room_tokens(standin):
    paired = pair(standin)
    assert paired["church"] == "Grace Chapel" and paired["token"] and paired["bridgeId"]

    standin.set_plan([{"danteChannel": 12, "label": "Main stage", "room": "stage"}])
    status, body = call(standin, "/account/api/comms/bridge/heartbeat",
                        {"url": "ws://10.0.0.5:7880", "deviceName": "FOH-PC", "channels": []},
                        token=paired["token"])
    assert status == 200
    [feed] = json.loads(body)["feeds"]
    assert (feed["danteChannel"], feed["label"], feed["room"]) == (12, "Main stage", "stage")

    claims = api.TokenVerifier(KEY, SECRET).verify(feed["token"])
    assert claims.video.room == "stage" and claims.video.room_join
    assert claims.video.can_publish and not claims.video.can_subscribe
    raw = decode_token(feed["token"])
    assert raw["iss"] == KEY and raw["exp"] > time.time() + 3600

    [p, h] = standin.requests()
    assert [k for k, _ in p.json(object_pairs_hook=list)] == list(PAIR)
    assert p.json() == PAIR
    assert h.header("Authorization") == "Bearer " + paired["token"]


@pytest.mark.parametrize("mode,error,status,answer", [
    ("401", None, 401, {"error": "unauthorized"}),
    ("403", "Suspended.", 403, {"error": "Suspended."}),
    ("502", None, 502, None),
])
def test_modes_answer_heartbeats(standin, mode, error, status, answer):
    token = pair(standin)["token"]
    standin.set_mode(mode, error=error)
    got, body = call(standin, "/account/api/comms/bridge/heartbeat", {}, token=token)
    assert got == status
    if answer is None:
        assert body.startswith(b"<html>")
    else:
        assert json.loads(body) == answer


def test_unknown_token_is_refused(standin):
    got, _ = call(standin, "/account/api/comms/bridge/heartbeat", {}, token="orb_nope")
    assert got == 401


def test_wrong_code_is_refused_with_a_message(standin):
    got, body = call(standin, "/account/api/comms/bridge/pair", dict(PAIR, code="ZZZZ"))
    assert got == 403 and json.loads(body)["error"]


def test_hang_holds_the_answer_until_the_mode_changes(standin):
    token = pair(standin)["token"]
    standin.set_mode("hang")
    got = {}
    t = threading.Thread(target=lambda: got.update(r=call(
        standin, "/account/api/comms/bridge/heartbeat", {}, token=token, timeout=30)))
    t.start()
    standin.wait_for("heartbeat")
    time.sleep(0.5)
    assert "r" not in got
    standin.set_mode("normal")
    t.join(10)
    assert got["r"][0] == 200


def test_control_api(standin):
    call(standin, "/_control/plan", {"feeds": [{"danteChannel": 3, "label": "Pulpit",
                                                "room": "pulpit"}]})
    call(standin, "/_control/mode", {"mode": "502"})
    pair_status, _ = call(standin, "/account/api/comms/bridge/pair", PAIR)
    assert pair_status == 502
    status, body = call(standin, "/_control/requests")
    [r] = json.loads(body)["requests"]
    assert r["method"] == "POST" and json.loads(r["body"]) == PAIR
    status, body = call(standin, "/_control/state")
    assert json.loads(body)["feeds"][0]["room"] == "pulpit"
    assert call(standin, "/_control/mode", {"mode": "bogus"})[0] == 400
