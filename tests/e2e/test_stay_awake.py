"""The computer stays awake while the plan holds a feed: the "sleep"
inhibitor that Ambrel asks of logind follows Orbel's plan, seen through a
logind stand-in on a private system bus of the test's own, and the program
carries on without one when the system offers none."""

import os
import re
import shutil
import subprocess
import threading

import pytest

from conftest import binary
from rig import all_live, heartbeat_after, stop_process, wait_until

STAGE = {"danteChannel": 12, "label": "Main stage", "room": "stage"}
PULPIT = {"danteChannel": 3, "label": "Pulpit", "room": "pulpit"}
TAKEN = "stay-awake request taken: the computer won't sleep while feeds are live"
DROPPED = "stay-awake request dropped: no feed is live, the computer may sleep"
NOT_TAKEN = "stay-awake request not taken: "


class Bus:
    """A private message bus standing in for the system bus, with the
    logind stand-in on it when asked for; both run in the namespace."""

    def __init__(self, netns, folder, with_logind):
        daemon = shutil.which("dbus-daemon")
        if not daemon:
            pytest.fail("needs dbus-daemon (scripts/setup)")
        standin = binary("standin/logind_standin")
        self.path = folder / "system_bus_socket"
        self.address = f"unix:path={self.path}"
        self.lines = []
        self.procs = [netns.popen([daemon, "--session", "--nofork", "--nopidfile",
                                   f"--address={self.address}"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
        wait_until(self.path.exists, 10, message="no bus socket")
        if with_logind:
            env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address)
            logind = netns.popen([standin], env=env, stdout=subprocess.PIPE, text=True)
            self.procs.append(logind)
            threading.Thread(target=self._read, args=(logind,), daemon=True).start()
            wait_until(lambda: "ready" in self.lines, 10, message="the logind stand-in is not up")

    def _read(self, proc):
        for line in proc.stdout:
            self.lines.append(line.rstrip("\n"))

    def count(self, prefix):
        return sum(line.startswith(prefix) for line in self.lines)

    def stop(self):
        for proc in reversed(self.procs):
            stop_process(proc, 10)


@pytest.fixture
def system_bus(request, lan, tmp_path, monkeypatch):
    """Points Ambrel's system bus at a private one (param: with the logind
    stand-in or without), or with None at no bus at all."""
    if request.param is None:
        monkeypatch.setenv("DBUS_SYSTEM_BUS_ADDRESS", f"unix:path={tmp_path}/no-bus-here")
        yield None
        return
    bus = Bus(lan, tmp_path, request.param == "logind")
    monkeypatch.setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address)
    try:
        yield bus
    finally:
        bus.stop()


def count(app, text):
    return sum(bool(re.fullmatch(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d " + re.escape(text), line))
               for line in app.lines)


def plan(app, orbel, feeds):
    orbel.set_plan(feeds)
    heartbeat_after(app, orbel)


@pytest.mark.parametrize("system_bus", ["logind"], indirect=True)
def test_the_sleep_inhibitor_follows_the_plan_and_ends_at_exit(system_bus, paired, orbel):
    logind = system_bus
    inhibit = "inhibit sleep Ambrel block Feeds are live"

    def held(times):
        """The program has logged taking the request times and the stand-in
        has handed out as many locks."""
        wait_until(lambda: count(paired, TAKEN) == times and logind.count(inhibit) == times, 10,
                   message=lambda: f"{logind.lines}\n{paired.log()}")

    def released(times):
        wait_until(lambda: count(paired, DROPPED) == times and
                   logind.count("released Ambrel") == times, 10,
                   message=lambda: f"{logind.lines}\n{paired.log()}")

    assert count(paired, TAKEN) == 0  # paired with an empty plan
    plan(paired, orbel, [STAGE])
    held(1)
    plan(paired, orbel, [STAGE, PULPIT])
    plan(paired, orbel, [PULPIT])
    plan(paired, orbel, [])
    released(1)
    assert count(paired, TAKEN) == 1 and logind.count("inhibit") == 1

    plan(paired, orbel, [STAGE])
    held(2)
    assert paired.interrupt() == 0
    released(2)


@pytest.mark.parametrize("system_bus,why", [
    ("bare", "the system bus offers no logind (org.freedesktop.login1)"),
    (None, "no system bus to ask logind: "),
], indirect=["system_bus"], ids=["bus-without-logind", "no-bus"])
def test_without_logind_nothing_is_held_and_the_feeds_run(system_bus, why, paired, orbel):
    plan(paired, orbel, [STAGE])
    wait_until(lambda: any(NOT_TAKEN + why in line for line in paired.lines), 10,
               message=paired.log)
    plan(paired, orbel, [STAGE, PULPIT])
    plan(paired, orbel, [])
    plan(paired, orbel, [STAGE])
    wait_until(lambda: sum(NOT_TAKEN in line for line in paired.lines) == 2, 10,
               message=paired.log)
    assert count(paired, TAKEN) == 0 and count(paired, DROPPED) == 0
    paired.wait_status(all_live(STAGE["label"]))
