"""Load that anyone may put on the program: another host of the LAN opening
connections to whatever it listens on, and a web page that makes the browser
ask for the settings page many times at once. Neither may use up the
program's descriptors or threads, or start processes without limit.

Channel k of the emulated Dante input carries a sine of 100*k Hz."""

import pathlib
import re
import subprocess
import sys
import threading
import time

from rig import FIXTURES, LAN, SETTINGS, Ambrel, all_live, heartbeat_after, listen, ns_request, \
    wait_until

STAGE = {"danteChannel": 12, "label": "Main stage", "room": "stage"}

# The other host, on a link of its own to the LAN namespace.
ATTACKER = "10.79.0.2"
ATTACKER_GATEWAY = "10.79.0.1"

# Run in the attacker's namespace with the target address, a count and
# ports: opens as many connections as it can (up to the count a port) and
# holds them, prints how many it holds, and lets go when its standard input
# closes.
FLOOD = r"""
import socket, sys
host, per_port, ports = sys.argv[1], int(sys.argv[2]), [int(p) for p in sys.argv[3:]]
held = []
for port in ports:
    for _ in range(per_port):
        s = socket.socket()
        s.settimeout(0.5)
        try:
            s.connect((host, port))
        except OSError:
            s.close()
            break
        held.append(s)
print(len(held), flush=True)
sys.stdin.read()
"""
PER_PORT = 300


def listening(netns, pid):
    """The (address, port) of every TCP socket pid listens on."""
    out = netns.run(["ss", "-Htlnp"], capture_output=True, text=True, check=True).stdout
    found = []
    for line in out.splitlines():
        if f"pid={pid}," not in line:
            continue
        local = line.split()[3]
        address, port = local.rsplit(":", 1)
        found.append((address.strip("[]"), int(port)))
    return found


def reachable_from_lan(address):
    return not (address.startswith("127.") or address == "::1")


