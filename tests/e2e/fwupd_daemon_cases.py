"""VM cases of the fwupd plugin through the daemon: Debian's own fwupd daemon on a
system bus of the case's own, asked by fwupdmgr, as a desktop's fwupd updates an
adapter (GNOME Firmware and fwupdmgr both go through the daemon).

Each case is a function of one argument, h: the module of tests/e2e/cases.py (its
helpers, as in fwupd_cases.py, whose module, cabinet and preload shim these reuse).
cases.py registers CASES with their budgets.

The guest has no system bus: each case starts dbus-daemon with a bus configuration
written here (the system bus's default policy and the policy fwupd's package installs
for its name), then the daemon with the korbex module, its state, cache and
configuration in a scratch folder. The configuration turns OnlyTrusted off: the demo
cabinet carries no signature the daemon trusts, and fwupdmgr hands the daemon the
cabinet as a local file.
"""
import json
import os
import signal
import subprocess
import tempfile
import time

import fwupd_cases as fc

CASES = []


def register(budget):
    """budget: seconds, as cases.py's @case takes it."""
    def add(fn):
        fn.budget = budget
        CASES.append(fn)
        return fn
    return add

DAEMON = "/usr/libexec/fwupd/fwupd"
FWUPD_BUS_POLICY = "/usr/share/dbus-1/system.d/org.freedesktop.fwupd.conf"

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Properties"/>
  </policy>
  <include>{policy}</include>
