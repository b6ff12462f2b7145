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
import base64
import hashlib
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import zipfile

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
        self.daemon_env = daemon_env
        self.log = open(self.log_path, "w")
        self.start()
        return self

    def start(self):
        self.h.step(f"{DAEMON} --verbose (log {self.log_path})")
        self.log.flush()
        self.skip = len(self.text())  # a restarted daemon's readiness is in the lines after this
        self.daemon = subprocess.Popen([DAEMON, "--verbose"], stdout=self.log, stderr=subprocess.STDOUT,
                                       stdin=subprocess.DEVNULL, env=self.daemon_env)
        start = time.monotonic()
        self.h.wait_for(lambda: "ready for requests" in self.text()[self.skip:] or self.daemon.poll() is not None,
                        90, "the fwupd daemon ready")
        self.h.check(self.daemon.poll() is None, f"the fwupd daemon ended at once:\n{self.text()[-3000:]}")
        self.start_seconds = time.monotonic() - start
        self.h.step(f"  ready after {self.start_seconds:.1f} s")

    def restart(self):
        """fwupdmgr quit, then the daemon again on the same state: what a tagged device
        that is already plugged in needs for its setup to be recorded."""
        p = self.mgr("quit", timeout=30)
        self.h.check(p.returncode == 0, fc.failed(p, "fwupdmgr quit"))
        rc = self.daemon.wait(timeout=30)
        self.h.check(rc == 0, f"the fwupd daemon ended with {rc} after quit:\n{self.text()[-3000:]}")
        self.start()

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


EMULATION_ZIP = "fwupd-emulation-korbex.zip"  # in the run's logs (build/e2e-logs on the host)


def emulation_phases(path):
    """{phase file: [event]} of an emulation archive: a zip of one JSON document per
    phase, each listing the recorded devices and their events."""
    with zipfile.ZipFile(path) as z:
        return {name: [e for dev in json.loads(z.read(name)).get("UsbDevices", []) for e in dev.get("Events") or []]
                for name in z.namelist()}


READ_EVENT_ID = "#" + hashlib.sha1(b"Read:Length=0x40").hexdigest()[:8]  # a 64-byte reply read


def write_event_id(report):
    """The id fwupd records for a hidraw write of this report (as the gadget received
    it, without the report id): the write's text hashed, as fwupd keeps ids in a saved
    archive, "#" and the first four bytes of its SHA-1."""
    sent = b"\0" + report
    text = f"Write:Data={base64.b64encode(sent).decode()},Length={len(sent):#x}"
    return "#" + hashlib.sha1(text.encode()).hexdigest()[:8]


@register(budget=90)  # the daemon's start and restart, an install with the restart, emulation-save (21-34 s seen)
def fwupd_daemon_emulation_save(h):
    """fwupd's emulation data of one update: the adapter tagged (fwupdmgr emulation-tag),
    the daemon restarted so that the adapter's setup is recorded, the demo cabinet
    installed through the restart, fwupdmgr emulation-save. The archive holds the setup
    and the install; the install's events hold every report the gadget received from
    QueryLoader to Finish, in order, each followed by the read of its reply. The archive goes
    to the run's logs; fwupd/tests/ keeps one that tests/fwupd replays."""
    keys = "product=0x6E41,version=2.16,flash-size=0x80000"
    with h.Workdir(), h.Gadget(keys, "--wire", f"{os.getcwd()}/fwupd.wire") as g, Daemon(h) as d:
        device = d.one_device()
        p = d.mgr("emulation-tag", device["DeviceId"], timeout=30)
        h.check(p.returncode == 0, fc.failed(p, "fwupdmgr emulation-tag"))
        # The adapter stays plugged in: the daemon records a device's setup only when
        # it finds it, so it has to start again.
        d.restart()
        tagged = d.one_device()
        h.check("emulation-tag" in tagged.get("Flags", []), f"not tagged after the restart: {tagged}")
        p = d.mgr("install", d.cab, "--allow-reinstall", "--allow-older", "--force", "-y", "--no-reboot-check",
                  "--no-unreported-check", "--no-metadata-check", "--no-remote-check", "--no-security-fix",
                  timeout=300)
        h.check(p.returncode == 0, fc.failed(p, "fwupdmgr install"))
        h.check(g.count(fc.RESTART) == 1, g.text())
        saved = os.path.join(os.getcwd(), EMULATION_ZIP)
        p = d.mgr("emulation-save", saved, timeout=60)
        h.check(p.returncode == 0 and os.path.exists(saved), fc.failed(p, "fwupdmgr emulation-save"))
        os.makedirs(f"{h.OUT}/logs", exist_ok=True)
        shutil.copy(saved, f"{h.OUT}/logs/{EMULATION_ZIP}")
        phases = emulation_phases(saved)
        h.step("  " + ", ".join(f"{name} {len(events)} events" for name, events in sorted(phases.items())))
        h.check({"setup.json", "install.json"} <= set(phases) and phases["setup.json"],
                f"no setup recorded: {sorted(phases)}")
        span, _ = fc.wire_span(h, "fwupd.wire")
        span_ids = [write_event_id(r) for r in span]
        install = phases["install.json"]
        writes, replies = install[0::2], install[1::2]
        # fwupd records each write and then the read of its reply (the read carries the data);
        # the read after Finish races the adapter's restart and may record an error instead.
        h.check(len(writes) == len(replies) and all(r["Id"] == READ_EVENT_ID for r in replies)
                and all("Data" in r for r in replies[:-1]) and not any("Data" in w for w in writes),
                "install.json: not every write followed by a read with its reply")
        ids = [w["Id"] for w in writes]
        # The span starts at the last QueryLoader before Finish, as the gadget's does.
        at = max((i for i, x in enumerate(ids) if x == span_ids[0]), default=None)
        h.check(at is not None, f"install.json ({len(ids)} writes) lacks the QueryLoader write {span_ids[0]}")
        first = next((i for i, (x, want) in enumerate(zip(ids[at:], span_ids)) if x != want), None)
        h.check(len(ids[at:at + len(span)]) == len(span) and first is None,
                f"install.json's writes differ from the gadget's from report {first} of {len(span)}")
        size = os.path.getsize(saved)
    h.figure("fwupdEmulationZipBytes", size)
    return (f"emulation-save after a tagged update: {size} bytes, phases {', '.join(sorted(phases))}; the install's "
            f"writes are the gadget's {len(span)} reports from QueryLoader to Finish, in order, each read of a reply after it")