def test_a_host_of_the_lan_can_not_exhaust_the_program(paired, orbel, lan, other_netns):
    lan.link(other_netns, "eth2", f"{ATTACKER_GATEWAY}/24", "eth1", f"{ATTACKER}/24")
    other_netns.ip("route", "add", "default", "via", ATTACKER_GATEWAY)
    orbel.set_plan([STAGE])
    heartbeat_after(paired, orbel)
    paired.wait_status(all_live("Main stage"), timeout=40)

    pid = paired.proc.pid
    sockets = listening(lan, pid)
    exposed = [s for s in sockets if reachable_from_lan(s[0])]
    assert not exposed, f"the program listens where the LAN reaches it: {exposed}"

    before = paired.fds()
    # Every port the program listens on, tried on its LAN address.
    ports = sorted({port for _, port in sockets})
    flood = other_netns.popen(
        [sys.executable, "-c", FLOOD, LAN, str(PER_PORT), *map(str, ports)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        held = int(flood.stdout.readline())
        during = paired.fds()
        st = paired.status()
        assert all_live("Main stage")(st), st
        got = listen(lan, paired.data, STAGE["room"])
        [track] = got["tracks"]
        assert abs(track["frequency"] - 1200) <= 10, track
        during = max(during, paired.fds())
    finally:
        flood.stdin.close()
        flood.wait(10)
    after = paired.fds()
    print(f"listening: {sockets}; connections held by the other host: {held}; "
          f"descriptors before {before}, during {during}, after {after}")
    assert held == 0
    # A phone joining and leaving may hold a few descriptors for a moment.
    assert during <= before + 8 and after <= before + 8, (before, during, after)
    assert paired.proc.poll() is None


# ---- many page loads at once

# Stands in for ffmpeg: notes each device listing, and each one that began
# while another was still running, then hands over to the DirectShow
# stand-in. The note of a listing that overlapped stays behind.
WRAPPER = """#!/bin/sh
case " $* " in *" -list_devices "*) ;; *) exec "{real}" "$@" ;; esac
mkdir "{dir}/running" 2>/dev/null || echo >>"{dir}/overlaps"
echo >>"{dir}/runs"
"{real}" "$@"
rc=$?
rmdir "{dir}/running" 2>/dev/null
exit $rc
"""


def threads_of(pid):
    text = pathlib.Path(f"/proc/{pid}/status").read_text()
    return int(re.search(r"^Threads:\s+(\d+)", text, re.M).group(1))


def children_named(netns, pid, name):
    found = 0
    for p in netns.pids():
        try:
            status = pathlib.Path(f"/proc/{p}/status").read_text()
        except OSError:
            continue
        if re.search(rf"^Name:\s+{re.escape(name)}$", status, re.M) and \
                re.search(rf"^PPid:\s+{pid}$", status, re.M):
            found += 1
    return found


def counting_listings(lan, tmp_path):
    """An Ambrel (not started) whose ffmpeg notes its device listings in the
    folder returned with it."""
    tools = tmp_path / "tools"
    tools.mkdir()
    wrapper = tools / "ffmpeg"
    wrapper.write_text(WRAPPER.format(real=FIXTURES / "ffmpeg", dir=tools))
    wrapper.chmod(0o755)

    app = Ambrel(lan, tmp_path / "data", tmp_path / "ambrel.log")
    env = app.env()
    app.env = lambda: dict(env, PATH=f"{tools}:{env['PATH']}")
    return app, tools


def listings_run(tools):
    runs = tools / "runs"
    return len(runs.read_text().splitlines()) if runs.exists() else 0


def test_many_page_loads_at_once_share_one_device_listing(lan, tmp_path):
    app, tools = counting_listings(lan, tmp_path)
    app.start()
    try:
        pid = app.proc.pid
        base_threads = threads_of(pid)
        answers = []
        peak = {"threads": 0, "ffmpeg": 0}
        done = threading.Event()

        def watch():
            while not done.is_set():
                peak["threads"] = max(peak["threads"], threads_of(pid))
                peak["ffmpeg"] = max(peak["ffmpeg"], children_named(lan, pid, "ffmpeg"))
                time.sleep(0.01)

        def load():
            # As an <img> on any web page asks for it.
            r = ns_request(lan.name, "GET", SETTINGS, "/", {"Host": SETTINGS}, timeout=60)
            answers.append(r.status)

        watcher = threading.Thread(target=watch)
        watcher.start()
        loads = [threading.Thread(target=load) for _ in range(60)]
        for t in loads:
            t.start()
        for t in loads:
            t.join()
        done.set()
        watcher.join()

        runs = len((tools / "runs").read_text().splitlines())
        overlaps = (tools / "overlaps").exists()
        print(f"threads before {base_threads}, at most {peak['threads']}; ffmpeg at once at "
              f"most {peak['ffmpeg']}; listings {runs} for {len(answers)} pages")
        assert sorted(set(answers)) == [200], answers
        assert not overlaps, "two device listings ran at once"
        assert peak["ffmpeg"] <= 1
        # At most 16 handler threads, and the one listing's reader of
        # ffmpeg's standard error and its deadline.
        assert peak["threads"] <= base_threads + 16 + 2
        assert runs < 60
        wait_until(lambda: children_named(lan, pid, "ffmpeg") == 0, 10)
    finally:
        app.kill()


def test_other_sites_pages_start_no_device_listing(lan, tmp_path):
    app, tools = counting_listings(lan, tmp_path)
    app.start()
    try:
        # As <img src="http://127.0.0.1:4457/"> on another site's page,
        # reloaded as fast as the page can.
        embedded = {"Host": SETTINGS, "Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "no-cors",
                    "Sec-Fetch-Dest": "image"}
        answers = []
        until = time.monotonic() + 3

        def load():
            while time.monotonic() < until:
                r = ns_request(lan.name, "GET", SETTINGS, "/", embedded, timeout=30)
                answers.append(r.status)

        loads = [threading.Thread(target=load) for _ in range(12)]
        for t in loads:
            t.start()
        for t in loads:
            t.join()
        embedded_runs = listings_run(tools)
        # A link on that page still opens the settings page.
        link = dict(embedded, **{"Sec-Fetch-Mode": "navigate", "Sec-Fetch-Dest": "document"})
        opened = ns_request(lan.name, "GET", SETTINGS, "/", link, timeout=30)
        print(f"{len(answers)} embedded loads: {sorted(set(answers))}, device listings "
              f"{embedded_runs}; then a link: {opened.status}, listings {listings_run(tools)}")
        assert answers and set(answers) == {403}
        assert embedded_runs == 0
        assert opened.status == 200
        assert listings_run(tools) == 1
    finally:
        app.kill()
