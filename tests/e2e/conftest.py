"""Helpers shared by the end-to-end tests.

- `binary(name)`: the path of an executable built from this tree
  (AMBREL_BINARY_DIR, else build/ at the top of the tree).
- `TOOLS_BIN`: where scripts/setup puts the outside executables.
- the `netns` fixture: a private network namespace that the test owns, with
  only its loopback interface up. Nothing run inside it can reach any other
  network, so tests may use any address there. Needs root and `ip`; the
  namespace and everything still running in it go away after the test.
- the `other_netns` fixture: a second one, for a host on the far side of a
  link (`NetNamespace.link`) from the first.
- `namespace_name(what)`, `remove_namespace(name)`: names of this test run's
  own (`ambrel-<pid>-<what>`) and their removal. Whatever a run leaves, the
  next run removes it at its start, and every run removes its own at its end.
"""

import atexit
import contextlib
import itertools
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
TOOLS_BIN = ROOT / "tools" / "bin"
sys.path.insert(0, str(ROOT / "tests" / "fixtures"))
from lifeline import lifeline  # noqa: E402


def binary(name):
    build = pathlib.Path(os.environ.get("AMBREL_BINARY_DIR") or ROOT / "build")
    path = build / name
    if not path.exists():
        pytest.skip(f"{path} is not built")
    return path


def namespace_name(what):
    """A namespace name of this test run's own."""
    return f"ambrel-{os.getpid()}-{what}"


def _namespaces():
    out = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def _ns_pids(name):
    out = subprocess.run(["ip", "netns", "pids", name], capture_output=True, text=True).stdout
    return [int(p) for p in out.split()]


def remove_namespace(name):
    """Kills everything still running in the namespace name, then removes
    it, with the links it holds. Harmless when it is already gone."""
    for _ in range(50):
        pids = _ns_pids(name)
        if not pids:
            break
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.1)
    subprocess.run(["ip", "netns", "del", name], capture_output=True, check=False)


def _running(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


def _sweep():
    """Removes the namespaces of this test run and those of runs that no
    longer run (killed before they could clean up)."""
    if os.geteuid() != 0 or shutil.which("ip") is None:
        return
    for name in _namespaces():
        m = re.fullmatch(r"ambrel-(\d+)-.+", name)
        if m and (int(m[1]) == os.getpid() or not _running(int(m[1]))):
            remove_namespace(name)


@pytest.fixture(scope="session", autouse=True)
def _no_namespace_left():
    _sweep()
    yield
    _sweep()


atexit.register(_sweep)


class NetNamespace:
    _counter = itertools.count()

    def __init__(self):
        self.name = namespace_name(next(self._counter))
        self._peers = itertools.count()
        subprocess.run(["ip", "netns", "add", self.name], check=True)
        self.ip("link", "set", "lo", "up")

    def ip(self, *args):
        """Runs `ip` inside the namespace; fails the test when it fails."""
        subprocess.run(["ip", "-n", self.name, *args], check=True)

    def command(self, args):
        """args wrapped so that they run inside the namespace."""
        return ["ip", "netns", "exec", self.name, *map(str, args)]

    def run(self, args, **kwargs):
        """Runs args inside the namespace; the child dies with the tests."""
        kwargs.setdefault("preexec_fn", lifeline())
        return subprocess.run(self.command(args), **kwargs)

    def popen(self, args, **kwargs):
        """Starts args inside the namespace; the child dies with the tests,
        so start it from the test's own thread."""
        kwargs.setdefault("preexec_fn", lifeline())
        return subprocess.Popen(self.command(args), **kwargs)

    def add_veth(self, name, cidr=None):
        """A veth interface called name, with its peer in the same
        namespace, both up, and cidr (such as "10.77.0.2/24") on name."""
        peer = f"vpeer{next(self._peers)}"
        self.ip("link", "add", name, "type", "veth", "peer", "name", peer)
        if cidr:
            self.ip("addr", "add", cidr, "dev", name)
        self.ip("link", "set", peer, "up")
        self.ip("link", "set", name, "up")

    def link(self, other, name, cidr, peer_name, peer_cidr):
        """A veth pair: name (with cidr) here and peer_name (with peer_cidr)
        in the namespace other, both up."""
        self.ip("link", "add", name, "type", "veth", "peer", "name", peer_name,
                "netns", other.name)
        self.ip("addr", "add", cidr, "dev", name)
        other.ip("addr", "add", peer_cidr, "dev", peer_name)
        self.ip("link", "set", name, "up")
        other.ip("link", "set", peer_name, "up")

    def pids(self):
        return _ns_pids(self.name)

    def close(self):
        remove_namespace(self.name)


@contextlib.contextmanager
def namespace():
    if os.geteuid() != 0 or shutil.which("ip") is None:
        pytest.skip("network namespaces need root and iproute2")
    ns = NetNamespace()
    try:
        yield ns
    finally:
        ns.close()


@pytest.fixture
def netns():
    with namespace() as ns:
        yield ns


@pytest.fixture
def other_netns():
    with namespace() as ns:
        yield ns


# The end-to-end rig's fixtures (rig.py): lan, orbel, ambrel (with
# ambrel_args) and paired.
from rig import ambrel, ambrel_args, lan, orbel, paired  # noqa: E402,F401
