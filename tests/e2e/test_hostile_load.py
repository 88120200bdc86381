"""Load that anyone may put on the program: another host of the LAN opening
connections to whatever it listens on may not use up the program's
descriptors.

Channel k of the emulated Dante input carries a sine of 100*k Hz."""

import subprocess
import sys

from rig import LAN, all_live, heartbeat_after, listen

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
