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
"""

import contextlib
import itertools
import os
import pathlib
import shutil
import signal
import subprocess
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
TOOLS_BIN = ROOT / "tools" / "bin"


def binary(name):
    build = pathlib.Path(os.environ.get("AMBREL_BINARY_DIR") or ROOT / "build")
    path = build / name
    if not path.exists():
        pytest.skip(f"{path} is not built")
    return path


class NetNamespace:
    _counter = itertools.count()

    def __init__(self):
        self.name = f"ambrel-{os.getpid()}-{next(self._counter)}"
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
        return subprocess.run(self.command(args), **kwargs)

    def popen(self, args, **kwargs):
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
        out = subprocess.run(["ip", "netns", "pids", self.name],
                             capture_output=True, text=True).stdout
        return [int(p) for p in out.split()]

    def close(self):
        for _ in range(50):
            pids = self.pids()
            if not pids:
                break
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.1)
        subprocess.run(["ip", "netns", "del", self.name], check=False)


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


# The end-to-end rig's fixtures (rig.py): lan, orbel, ambrel and paired.
from rig import ambrel, lan, orbel, paired  # noqa: E402,F401
