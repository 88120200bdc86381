"""What still keeps phones out, as the settings page tells it: with the
firewall stand-in (--test-firewall NAME) in place of Windows', each finding's
text on the page and once in the log, the button that mends what it can
mend, and the phone check: the address of the media server on the LAN,
which answers OK there, and its QR code."""

import html
import re
import subprocess
import xml.etree.ElementTree as ET

import pytest

from conftest import binary
from rig import LAN, SETTINGS, browse, ns_request, wait_until
from test_browser import shot

PUBLIC = ("Windows treats the network “Church Guest” as Public, so phones can't connect. Make it "
          "Private: Settings › Network & internet › Wi-Fi › Church Guest › Network profile type "
          "› Private.")
BLOCKED = "Windows Firewall blocks the audio server, so phones can't connect."
NOT_ALLOWED = "Windows Firewall doesn't let phones reach the audio server yet."
BUTTON = "Allow phones to connect"
MENDED = "Done: Windows Firewall lets phones reach the audio server now."
REFUSED = "Windows didn't allow the change."
CLEARED = "Windows no longer keeps phones away from the audio server"
PHONE_CHECK = ("On a phone on the church Wi-Fi, open this address: it should say OK. If it "
               "doesn't load, the Wi-Fi keeps phones away from this computer.")
CHECK_URL = f"http://{LAN}:7880/"

# name: (the text, whether the button shows, the answer to the button, the
# text after it)
CASES = {
    "public": (PUBLIC, False, PUBLIC, PUBLIC),
    "blocked": (BLOCKED, True, MENDED, None),
    "not-allowed": (NOT_ALLOWED, True, MENDED, None),
    "refused": (NOT_ALLOWED, True, REFUSED, NOT_ALLOWED),
}


@pytest.fixture(params=sorted(CASES))
def ambrel_args(request):
    return ["--test-firewall", request.param]


def firewall_line(page):
    m = re.search(r'<p class="bad" id="firewall">(.*?)</p>', page)
    return html.unescape(m.group(1)) if m else None


def page_with_finding(app):
    """The page once it tells a finding."""
    def check():
        page = app.page()
        return page if firewall_line(page) else None
    return wait_until(check, 20, message=lambda: f"no finding on the page; log:\n{app.log()}")


def test_each_finding_its_text_and_its_fix(ambrel, ambrel_args):
    text, fixable, answer, after = CASES[ambrel_args[1]]
    page = page_with_finding(ambrel)
    assert firewall_line(page) == text
    assert ('<form method="post" action="/allow-phones"><button type="submit">'
            f"{BUTTON}</button></form>" in page) == fixable
    assert ambrel.logged(text)

    # The phone check: its address, which the media server answers, and its
    # QR code, a well-formed SVG element of the page.
    assert PHONE_CHECK in html.unescape(page)
    assert f'<a href="{CHECK_URL}">{CHECK_URL}</a>' in page
    svg = re.search(r"<svg .*?</svg>", page, re.S).group(0)
    root = ET.fromstring(svg)
    assert root.tag == "{http://www.w3.org/2000/svg}svg"
    assert [child.tag.split("}")[1] for child in root] == ["rect", "path"]
    r = ns_request(ambrel.netns.name, "GET", f"{LAN}:7880", "/")
    assert (r.status, r.text.strip()) == (200, "OK")

    assert ambrel.act("/allow-phones") == answer
    page = ambrel.page()
    assert firewall_line(page) == after
    assert (BUTTON in page) == (after is not None and fixable)
    assert ambrel.logged(CLEARED) == (after is None)
    # Each finding was told once, however often it was found.
    assert sum(text in line for line in ambrel.lines) == 1


@pytest.mark.parametrize("ambrel_args", [["--test-firewall", "blocked"]])
def test_the_button_in_a_browser(ambrel, lan):
    page_with_finding(ambrel)
    got = browse(lan, "allow", f"http://{SETTINGS}/", shot("allow-phones.png"))
    assert BLOCKED in got["before"]
    assert PHONE_CHECK in got["before"]
    assert got["qr"] == [164, 164]
    assert got["refused"] == []  # the page's policy lets all of it show
    assert got["url"] == f"http://{SETTINGS}/?msg=" + MENDED.replace(" ", "+").replace(":", "%3A")
    assert MENDED in got["text"]
    assert BLOCKED not in got["text"]


def test_the_test_option_stays_hidden(tmp_path):
    r = subprocess.run([binary("ambrel"), "--help"], capture_output=True, text=True, timeout=30)
    assert "firewall" not in r.stderr and "allow-phones" not in r.stderr
    r = subprocess.run([binary("ambrel"), "--no-tray", "--data", tmp_path, "--test-firewall", "open"],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 2
    assert 'invalid value "open" for flag -test-firewall' in r.stderr
