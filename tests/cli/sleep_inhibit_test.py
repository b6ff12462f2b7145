#!/usr/bin/env python3
"""korbex-update holds off sleep and shutdown while it writes (Linux: a logind
inhibitor lock). Each case runs flash --simulate against a stand-in logind on a
private bus of its own (DBUS_SYSTEM_BUS_ADDRESS), which hands out one end of a pipe
per Inhibit and records the call and when the other end was closed.

  sleep_inhibit_test.py --tool PATH [CASE...]   runs the cases (all when none named)
  sleep_inhibit_test.py --logind LOG TRACE      the stand-in (run by the test itself)
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

WHAT, WHO, MODE = "sleep:shutdown:idle", "korbex-update", "block"
WHY = "Updating the adapter's firmware. Do not shut down or unplug it."
# Written-report prefixes in a trace: Erase, and every command that changes the flash.
ERASE = "W 00 05 04"
WRITING = ("W 00 05 04", "W 00 05 03", "W 00 05 0b")
CASE_SECONDS = 60

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={path}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def trace_count(path, prefixes):
    try:
        with open(path, encoding="ascii", errors="replace") as f:
            return sum(1 for line in f if line.startswith(prefixes))
    except FileNotFoundError:
        return 0


# --- the stand-in logind ---------------------------------------------------------------

def run_logind(log_path, trace_path):
    import dbus
    import dbus.mainloop.glib
    import dbus.service
    from gi.repository import GLib

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
    log = open(log_path, "a", buffering=1)

    def record(entry):
        entry["at"] = time.monotonic()
        log.write(json.dumps(entry) + "\n")

    class Manager(dbus.service.Object):
        calls = 0

        @dbus.service.method("org.freedesktop.login1.Manager", in_signature="ssss", out_signature="h")
        def Inhibit(self, what, who, why, mode):
            Manager.calls += 1
            n = Manager.calls
            # How far the run had written when it asked: it must ask before its first erase.
            record({"inhibit": n, "what": str(what), "who": str(who), "why": str(why), "mode": str(mode),
                    "erases": trace_count(trace_path, ERASE)})
            keep, give = os.pipe()

            def closed(fd, condition):
                record({"closed": n, "writes": trace_count(trace_path, WRITING)})
                os.close(fd)
                return False

            GLib.io_add_watch(keep, GLib.PRIORITY_DEFAULT, GLib.IO_HUP | GLib.IO_ERR, closed)
            handed = dbus.types.UnixFd(give)  # a copy: ours goes, theirs is the only writer
            os.close(give)
            return handed

    name = dbus.service.BusName("org.freedesktop.login1", bus)
    Manager(name, "/org/freedesktop/login1")
    print("ready", flush=True)
    GLib.MainLoop().run()


# --- the test side ------------------------------------------------------------------

class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def dbus_python():
    """A python that has python3-dbus and GLib (Debian's, when this one is another)."""
    probe = [sys.executable, "-c", "import dbus.mainloop.glib, gi.repository.GLib"]
    if subprocess.run(probe, capture_output=True).returncode == 0:
        return sys.executable
    return "/usr/bin/python3"


class Surroundings:
    """A work folder, a private bus and (with logind) the stand-in on it."""

    def __init__(self, logind=True):
        self.dir = tempfile.mkdtemp(prefix="korbex-sleep-")
        self.log = os.path.join(self.dir, "logind.jsonl")
        self.trace = os.path.join(self.dir, "trace.txt")
        self.procs = []
        config = os.path.join(self.dir, "bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG.format(path=os.path.join(self.dir, "bus")))
        # Its complaints (an fd limit it may not raise) go to a file of the work folder.
        daemon = self.spawn(["dbus-daemon", "--config-file", config, "--print-address", "--nofork"],
                            stderr=open(os.path.join(self.dir, "dbus-daemon.log"), "w"))
        self.address = self.first_line(daemon, "dbus-daemon")
        if logind:
            env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address)
            standin = self.spawn([dbus_python(), os.path.abspath(__file__), "--logind", self.log, self.trace], env=env)
            check(self.first_line(standin, "the stand-in logind") == "ready", "the stand-in logind did not start")

    def spawn(self, argv, env=None, stderr=None):
        p = subprocess.Popen(argv, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env, stderr=stderr)
        self.procs.append(p)
        return p

    def first_line(self, p, what):
        # Bounded: a daemon that never says a word fails the case instead of hanging it.
        import select
        ready, _, _ = select.select([p.stdout], [], [], 10)
        check(ready, f"{what} said nothing in 10 s")
        line = p.stdout.readline().decode().strip()
        check(line, f"{what} ended at once (exit {p.poll()})")
        return line

    def events(self):
        try:
            with open(self.log) as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def close(self):
        for p in reversed(self.procs):
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def korbex(tool, s, args, bus=None, stop_after_writes=None, trace=True):
    """Runs the tool in the work folder; with stop_after_writes, SIGINT once the trace
    shows that many writing commands. Returns (exit code, stdout + stderr)."""
    env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8", DBUS_SYSTEM_BUS_ADDRESS=bus or s.address)
    env.pop("LANGUAGE", None)
    p = subprocess.Popen([tool] + (["--trace", s.trace] if trace else []) + args, cwd=s.dir, env=env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if stop_after_writes:
        deadline = time.monotonic() + 30
        while trace_count(s.trace, WRITING) < stop_after_writes:
            check(time.monotonic() < deadline and p.poll() is None, "the run never got into its write pass")
            time.sleep(0.02)
        p.send_signal(signal.SIGINT)
    try:
        out, _ = p.communicate(timeout=CASE_SECONDS)
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
        raise Failure(f"still running after {CASE_SECONDS} s")
    return p.returncode, out.decode("utf-8", "replace")


def await_closed(s, count, timeout=5):
    """The stand-in sees EOF a moment after the tool closed its end."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if sum(1 for e in s.events() if "closed" in e) >= count:
            break
        time.sleep(0.02)
    return s.events()


SIM = "--simulate=flash-out=o{}.bin"
# Replies a little late, so the stand-in sees a lock let go too early before the run ends.
LATE = "--simulate=latency-ms=2"
SLOW = "--simulate=latency-ms=3,flash-size=0x30000"

# name: (arguments after the firmware is made, expected exit, what -v must say,
#        Inhibit calls expected, SIGINT after this many writes, with a stand-in logind)
CASES = {
    "success": ([LATE, "-v", "-y", "flash", "fw.dat"], 0, "sleep and shutdown held off", 1, None, True),
    # A block that never verifies: the run fails after writing.
    "failure": ([LATE + ",fault=corrupt:WriteRecord@3", "-y", "flash", "fw.dat"], 1, None, 1, None, True),
    "stopped": ([SLOW, "-y", "flash", "fw.dat"], 1, "stopped on request", 1, 20, True),
    "all three adapters": ([SIM.format(1), SIM.format(2), SIM.format(3), "-y", "flash", "--all", "fw.dat"], 0, None,
                           1, None, True),
    # Nothing is written when the question cannot be answered: nothing is held off either.
    "not confirmed": ([SIM.format(1), "flash", "fw.dat"], 5, None, 0, None, True),
    "bus without logind": ([SIM.format(1), "-v", "-y", "flash", "fw.dat"], 0,
                           "sleep and shutdown could not be held off", 0, None, False),
    "no bus": ([SIM.format(1), "-v", "-y", "flash", "fw.dat"], 0, "sleep and shutdown could not be held off", 0,
               None, None),
}


def run_case(tool, name):
    args, code, says, inhibits, stop_after, logind = CASES[name]
    s = Surroundings(logind=bool(logind))
    try:
        r, out = korbex(tool, s, ["make-demo-firmware", "fw.dat", "--sizes", "20000,8192,4096"], trace=False)
        check(r == 0, f"make-demo-firmware: exit {r}: {out}")
        bus = "unix:path=" + os.path.join(s.dir, "no-bus-here") if logind is None else None
        traced = "--all" not in args  # --all takes no trace
        r, out = korbex(tool, s, args, bus=bus, stop_after_writes=stop_after, trace=traced)
        check(r == code, f"exit {r}, not {code}:\n{out}")
        if says:
            check(says in out, f"{says!r} not in the output:\n{out}")
        check(not traced or trace_count(s.trace, WRITING) > 0 or inhibits == 0, "the run wrote nothing")
        events = await_closed(s, inhibits)
        calls = [e for e in events if "inhibit" in e]
        check(len(calls) == inhibits, f"{len(calls)} Inhibit calls, not {inhibits}: {calls}")
        for c in calls:
            check((c["what"], c["who"], c["why"], c["mode"]) == (WHAT, WHO, WHY, MODE), f"Inhibit with {c}")
            closed = [e for e in events if e.get("closed") == c["inhibit"]]
            check(closed, "the inhibitor's descriptor was never closed")
            if traced:
                check(c["erases"] == 0, f"Inhibit came after {c['erases']} erases")
                # Held to the end: nothing was written after the lock was let go.
                final = trace_count(s.trace, WRITING)
                check(closed[0]["writes"] == final, f"released after {closed[0]['writes']} of {final} writes")
    finally:
        s.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool")
    ap.add_argument("--logind", nargs=2, metavar=("LOG", "TRACE"))
    ap.add_argument("cases", nargs="*")
    a = ap.parse_args()
    if a.logind:
        run_logind(*a.logind)
        return 0
    check(shutil.which("dbus-daemon"), "dbus-daemon not found: scripts/setup native installs it")
    failed = 0
    for name in a.cases or CASES:
        start = time.monotonic()
        try:
            run_case(os.path.abspath(a.tool), name)
            print(f"ok   {name} ({time.monotonic() - start:.1f} s)")
        except Failure as e:
            failed += 1
            print(f"FAIL {name}: {e}")
    print(f"{len(a.cases or CASES) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