</busconfig>
"""

DAEMON_CONFIG = """[fwupd]
OnlyTrusted=false
"""


class Daemon:
    """dbus-daemon and the fwupd daemon for one case; leaving the block stops both and
    checks that the daemon ended well."""

    def __init__(self, h):
        self.h = h
        self.plugins, self.quirks, self.cab = fc.built(h)
        self.root = tempfile.mkdtemp(prefix="fwupd-daemon-")
        self.log_path = os.path.join(self.root, "fwupd.log")
        self.bus = self.daemon = None

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def __enter__(self):
        for d in ("conf", "state/lib", "state/cache"):
            os.makedirs(self.path(d))
        with open(self.path("bus.conf"), "w") as f:
            f.write(BUS_CONFIG.format(socket=self.path("bus"), policy=FWUPD_BUS_POLICY))
        with open(self.path("conf", "fwupd.conf"), "w") as f:
            f.write(DAEMON_CONFIG)
        self.h.step(f"dbus-daemon --config-file {self.path('bus.conf')}")
        self.bus = subprocess.Popen(["dbus-daemon", "--nofork", "--print-address", "--config-file",
                                     self.path("bus.conf")], stdout=subprocess.PIPE, text=True)
        address = self.bus.stdout.readline().strip()
        self.h.check(address.startswith("unix:"), f"dbus-daemon printed no address (exit {self.bus.poll()})")
        state = self.path("state")
        self.env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address, LANG="C.UTF-8")
        daemon_env = dict(self.env, FWUPD_LIBDIR_PKG=self.plugins, FWUPD_DATADIR_QUIRKS=self.quirks,
                          FWUPD_LOCALSTATEDIR=state, CACHE_DIRECTORY=os.path.join(state, "cache"),
                          STATE_DIRECTORY=os.path.join(state, "lib"), CONFIGURATION_DIRECTORY=self.path("conf"),
                          LD_PRELOAD=fc.preload(self.h))
        self.h.step(f"{DAEMON} --verbose (log {self.log_path})")
        self.log = open(self.log_path, "w")
        self.daemon = subprocess.Popen([DAEMON, "--verbose"], stdout=self.log, stderr=subprocess.STDOUT,
                                       stdin=subprocess.DEVNULL, env=daemon_env)
        start = time.monotonic()
        self.h.wait_for(lambda: "ready for requests" in self.text() or self.daemon.poll() is not None, 90,
                        "the fwupd daemon ready")
        self.h.check(self.daemon.poll() is None, f"the fwupd daemon ended at once:\n{self.text()[-3000:]}")
        self.start_seconds = time.monotonic() - start
        self.h.step(f"  ready after {self.start_seconds:.1f} s")
        return self

    def __exit__(self, kind, value, tb):
        rc = None
        if self.daemon:
            if self.daemon.poll() is None:
                self.daemon.send_signal(signal.SIGTERM)
            try:
                rc = self.daemon.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.daemon.kill()
                rc = self.daemon.wait()
            self.log.close()
        if self.bus:
            self.bus.terminate()
            self.bus.wait(timeout=10)
        if kind is not None:
            self.h.note("the fwupd daemon's last lines:")
            for line in self.text().splitlines()[-20:]:
                self.h.note(f"  | {line}")
        else:
            self.h.check(rc == 0, f"the fwupd daemon ended with {rc}:\n{self.text()[-3000:]}")
        return False

    def text(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def mgr(self, *args, timeout=120):
        cmd = ["fwupdmgr", *args]
        self.h.step(" ".join(cmd))
        start = time.monotonic()
        p = subprocess.run(cmd, capture_output=True, text=True, env=self.env, stdin=subprocess.DEVNULL,
                           timeout=timeout)
        p.seconds = time.monotonic() - start
        self.h.step(f"  exit {p.returncode} after {p.seconds:.1f} s")
        return p

    def json(self, *args):
        p = self.mgr(*args, "--json", timeout=60)
        self.h.check(p.returncode in (0, 2) and p.stdout.strip().startswith("{"), fc.failed(p, " ".join(args)))
        return json.loads(p.stdout)

    def korbex_devices(self):
        return [d for d in self.json("get-devices").get("Devices", [])
                if "com.korbex.loader" in d.get("Protocols", [])]

    def one_device(self):
        found = self.korbex_devices()
        self.h.check(len(found) == 1, f"expected one korbex device, fwupdmgr lists {found}")
        return found[0]


@register(budget=150)  # the bus and the daemon's start, two get-devices, an install with the restart, get-history
def fwupd_daemon_install_cab(h):
    """fwupdmgr against the daemon: get-devices lists a running 0x6E41 adapter with its
    version; install of the demo cabinet updates it through the restart (the daemon
    finds it again on its own), the flash equals the file; get-history records the
    update as a success of the cabinet's release."""
    data = fc.cab_dat(h, fc.built(h)[2])
    keys = "product=0x6E41,version=2.16,flash-size=0x80000"
    with h.Workdir(), h.Gadget(f"{keys},flash-out={os.getcwd()}/flash.bin", "--wire", f"{os.getcwd()}/fwupd.wire") as g, \
            Daemon(h) as d:
        before = d.one_device()
        h.check(before.get("Version") == "2.16" and before.get("VersionFormat") == "pair"
                and before.get("Plugin") == "korbex", f"{before}")
        p = d.mgr("install", d.cab, "--allow-reinstall", "--allow-older", "--force", "-y", "--no-reboot-check",
                  "--no-unreported-check", "--no-metadata-check", "--no-remote-check", "--no-security-fix",
                  timeout=300)
        h.check(p.returncode == 0, fc.failed(p, "fwupdmgr install"))
        h.check(g.count(fc.RESTART) == 1, g.text())
        h.ct.check_flash(h.read("flash.bin"), fc.dat_regions(data, section3=False))
        after = d.one_device()
        h.check(after.get("Version") == "2.16" and "is-bootloader" not in after.get("Flags", []), f"{after}")
        history = [(e.get("UpdateState"), e.get("UpdateError", ""), (e.get("Releases") or [{}])[0].get("Version"),
                    e.get("Plugin")) for e in d.json("get-history").get("Devices", [])]
        h.check(history == [(fc.UPDATE_SUCCESS, "", "2.16", "korbex")], f"get-history: {history}")
        _, update_ms = fc.wire_span(h, "fwupd.wire")
    h.figure("daemonStartSeconds", d.start_seconds)
    h.figure("fwupdmgrInstallSeconds", p.seconds)
    h.figure("fwupdUpdateMs", update_ms)
    return (f"the daemon ready in {d.start_seconds:.1f} s on the case's bus; fwupdmgr listed 2.16, installed the "
            f"cabinet through the restart in {p.seconds:.1f} s, the flash equals the file; get-history: success, 2.16")
