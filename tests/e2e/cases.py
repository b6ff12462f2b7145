#!/usr/bin/env python3
"""The end-to-end cases, run inside the VM by tests/e2e/guest: korbex-update against
korbex-adapter-gadget on a dummy_hcd USB bus, through usbhid, hidraw, udev and hidapi;
then korbex-update.exe and KorbexUpdate.exe under Wine, through Wine's HID stack.

  cases.py --build DIR --windows-build DIR --repo DIR --out DIR [--only CASE[,CASE...]]

Each case prints one verdict line, "e2e: PASS name (seconds): what was seen" or
"e2e: FAIL name (seconds): why", followed by the gadget's log when it failed.
Firmware files, flash comparisons and trace decoding come from tests/cli/cli_test.py.
"""
import argparse
import json
import math
import os
import random
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

ct = None  # tests/cli/cli_test.py, imported in main()
check = None
GADGET = BENCH = STRESS = REPO = WBUILD = OUT = None
NOBODY = 65534
CONFIGFS = "/sys/kernel/config/usb_gadget"
CASES = []
SEED = None  # the random choices of this run (Flapper's timing), printed so a run can be repeated


def case(budget, group="cli"):
    """Registers a case with its time budget in seconds (what it does, times what that
    takes on a slow emulated machine; written beside each case). A case that runs past
    its budget is stopped and fails alone. group: "cli", "web" (the shared Chromium) or
    "wine" (the Wine prefix)."""
    def register(fn):
        fn.budget, fn.group = budget, group
        CASES.append(fn)
        return fn
    return register


def note(line):
    print(f"e2e:   {line}", flush=True)


FIGURES = {}  # this case's measured figures, collected into the run's e2e-figures.json


def figure(name, value):
    """A measured figure of this case: printed in its verdict line and kept in the report.
    Speed under emulation and in a browser is measured, never asserted."""
    FIGURES[name] = round(value, 4) if isinstance(value, float) else value
    return value


STEPS = None  # this case's step log (a file), whose last lines tell where a stopped case was


def step(text):
    if STEPS:
        STEPS.write(f"{time.monotonic():.1f} {text}\n")
        STEPS.flush()


# --- running the tool ---------------------------------------------------------------

def run(*args, user=None, timeout=120):
    """korbex-update as root, or as user (a uid) with no supplementary groups."""
    ct.EMULATOR = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", "--"] if user else []
    step(f"korbex-update {' '.join(args)}")
    try:
        r = ct.run(*args, timeout=timeout)
        step(f"  exit {r.rc} after {r.seconds:.1f} s")
        return r
    finally:
        ct.EMULATOR = []


def expect(r, code, what):
    check(r.rc >= 0, f"{what}: killed by signal {-r.rc}\n{r!r}")
    ct.expect(r, code, what)


def flash_json(args, code, what, runner=None, **kw):
    r = (runner or run)("--json", "-y", *args, **kw)
    expect(r, code, what)
    return r, ct.parse_json(r)


def settle():
    subprocess.run(["udevadm", "settle", "--timeout=10"], check=False)


def adapters():
    r = run("--json", "list", timeout=30)
    check(r.rc in (0, 3), f"list: {r!r}")
    return json.loads(r.out)["adapters"]


def wait_for(condition, seconds, what):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return
        time.sleep(0.1)
    raise ct.Failure(f"{what} within {seconds} s")


class Gadget:
    """korbex-adapter-gadget for one case. Leaving the block stops it with SIGTERM and
    checks that it ended well and took its device off the bus and out of configfs.
    Several may run side by side (one per dummy_hcd controller); each is told apart by
    the serial number it reports on the bus."""

    def __init__(self, keys="", *options, name="korbex-adapter"):
        self.keys, self.options, self.name = keys, list(options), name
        self.log_path = os.path.join(tempfile.gettempdir(), f"gadget-{time.monotonic_ns()}.log")
        self.serial = None

    live = set()  # the gadgets running now

    def __enter__(self):
        Gadget.live.add(self)
        step(f"gadget {self.name} {self.keys} {' '.join(self.options)} (log {self.log_path})")
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen([GADGET, "--name", self.name] + self.options + ([self.keys] if self.keys else []),
                                     stdout=self.log, stderr=subprocess.STDOUT)
        wait_for(lambda: "on the bus" in self.text() or self.proc.poll() is not None, 15, "gadget on the bus")
        check(self.proc.poll() is None, f"the gadget ended at once:\n{self.text()}")
        self.serial = re.search(r"on the bus through \S+ as \S+ serial (\S+)", self.text()).group(1)
        settle()
        wait_for(lambda: self.listed(), 15, "adapter listed")
        step(f"  on the bus, serial {self.serial}")
        return self

    def listed(self):
        return [a for a in adapters() if a.get("serial") == self.serial]

    def __exit__(self, kind, value, tb):
        self.stop(check_ending=kind is None)
        if kind is not None:  # what the adapter saw last, for the failure's verdict
            note(f"the gadget {self.name}'s last lines:")
            for line in self.text().splitlines()[-12:]:
                note(f"  | {line}")
        return False

    def text(self):
        with open(self.log_path) as f:
            return f.read()

    def path(self):
        found = self.listed()
        check(len(found) == 1, f"expected one adapter with serial {self.serial}, found {adapters()}")
        return found[0]["path"]

    def stop(self, check_ending=True):
        Gadget.live.discard(self)
        step(f"gadget {self.name} stopped")
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            rc = self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = self.proc.wait()
            check(not check_ending, f"the gadget did not stop within 15 s of SIGTERM:\n{self.text()}")
        self.log.close()
        if check_ending:
            check(rc == 0, f"the gadget ended with {rc}:\n{self.text()}")
            check(not os.path.exists(f"{CONFIGFS}/{self.name}"), "the gadget left its configfs folder behind")
            settle()
            if Gadget.live:
                check(not self.listed(), f"the adapter (serial {self.serial}) is still listed after its gadget stopped")
            else:
                check(adapters() == [], "the adapter is still listed after the gadget stopped")

    def count(self, needle):
        return self.text().count(needle)


class Workdir:
    """cli_test's scratch folder, readable by any user (the unprivileged case reads it)."""

    def __enter__(self):
        self.w = ct.Workdir()
        self.w.__enter__()
        os.chmod(os.getcwd(), 0o755)
        return self.w

    def __exit__(self, *exc):
        self.w.__exit__(*exc)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def flash_image(fw, size, loader_size=0, section3=False):
    """The flash of an adapter that already holds fw."""
    flash = bytearray(b"\xff" * size)
    for address, data in fw.expected_regions(loader_size=loader_size, section3=section3):
        flash[address:address + len(data)] = data
    return bytes(flash)


# --- cases ---------------------------------------------------------------------------

@case(budget=60)  # three gadgets, five short runs (4 s seen)
def list_info_inspect():
    """Both families as the kernel shows them: list, info, inspect."""
    with Gadget("product=0x2D93"):
        doc = json.loads(run("--json", "list").out)
        a = doc["adapters"]
        check(len(a) == 1, f"{a}")
        a = a[0]
        check(re.fullmatch(r"/dev/hidraw\d+", a["path"]) and a["id"] == "35b2:2d93" and a["family"] == "FlashLoader",
              f"{a}")
        check(a.get("interface") == 0 and a.get("product") == "Korbex 2.4G adapter (simulated)", f"{a}")
        r = run("info")
        expect(r, 0, "FlashLoader info")
        check("not reported" in r.out, f"{r!r}")
    with Gadget("product=0x6E41,version=1.10,beta=3"):
        r = run("--json", "info")
        expect(r, 0, "TwoStage info")
        v = ct.parse_json(r)["version"]
        check(v["caption"] == "Korbex Update v2.16 (Device: v1.a beta3)" and v["major"] == 1 and v["minor"] == 10,
              f"{v}")
    with Workdir() as w:
        w.write("fw.dat", ct.Firmware().bytes)
        expect(run("inspect", "fw.dat"), 0, "inspect")
    return "FlashLoader and TwoStage listed as /dev/hidraw*, interface 0; caption v1.a beta3"


@case(budget=90)  # one 5-block update, two verifies (7 s seen)
def flash_sections_1_and_2():
    """FlashLoader: verify differs, flash, the flash equals the file, verify agrees."""
    with Workdir() as w, Gadget(f"loader-size=0x100,flash-size=0x40000,flash-out={os.getcwd()}/flash.bin") as g:
        fw = ct.Firmware()
        w.write("fw.dat", fw.bytes)
        expect(run("verify", "fw.dat"), 1, "verify before the update")
        r, doc = flash_json(["flash", "fw.dat"], 0, "update")
        check(doc["ending"] == "Success" and doc["blocks"]["written"] == 5, f"{doc['blocks']}")
        after = doc["afterRestart"]
        check(after["returned"] and re.fullmatch(r"/dev/hidraw\d+", after["adapter"]["path"]), f"{after}")
        ct.check_flash(read("flash.bin"), fw.expected_regions(loader_size=0x100))
        expect(run("verify", "fw.dat"), 0, "verify after the update")
        check(g.count("off the bus (restart after Finish)") == 1, g.text())
        return f"5 blocks written in {r.seconds:.1f} s, flash-out equals the file, verify agrees; back as {after['adapter']['path']}"


@case(budget=90)  # one update, two verifies (7 s seen)
def flash_section_3():
    """TwoStage, single-number version: section 3 at its load address; the adapter comes
    back under its other product id and is asked for its version again."""
    fw = ct.Firmware(versions=(2, 16, 0x21), beta3=3)
    keys = (f"product=0x6E41,product-after-finish=0x2D93,version=5,loader-size=0x80,flash-size=0x40000,"
            f"head-address={fw.a3}")
    with Workdir() as w, Gadget(f"{keys},flash-out={os.getcwd()}/flash.bin"):
        w.write("fw.dat", fw.bytes)
        expect(run("verify", "fw.dat"), 1, "verify before the update")
        r, doc = flash_json(["flash", "fw.dat"], 0, "section-3 update")
        check(doc["writtenSet"] == "section 3" and doc["confirmation"]["text"] == "firmware V33 beta3", f"{doc}")
        after = doc["afterRestart"]
        check(after["adapter"]["id"] == "35b2:2d93", f"{after}")
        check(after["version"]["caption"] == "Korbex Update v2.16 (Device: v5)", f"{after}")
        ct.check_flash(read("flash.bin"), fw.expected_regions(loader_size=0x80, section3=True))
        return f"section 3 written in {r.seconds:.1f} s; back as 35b2:2d93 with caption v5"


@case(budget=60 + 40 * 10)  # 40 one-block updates with their restarts, 10 s each at most (4 s seen)
def restart_40_times():
    """The restart after Finish, 40 times, 0 to 400 ms off the bus: every run exits 0 and
    reports the adapter back. (Polling hid_enumerate here crashed in 1 of 16.)"""
    fw = ct.Firmware(s1=4096, s2=100, s3=100)
    delays = [round(i * 400 / 39) for i in range(40)]
    with Workdir() as w:
        w.write("fw.dat", fw.bytes)
        w.write("flash-in.bin", flash_image(fw, 0x40000))
        with Gadget(f"flash-size=0x40000,flash-in={os.getcwd()}/flash-in.bin", "--restart-ms",
                    ",".join(map(str, delays))) as g:
            times = []
            for i, delay in enumerate(delays):
                r, doc = flash_json(["flash", "fw.dat"], 0, f"run {i + 1} ({delay} ms off the bus)", timeout=60)
                check(doc["blocks"]["written"] == 0, f"run {i + 1}: {doc['blocks']}")
                check(doc["afterRestart"]["returned"] is True, f"run {i + 1}: adapter not reported back: {doc}")
                times.append(r.seconds)
            check(g.count("off the bus (restart after Finish)") == 40, g.text())
    figure("fastestRunSeconds", min(times))
    figure("slowestRunSeconds", max(times))
    return f"40 of 40 exit 0 with the adapter back; {min(times):.1f}..{max(times):.1f} s per run"


class Flapper(threading.Thread):
    """A bare HID gadget of the adapter's ids, bound and unbound every few ms: nodes come
    and go while the tool walks the list."""

    def __init__(self, seconds):
        super().__init__()
        self.seconds, self.flaps, self.visible, self.root = seconds, 0, 0, f"{CONFIGFS}/korbex-flap"
        self.random = random.Random(SEED)
        self.udc = sorted(os.listdir("/sys/class/udc"))[0]

    def write(self, name, data):
        with open(f"{self.root}/{name}", "wb" if isinstance(data, bytes) else "w") as f:
            f.write(data)

    def __enter__(self):
        os.makedirs(f"{self.root}/strings/0x409")
        self.write("idVendor", "0x35b2")
        self.write("idProduct", "0x2d93")
        os.makedirs(f"{self.root}/configs/c.1")
        os.makedirs(f"{self.root}/functions/hid.flap")
        self.write("functions/hid.flap/report_length", "64")
        self.write("functions/hid.flap/report_desc",
                   bytes.fromhex("0600ff0901a10115002600ff7508954009018102954009019102c0"))
        os.symlink(f"{self.root}/functions/hid.flap", f"{self.root}/configs/c.1/hid.flap")
        self.start()
        return self

    def run(self):
        end = time.monotonic() + self.seconds
        while time.monotonic() < end:
            self.write("UDC", self.udc)
            time.sleep(self.random.uniform(0.45, 0.7))  # the host makes the node about 0.45 s after binding
            self.visible += bool(os.listdir("/sys/class/hidraw"))
            self.write("UDC", "\n")
            time.sleep(self.random.uniform(0.0, 0.03))
            self.flaps += 1

    def __exit__(self, *exc):
        self.join()
        os.unlink(f"{self.root}/configs/c.1/hid.flap")
        for d in ("configs/c.1", "functions/hid.flap", "strings/0x409", ""):
            os.rmdir(f"{self.root}/{d}".rstrip("/"))
        settle()


@case(budget=30 + 90)  # 30 s of flapping, then the lists and the enumeration loop end (38 s seen)
def list_while_adapter_flaps():
    """The adapter's node appears and vanishes while korbex-update lists adapters: every
    list ends normally (0 or 3), none crashes."""
    seen = runs = 0
    with Flapper(30) as f:
        # The enumeration in a tight loop, beside whole list runs.
        stress = subprocess.Popen([STRESS, "30"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        while f.is_alive():
            r = run("--json", "list", timeout=30)
            check(r.rc in (0, 3), f"list run {runs + 1} while the adapter flaps: {r!r}")
            json.loads(r.out)
            runs += 1
            seen += r.rc == 0
        walks = stress.communicate(timeout=30)[0].strip()
    check(stress.returncode == 0, f"the enumeration loop ended with {stress.returncode}: {walks}")
    check(runs >= 50 and f.visible >= 15, f"only {runs} lists over {f.flaps} flaps, {f.visible} with a node")
    return (f"{f.flaps} plug/unplug cycles ({f.visible} reached a hidraw node, seed {SEED}): {runs} lists, {seen} "
            f"saw the adapter; enumeration loop: {walks}; none crashed")


def unplug_case(fault_for, what):
    fw = ct.Firmware(s1=6 * 4096, s2=4096)
    blocks = 7
    with Workdir() as w:
        w.write("fw.dat", fw.bytes)
        keys = f"flash-size=0x40000,flash-out={os.getcwd()}/flash.bin,fault={fault_for(blocks)}"
        with Gadget(keys, "--replug-ms", "3000") as g:
            # A run that waited on the vanished adapter without bound is stopped by its
            # time-out here; how long the failure took is a figure.
            r, doc = flash_json(["flash", "fw.dat"], 1, f"unplugged during the {what}", timeout=90)
            figure("failedRunSeconds", r.seconds)
            check("Updated successful!" not in r.out + r.err and doc["ending"] == "Failure", f"{r!r}")
            check("the adapter went away during the run" in doc["error"]["message"], f"{doc['error']}")
            check(g.count("takes the device off the bus") == 1, g.text())
            # The user plugs it in again: still in the loader, the update runs once more.
            again, doc2 = flash_json(["flash", "--wait=30", "fw.dat"], 0, "re-flash after the unplug", timeout=120)
            ct.check_flash(read("flash.bin"), fw.expected_regions())
            return (f"exit 1 in {r.seconds:.1f} s ({doc['error']['message'][:60]}…); re-flash exit 0, "
                    f"{doc2['blocks']['skipped']} blocks already there, {doc2['blocks']['written']} written")


@case(budget=150)  # a failed run, the replug, --wait and a 7-block update (11 s seen)
def unplug_during_write_pass():
    # Record 30 of the third block.
    return unplug_case(lambda blocks: f"unplug:WriteRecord@{2 * 67 + 30}", "write pass")


@case(budget=150)  # a failed run, the replug, --wait and a 7-block update (11 s seen)
def unplug_during_check_pass():
    # The write pass checks each block once; the check pass starts after that.
    return unplug_case(lambda blocks: f"unplug:CheckBlock@{blocks + 3}", "check pass")


@case(budget=240)  # two 7-block updates at 5 ms per reply, two refused runs, a killed one (22 s seen)
def exclusive_adapter():
    """While flash runs on the adapter's hidraw node, a second flash and an info on the
    same node exit 8 before writing a report (the gadget receives exactly the first
    run's reports), and the first run succeeds. A flash killed with SIGKILL in the
    middle of the write pass does not block the next one."""
    fw = ct.Firmware(s1=6 * 4096, s2=4096)
    with Workdir() as w:
        w.write("fw.dat", fw.bytes)
        keys = f"flash-size=0x40000,latency-ms=5,flash-out={os.getcwd()}/flash.bin"
        with Gadget(keys) as g:
            node = g.path()
            p = ct.start("--device", node, "--trace", "t1.txt", "-y", "flash", "fw.dat")
            ct.await_trace("t1.txt", ct.TRACE_RECORD, 20, timeout=120)
            for args in (["-y", "flash", "fw.dat"], ["info"]):
                what = " ".join(args)
                r = run("--device", node, "--trace", "t2.txt", *args, timeout=60)
                expect(r, 8, f"{what} while flash runs")
                ct.one_line_error(r, f"another program (korbex-update, pid {p.pid}) is updating this adapter")
                check(ct.read_trace("t2.txt") == [], f"{what}: the refused run wrote reports")
            check(p.poll() is None, "the first run ended before the others were refused")
            first = ct.finish(p, timeout=300)
            expect(first, 0, "the run that holds the adapter")
            sent = sum(1 for kind, _ in ct.read_trace("t1.txt") if kind == "W")
        ct.check_flash(read("flash.bin"), fw.expected_regions())
        m = re.search(r"removed; (\d+) reports", g.text())
        check(m and int(m.group(1)) == sent, f"the gadget received {m and m.group(1)} reports, the first run sent "
                                             f"{sent}:\n{g.text()}")

        with Gadget(keys) as g:
            p = ct.start("--trace", "t3.txt", "-y", "flash", "fw.dat")
            ct.await_trace("t3.txt", ct.TRACE_RECORD, 100, timeout=120)
            p.kill()
            p.wait()
            r, doc = flash_json(["flash", "fw.dat"], 0, "flash after a run killed with SIGKILL", timeout=300)
        ct.check_flash(read("flash.bin"), fw.expected_regions())
        return (f"second flash and info exit 8 having written nothing; the gadget got the first run's {sent} reports "
                f"only; after kill -9 mid-write the next flash exit 0 ({doc['blocks']['written']} blocks written)")


@case(budget=120)  # rules reloaded twice, an update as nobody (9 s seen)
def unprivileged_user():
    """A user without access gets exit 6 naming the udev rule; the shipped rule tags the
    adapter for uaccess; with access granted by a rule, a user's update opens the
    restarted adapter only once udev has given it its owner."""
    rules = "/etc/udev/rules.d"
    shipped = f"{REPO}/packaging/linux/70-korbex-adapter.rules"

    def reload_rules():
        subprocess.run(["udevadm", "control", "--reload"], check=True)
        subprocess.run(["udevadm", "trigger", "--action=add", "--subsystem-match=hidraw"], check=True)
        settle()

    fw = ct.Firmware(s1=4096, s2=100, s3=100)
    with Workdir() as w, Gadget("product=0x6E41,version=1.2,flash-size=0x40000"):
        w.write("fw.dat", fw.bytes)
        r = run("info", user=NOBODY)
        expect(r, 6, "info as nobody without a rule")
        ct.one_line_error(r, "70-korbex-adapter.rules")

        shutil.copy(shipped, rules)
        open(f"{rules}/99-e2e-nobody.rules", "w").write(
            'SUBSYSTEM=="hidraw", ATTRS{idVendor}=="35b2", OWNER="nobody", MODE="0600"\n')
        try:
            reload_rules()
            node = adapters()[0]["path"]
            props = subprocess.run(["udevadm", "info", "--query=property", f"--name={node}"], capture_output=True,
                                   text=True).stdout
            check(re.search(r"^TAGS=.*:uaccess:", props, re.M), f"the shipped rule did not tag {node}:\n{props}")
            r, doc = flash_json(["flash", "fw.dat"], 0, "update as nobody", user=NOBODY)
            after = doc["afterRestart"]
            check(after["returned"] and after["version"]["caption"] == "Korbex Update v2.16 (Device: v1.2)",
                  f"the restarted adapter was not opened by nobody: {after}")
        finally:
            for name in ("70-korbex-adapter.rules", "99-e2e-nobody.rules"):
                os.unlink(f"{rules}/{name}")
            reload_rules()
    return "exit 6 naming the rule; shipped rule tags uaccess; nobody updates and reopens the restarted adapter"


@case(budget=90)  # an update through the gadget and one simulated (9 s seen)
def trace_matches_simulation():
    """The reports written to the gadget are those written to the simulated adapter."""
    keys = "loader-size=0x100,flash-size=0x40000"
    with Workdir() as w:
        w.write("fw.dat", ct.Firmware().bytes)
        with Gadget(keys):
            expect(run("--trace", "real.txt", "-y", "flash", "fw.dat"), 0, "update through the gadget")
        expect(run(f"--simulate={keys}", "--trace", "sim.txt", "-y", "flash", "fw.dat"), 0, "simulated update")
        real, sim = ct.read_trace("real.txt"), ct.read_trace("sim.txt")
        real_codes, sim_codes = ct.commands_written(real), ct.commands_written(sim)
        check(real_codes == sim_codes, f"commands differ: real {len(real_codes)}, simulated {len(sim_codes)}")
        real_w = [d for k, d in real if k == "W"]
        sim_w = [d for k, d in sim if k == "W"]
        first = next((i for i, (a, b) in enumerate(zip(real_w, sim_w)) if a != b), None)
        check(first is None and len(real_w) == len(sim_w), f"written report {first} differs")
        timeouts = sum(1 for k, _ in real if k == "R timeout")
        return f"{len(real_codes)} commands, {len(real_w)} reports byte for byte equal; {timeouts} read time-outs"


@case(budget=90)  # a 2 s wait, then one of up to 30 s (6 s seen)
def wait_for_adapter():
    """--wait: bounded when nothing comes; picks up an adapter plugged in during the wait."""
    r = run("info", "--wait=2", timeout=30)
    expect(r, 3, "--wait=2 with no adapter")
    # It waited the whole 2 s; how much longer it took to give up is a figure.
    check("waiting up to 2 s" in r.out and "within 2 s" in r.err and r.seconds >= 2, f"{r!r}")
    figure("noAdapterSeconds", r.seconds)
    start = time.monotonic()
    tool = subprocess.Popen([ct.TOOL, "info", "--wait=30"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=ct.base_env())
    # Plugged in once the tool says it is waiting, not after a guess.
    first = ""
    while "waiting up to 30 s" not in first:
        line = tool.stdout.readline()
        check(line, f"the tool ended without saying it waits: {first!r}")
        first += line
    waiting = time.monotonic() - start
    with Gadget("product=0x6E41,version=3.4"):
        out, err = tool.communicate(timeout=40)
        seconds = time.monotonic() - start
    out = first + out
    check(tool.returncode == 0 and "(Device: v3.4)" in out, f"exit {tool.returncode}\n{out}\n{err}")
    figure("pickedUpSeconds", seconds - waiting)
    return (f"no adapter: exit 3 after {r.seconds:.1f} s; plugged in once it waited ({waiting:.1f} s): exit 0 "
            f"{seconds - waiting:.1f} s later")


@case(budget=60)  # three gadgets started (5 s seen)
def gadget_teardown():
    """A gadget killed without tearing down is replaced by the next one; SIGTERM removes it."""
    g = Gadget()
    g.__enter__()
    g.proc.kill()
    g.proc.wait()
    check(os.path.exists(f"{CONFIGFS}/korbex-adapter"), "a killed gadget cannot have removed itself")
    with Gadget():
        check(len(adapters()) == 1, "the stale gadget and the new one are both listed")
    return "stale configfs gadget replaced; SIGTERM leaves nothing behind"


class Gadgets:
    """Several gadgets side by side, one per controller, started in turn; leaving the
    block stops them all (each checked as one Gadget is)."""

    def __init__(self, specs):
        self.gadgets = [Gadget(keys, *options, name=f"korbex-adapter-{i}") for i, (keys, options) in enumerate(specs)]

    def __enter__(self):
        started = []
        try:
            for g in self.gadgets:
                g.__enter__()
                started.append(g)
        except BaseException:
            for g in reversed(started):
                g.stop(check_ending=False)
            raise
        return self.gadgets

    def __exit__(self, kind, value, tb):
        for g in reversed(self.gadgets):
            g.stop(check_ending=kind is None)
        return False


FAMILIES = ["product=0x2D93", "product=0x6E41,version=1.2", "product=0x2D93", "product=0x6E41,version=3.4"]


@case(budget=120)  # four gadgets, a fifth refused, two infos (11 s seen)
def several_gadgets():
    """Four gadgets side by side on dummy_hcd num=4: each takes a controller of its own
    and a serial number of its own (SIM-0001..SIM-0004, or the one it was given); list
    shows all four with their serials; a fifth finds no free controller."""
    specs = [(k, []) for k in FAMILIES[:3]] + [(FAMILIES[3], ["--serial", "E2E-SERIAL-4"])]
    with Gadgets(specs) as gs:
        listed = adapters()
        check(len(listed) == 4, f"{listed}")
        serials = sorted(a.get("serial") for a in listed)
        check(serials == sorted(g.serial for g in gs) and len(set(serials)) == 4, f"{serials}")
        check("E2E-SERIAL-4" in serials and sum(s.startswith("SIM-000") for s in serials) == 3, f"{serials}")
        families = sorted(a["family"] for a in listed)
        check(families == ["FlashLoader", "FlashLoader", "TwoStage", "TwoStage"], f"{listed}")
        udcs = {re.search(r"on the bus through (\S+)", g.text()).group(1) for g in gs}
        check(len(udcs) == 4, f"controllers {udcs}")
        text = run("list")
        expect(text, 0, "list with four adapters")
        check(all(f"serial {s}" in text.out for s in serials), f"{text!r}")
        fifth = subprocess.run([GADGET, "--name", "korbex-adapter-5"], capture_output=True, text=True, timeout=30)
        check(fifth.returncode == 1 and "every USB device controller is taken" in fifth.stderr,
              f"a fifth gadget: exit {fifth.returncode}\n{fifth.stderr}")
        check(len(adapters()) == 4, "the fifth gadget disturbed the four")
        # Each one answers as itself: the TwoStage ones with their own version.
        for g, version in ((gs[1], "v1.2"), (gs[3], "v3.4")):
            r = run("--device", g.path(), "info")
            expect(r, 0, f"info on {g.serial}")
            check(f"(Device: {version})" in r.out, f"{r!r}")
    return f"four adapters on {', '.join(sorted(udcs))}, serials {', '.join(serials)}; a fifth: no free controller"


def all_gadgets(fw_blocks_keys=""):
    """Four gadgets of mixed families, each with its own flash-out in the current folder."""
    return Gadgets([(f"{keys},flash-size=0x40000,flash-out={os.getcwd()}/flash{i}.bin{fw_blocks_keys}", [])
                    for i, keys in enumerate(FAMILIES)])


def flash_all(fw_name, what, code=0, timeout=300):
    r, doc = flash_json(["flash", "--all", fw_name], code, what, timeout=timeout)
    check(len(doc["adapters"]) == 4, f"{what}: {len(doc['adapters'])} adapters in the document")
    return r, doc


@case(budget=150)  # four gadgets, one flash --all, one verify --all (16 s seen)
def flash_all_four():
    """flash --all on four gadgets of mixed families: all four updated at once, each
    gadget's flash equal to the file, each found again after its restart (by its port)
    and the TwoStage ones asked for their version again; verify --all agrees."""
    fw = ct.Firmware()
    with Workdir() as w, all_gadgets() as gs:
        w.write("fw.dat", fw.bytes)
        r, doc = flash_all("fw.dat", "flash --all")
        by_serial = {a["adapter"]["serial"]: a for a in doc["adapters"]}
        for i, g in enumerate(gs):
            a = by_serial[g.serial]
            check(a["exitCode"] == 0 and a["ending"] == "Success", f"{g.serial}: {a}")
            after = a["afterRestart"]
            check(after["returned"] and after["adapter"].get("serial") == g.serial, f"{g.serial} back as {after}")
            if "6E41" in FAMILIES[i].upper():
                check("version" in after, f"{g.serial}: no version after the restart: {after}")
            ct.check_flash(read(f"flash{i}.bin"), fw.expected_regions())
            check(g.count("off the bus (restart after Finish)") == 1, g.text())
        v = run("--json", "verify", "--all", "fw.dat", timeout=120)
        expect(v, 0, "verify --all after the update")
        check([a["matches"] for a in json.loads(v.out)["adapters"]] == [True] * 4, v.out)
        seconds = ", ".join(f"{a['seconds']:.1f}" for a in doc["adapters"])
        return f"four updated in {r.seconds:.1f} s (per adapter {seconds} s), flash equals the file, all back"


@case(budget=150)  # four gadgets, one flash --all with an unplug (12 s seen)
def flash_all_unplug_one():
    """One of four adapters unplugged mid-write fails alone: exit 1 for the run, the
    other three written whole and back after their restart; the unplugged one comes
    back later and is not taken for another's restart."""
    fw = ct.Firmware(s1=6 * 4096, s2=4096)
    with Workdir() as w:
        w.write("fw.dat", fw.bytes)
        specs = [(f"{keys},flash-size=0x40000,flash-out={os.getcwd()}/flash{i}.bin" +
                  (",fault=unplug:WriteRecord@100" if i == 2 else ""), ["--replug-ms", "3000"] if i == 2 else [])
                 for i, keys in enumerate(FAMILIES)]
        with Gadgets(specs) as gs:
            r, doc = flash_all("fw.dat", "flash --all with one unplugged", code=1)
            by_serial = {a["adapter"]["serial"]: a for a in doc["adapters"]}
            for i, g in enumerate(gs):
                a = by_serial[g.serial]
                flash = read(f"flash{i}.bin")
                if i == 2:
                    check(a["exitCode"] == 1 and a["ending"] == "Failure", f"the unplugged one: {a}")
                    check("the adapter went away during the run" in a["error"]["message"], f"{a['error']}")
                    check(g.count("takes the device off the bus") == 1, g.text())
                    check(any(flash[x:x + len(d)] != d for x, d in fw.expected_regions()), "unplugged, yet complete")
                else:
                    check(a["exitCode"] == 0 and a["afterRestart"]["adapter"].get("serial") == g.serial, f"{a}")
                    ct.check_flash(flash, fw.expected_regions())
            check(doc["exitName"] == "failed", f"{doc['exitName']}")
        return f"exit 1 in {r.seconds:.1f} s: the unplugged adapter failed, the other three written and back"


@case(budget=180)  # four gadgets, one update alone, one flash --all (17 s seen)
def flash_all_timing():
    """Time for four adapters ÷ time for one, in the same run: one update with --device,
    then all four at once with another file of the same size (so nothing is skipped)."""
    fw_one, fw_all = ct.Firmware(seed=11), ct.Firmware(seed=12)
    with Workdir() as w, all_gadgets() as gs:
        w.write("one.dat", fw_one.bytes)
        w.write("all.dat", fw_all.bytes)
        one, doc = flash_json(["--device", gs[0].path(), "flash", "one.dat"], 0, "one adapter", timeout=300)
        check(doc["blocks"]["written"] == 5, f"{doc['blocks']}")
        four, doc = flash_all("all.dat", "four adapters")
        check(all(a["blocks"]["written"] == 5 for a in doc["adapters"]), f"{[a['blocks'] for a in doc['adapters']]}")
        for i in range(4):
            ct.check_flash(read(f"flash{i}.bin"), fw_all.expected_regions())
        # Both timed in this run, so a slow machine slows both. Four adapters written one
        # after another would take four times as long; at once, about 1.3 times (the
        # figure). The bound only tells the two apart.
        ratio = figure("fourToOne", four.seconds / one.seconds)
        figure("oneSeconds", one.seconds)
        figure("fourSeconds", four.seconds)
        check(ratio < 3.0, f"four took {four.seconds:.1f} s, one {one.seconds:.1f} s: ratio {ratio:.2f} "
                           f"(3.0 tells at once from one after another)")
        return f"one {one.seconds:.1f} s, four {four.seconds:.1f} s: ratio {ratio:.2f} (aim 1.3; bound 3.0)"


@case(budget=150)  # 500 round trips and a 256 KiB update (11 s seen)
def bench_real_stack():
    """The floor of this stack and a 256 KiB update against it (figures, not a target)."""
    with Gadget() as g:
        p = subprocess.run([BENCH, "--device", g.path(), "--image-kib", "256", "--round-trips", "500"],
                           capture_output=True, text=True, timeout=300)
        check(p.returncode == 0, f"korbex-bench: exit {p.returncode}\n{p.stdout}\n{p.stderr}")
        for line in p.stdout.splitlines():
            note(line)
        figure("ratio", bench_ratio(p.stdout))
        return f"ratio {bench_ratio(p.stdout):.4f}"


def bench_ratio(stdout):
    """The figure of korbex-bench's line "ratio R" (update time / bound): the line must be
    there once and R a finite number above 0, else the run measured nothing."""
    lines = re.findall(r"^ratio (.*)$", stdout, re.M)
    check(len(lines) == 1, f"korbex-bench: {len(lines)} ratio lines, not one:\n{stdout}")
    try:
        ratio = float(lines[0])
    except ValueError:
        ratio = math.nan
    check(math.isfinite(ratio) and ratio > 0, f"korbex-bench: ratio {lines[0]!r} is not a finite number above 0")
    return ratio


# --- the web page in Chromium ------------------------------------------------------------

WEB_PORT = 8080
# The adapter's vendor and its two product ids (0x35B2; 0x6E41, 0x2D93), as the policy wants them.
WEB_DEVICES = [{"vendor_id": 13746, "product_id": 28225}, {"vendor_id": 13746, "product_id": 11667}]


class Browser:
    """One Chromium for every browser case of the run, started by the case runner before
    the first of them (a case gets a fresh page in it): loopback up, /etc/chromium on a
    tmpfs holding the managed policy that grants the adapter to http://localhost:PORT
    (WebHidAllowDevicesForUrls: no chooser, no click; read when Chromium starts), the
    site served there, and Chromium headless with its DevTools endpoint for
    web_driver.mjs. A web case that fails takes it down; the next one starts another."""

    etc = "/etc/chromium"
    running = None  # the Browser up now, seen by the cases (forked from the runner)

    def __init__(self, folder, port=WEB_PORT):
        self.folder, self.port = folder, port
        self.origin = f"http://localhost:{port}"
        self.server = self.chromium = None
        self.mounted = False

    def start(self):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        # The machine's own /etc/chromium (read-only here) is kept beside the policy.
        saved = tempfile.mkdtemp()
        if os.path.isdir(self.etc):
            shutil.copytree(self.etc, saved, dirs_exist_ok=True)
        else:
            os.makedirs(self.etc)  # fails on the read-only root: the guest has no such folder to cover
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", self.etc], check=True)
        self.mounted = True
        shutil.copytree(saved, self.etc, dirs_exist_ok=True)
        shutil.rmtree(saved)
        os.makedirs(f"{self.etc}/policies/managed")
        policy = {"WebHidAllowDevicesForUrls": [{"devices": WEB_DEVICES, "urls": [self.origin]}]}
        with open(f"{self.etc}/policies/managed/korbex-e2e.json", "w") as f:
            json.dump(policy, f)
        self.log = open(os.path.join(tempfile.gettempdir(), f"http-{time.monotonic_ns()}.log"), "w")
        self.server = subprocess.Popen([sys.executable, "-m", "http.server", str(self.port), "--bind", "127.0.0.1",
                                        "--directory", self.folder], stdout=self.log, stderr=subprocess.STDOUT)
        import urllib.request
        wait_for(lambda: self._serving(urllib.request), 15, f"the page served on {self.origin}")

        start = time.monotonic()
        self.profile = tempfile.mkdtemp(prefix="chromium-")
        self.chromium_log = open(os.path.join(tempfile.gettempdir(), f"chromium-{time.monotonic_ns()}.log"), "w")
        # Root in the VM: no sandbox. No GPU in the VM, and /dev/shm is a small tmpfs. No
        # network but loopback: nothing in the background that would try to reach out.
        # Throttling of pages that count as hidden would slow the exchanges down.
        self.chromium = subprocess.Popen(
            ["/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
             "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--disable-extensions", "--disable-default-apps",
             "--disable-background-timer-throttling", "--disable-renderer-backgrounding",
             "--disable-backgrounding-occluded-windows", "--disable-ipc-flooding-protection",
             "--disable-hang-monitor", "--password-store=basic", "--remote-debugging-port=0",
             f"--user-data-dir={self.profile}", "about:blank"],
            stdout=self.chromium_log, stderr=subprocess.STDOUT)
        port_file = f"{self.profile}/DevToolsActivePort"
        wait_for(lambda: os.path.exists(port_file) and open(port_file).read().count("\n") >= 1 or
                 self.chromium.poll() is not None, 300, "Chromium's DevTools endpoint")
        check(self.chromium.poll() is None, f"Chromium ended with {self.chromium.returncode}")
        self.endpoint = f"http://127.0.0.1:{open(port_file).read().split()[0]}"
        self.launch_seconds = time.monotonic() - start
        version = subprocess.run(["/usr/bin/chromium", "--version"], capture_output=True, text=True).stdout.strip()
        note(f"one Chromium for the browser cases: {version}, up in {self.launch_seconds:.1f} s")
        Browser.running = self
        return self

    def _serving(self, request):
        try:
            request.urlopen(self.origin + "/", timeout=1).read()
            return True
        except OSError:
            return False

    def stop(self):
        Browser.running = None
        for p in (self.chromium, self.server):
            if p and p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        if self.chromium:
            self.chromium_log.close()
            shutil.rmtree(self.profile, ignore_errors=True)
        if self.server:
            self.log.close()
        if self.mounted:
            subprocess.run(["umount", self.etc], check=False)

    def drive(self, mode, timeout=900, **args):
        """web_driver.mjs in the given mode, on a fresh page of the shared Chromium; its
        JSON result."""
        args.update(mode=mode, repo=REPO, url=self.origin + "/", browserURL=self.endpoint,
                    timeoutMs=(timeout - 60) * 1000)
        step(f"web_driver {mode}")
        start = time.monotonic()
        p = subprocess.run(["/usr/bin/node", f"{REPO}/tests/e2e/web_driver.mjs", json.dumps(args)],
                           capture_output=True, text=True, timeout=timeout, env=ct.base_env(HOME="/root"))
        seconds = time.monotonic() - start
        step(f"  exit {p.returncode} after {seconds:.1f} s")
        lines = p.stdout.strip().splitlines()
        check(p.returncode == 0 and lines, f"web_driver: exit {p.returncode}\n{p.stdout[-2000:]}\n{p.stderr[-3000:]}")
        doc = json.loads(lines[-1])
        doc["seconds"] = seconds
        check(doc.get("ok"), f"the browser run failed: {doc.get('error')}\nconsole: {doc.get('console')}")
        return doc


def browser():
    check(Browser.running, "no Chromium: the runner starts it before a web case")
    return Browser.running


def report_bytes(*head):
    return list(head) + [0] * (64 - len(head))


@case(budget=240, group="web")  # 2 x 220 WebHID round trips, the page (70 s seen, with Chromium's start)
def web_hid_probe():
    """Chromium, headless, in the guest: navigator.hid at http://localhost, the managed
    policy's grant (getDevices lists the gadget without a chooser), a 64-byte version
    request through WebHID → hidraw answered by the gadget, and the round trip of a
    QueryLoader report through WebHID."""
    with Gadget("product=0x6E41,version=1.2"):
        doc = browser().drive("probe", request=report_bytes(0x05, 0x21), query=report_bytes(0x05, 0xC1),
                              roundTrips=200)
    check(doc["hid"] and doc["secure"], f"navigator.hid {doc['hid']}, secure context {doc['secure']}")
    check(doc.get("devices") == [{"vendorId": 0x35B2, "productId": 0x6E41, "name": "Korbex 2.4G adapter (simulated)"}],
          f"getDevices: {doc.get('devices')}")
    reply = doc["versionReply"]
    check(len(reply) == 64 and reply[4:6] == [1, 2], f"version reply {reply[:16]}")
    f, a = doc["floorMs"], doc["awaitedFloorMs"]
    note(f"WebHID round trip, reply awaited: median {f['median']:.1f} ms, min {f['min']:.1f}, 99th {f['p99']:.1f}, "
         f"max {f['max']:.1f}")
    note(f"WebHID round trip, sendReport awaited first (as the engine does): median {a['median']:.1f} ms, "
         f"min {a['min']:.1f}, 99th {a['p99']:.1f}, max {a['max']:.1f}")
    figure("chromiumUpSeconds", browser().launch_seconds)
    figure("webhidRoundTripMs", f["median"])
    figure("webhidAwaitedRoundTripMs", a["median"])
    return (f"{doc['browserVersion']} up in {browser().launch_seconds:.1f} s, page in {doc['loadMs']:.0f} ms; "
            f"getDevices: 35b2:6e41 by policy; version reply v{reply[4]}.{reply[5]}; WebHID round trip median "
            f"{f['median']:.1f} ms ({a['median']:.1f} ms with the write awaited)")


SITE = None  # build/web/site, set in main()
FINISH_WAIT_MS = 16 + 2000  # the protocol's own waits, after QueryLoader and before Finish
STACK_FLOOR = "/tmp/e2e-stack-floor"  # kept across the cases (each runs in a process of its own)


def stack_floor():
    """The floor of this kernel stack as korbex-bench --device measures it (median 64-byte
    write + read through hidapi on hidraw), taken once per VM run on a gadget of its own."""
    if not os.path.exists(STACK_FLOOR):
        with Gadget():
            p = subprocess.run([BENCH, "--device", adapters()[0]["path"], "--image-kib", "4", "--round-trips", "500"],
                               capture_output=True, text=True, timeout=300)
        check(p.returncode == 0, f"korbex-bench: exit {p.returncode}\n{p.stdout}\n{p.stderr}")
        floor = re.search(r"^floor: 64-byte write \+ read, median\s+(\S+) ms", p.stdout, re.M).group(1)
        with open(STACK_FLOOR, "w") as f:
            f.write(floor)
    with open(STACK_FLOOR) as f:
        return float(f.read())


def gadget_reports(g):
    """(ms since the gadget started, first six bytes) of every report it received (-v)."""
    return [(float(t) * 1000, bytes.fromhex(b)) for t, b in
            re.findall(r"^\[\s*([\d.]+)\] korbex-adapter-gadget: report \d+ \(\d+ bytes\): ((?:[0-9a-f]{2} ?){6})",
                       g.text(), re.M)]


def web_update_case(name, keys, before, after, confirm, manifest=None, plan=None):
    """The page of build/web/site in Chromium against a gadget: opened through the
    policy's grant, the demo firmware chosen (or named by the manifest the page is opened
    with), confirmed, written, the restart gone through, "Updated successful!";
    korbex-update verify differs before and agrees after. The update's time (from the
    confirmation to the restart) against korbex-bench's bound."""
    check(os.path.isfile(f"{SITE}/index.html"), f"no page in {SITE} (cmake --build --preset web)")
    floor = stack_floor()
    with Workdir() as w, Gadget(f"{keys},flash-size=0x80000,flash-out={os.getcwd()}/flash.bin", "-v") as g:
        expect(run("make-demo-firmware", "fw.dat"), 0, "make-demo-firmware")
        fw = os.path.abspath("fw.dat")
        chosen = {"file": fw}
        if manifest:
            # The site's example names our demo firmware: make-demo-firmware's bytes.
            fw = f"{SITE}/example/demo-firmware-not-for-real-adapters.dat"
            check(read(fw) == read("fw.dat"), f"{fw} is not the file make-demo-firmware writes")
            chosen = {"manifest": manifest}
        expect(run("verify", fw), 1, "verify before the update")
        doc = browser().drive("update", **chosen, query=report_bytes(0x05, 0xC1), floorTrips=200,
                              screenshot=f"{OUT}/screenshots/{name}.png", retryOnce=True)
        first = doc.get("firstAttempt")
        if first:
            # Allowed once: a reply later than the read time-out under emulation fails a run
            # honestly. It must say so, and the retry below must then succeed.
            check(first["result"] == "Updated failed!", f"the first attempt ended {first}")
            note(f"{name}: the first attempt ended {first['result']!r} ({first['cause']!r}); pressed Update again")
        states = [s["state"] for s in doc.get("states", [])]
        if doc.get("screenshotError"):
            note(f"{name}: no screenshot ({doc['screenshotError']})")
        check(doc["before"]["adapter"] == before["adapter"] and doc["before"]["caption"] == before["caption"],
              f"the adapter as the page showed it: {doc['before']}")
        check(doc.get("updateEnabled"), f"#update stayed disabled; verdict: {doc.get('verdict')!r}; "
              f"manifest: {doc.get('manifest')}")
        if plan:
            check(doc.get("plan") == plan, f"the plan beside the manifest's firmware: {doc.get('plan')!r}")
        check(doc.get("confirmText") == confirm, f"confirmation {doc.get('confirmText')!r}")
        reports = gadget_reports(g)
        os.makedirs(f"{OUT}/logs", exist_ok=True)
        shutil.copy(g.log_path, f"{OUT}/logs/{name}-gadget.log")
        gaps = sorted(b[0] - a[0] for a, b in zip(reports, reports[1:]))
        note(f"{name}: {len(reports)} reports at the gadget; gaps between them median {gaps[len(gaps) // 2]:.0f} ms, "
             f"99th {gaps[len(gaps) * 99 // 100]:.0f} ms, max {gaps[-1]:.0f} ms, {sum(x >= 200 for x in gaps)} of 200 ms "
             f"or more (the read time-out)")
        a = doc["after"]
        check(doc["state"] == "done" and a["result"] == "Updated successful!",
              f"ended in {doc['state']}: {a['result']!r} ({a['cause']!r}); states {states}; status {a['status']!r}")
        check("restarting" in states and a["adapter"] == after["adapter"] and a["caption"] == after["caption"] and
              a["reconnectHidden"],
              f"the restart: states {states}, adapter {a['adapter']!r}, caption {a['caption']!r}, status {a['status']!r}, "
              f"Reconnect shown: {not a['reconnectHidden']}")
        check(g.count("off the bus (restart after Finish)") == 1, g.text())
        v = run("verify", fw)
        expect(v, 0, "verify after the update")
    # The update proper: from the QueryLoader after the confirmation to Finish, timed by the page.
    finish = max(i for i, (_, d) in enumerate(reports) if d[:3] == b"\x05\x07\x00")
    start = max(i for i, (_, d) in enumerate(reports[:finish]) if d[:3] == b"\x05\xc1\x00")
    exchanges = finish - start + 1
    marks = doc["states"]
    confirmed = max(i for i, s in enumerate(marks) if s["state"] == "confirm")
    t0 = next(s["t"] for s in marks[confirmed + 1:] if s["state"] == "updating")
    t1 = next(s["t"] for s in marks if s["state"] == "restarting")
    wall = t1 - t0
    bound = exchanges * floor + FINISH_WAIT_MS
    ratio = wall / bound
    on_gadget = reports[finish][0] - reports[start][0]
    per_exchange = (wall - FINISH_WAIT_MS) / exchanges
    web_floor = doc["webhidFloorMs"]["median"]
    web_bound = exchanges * web_floor + FINISH_WAIT_MS
    web_ratio = wall / web_bound
    note(f"page ready {doc['readyMs'] / 1000:.1f} s after loading")
    note(f"update: {exchanges} exchanges, {wall:.0f} ms in the page ({on_gadget:.0f} ms QueryLoader to Finish at "
         f"the gadget), {per_exchange:.2f} ms per exchange")
    note(f"korbex-bench's bound {bound:.0f} ms ({exchanges} x {floor:.3f} ms, hidraw's floor, + {FINISH_WAIT_MS} ms): "
         f"ratio {ratio:.2f}")
    note(f"WebHID's bound {web_bound:.0f} ms ({exchanges} x {web_floor:.2f} ms, the same browser's round trip with "
         f"the write awaited, + {FINISH_WAIT_MS} ms): ratio {web_ratio:.2f}")
    # The browser's own IPC costs far more per exchange than hidraw under emulation, and its
    # spikes (the wasm compiled again in the background, other processes on the 2 emulated
    # CPUs) move the wall time by a factor of 2 or more from run to run: speed is a figure.
    # The one bound guards against the page waiting on something it must not (a 200 ms read
    # time-out sat out, a sleep per exchange): the median exchange of the update, as the
    # gadget saw it, against the same browser's floor measured just before. 1.0 to 1.7 is
    # usual; 7 lets a browser that turned 4 times slower since the floor pass.
    gaps = sorted(b[0] - a[0] for a, b in zip(reports[start:finish], reports[start + 1:finish]))
    median_gap = gaps[len(gaps) // 2]
    note(f"median exchange at the gadget {median_gap:.0f} ms, WebHID floor {web_floor:.2f} ms: "
         f"{median_gap / web_floor:.2f}")
    figure("exchanges", exchanges)
    figure("updateMs", wall)
    figure("exchangesPerSecond", exchanges / (wall / 1000))
    figure("pageReadyMs", doc["readyMs"])
    figure("ratioToHidrawBound", ratio)
    figure("ratioToWebhidBound", web_ratio)
    figure("medianExchangeMs", median_gap)
    figure("webhidFloorMs", web_floor)
    figure("medianExchangeToFloor", median_gap / web_floor)
    check(median_gap < 7 * web_floor, f"median exchange {median_gap:.0f} ms, WebHID floor {web_floor:.2f} ms: "
                                      f"{median_gap / web_floor:.2f} x (bound 7 x)")
    retried = f" (second attempt; the first: {first['cause']!r})" if first else ""
    source = f"{manifest} offered {doc['verdict']!r}, {doc.get('plan')!r}, no file chosen; " if manifest else ""
    return (f"{source}{before['adapter']} → {after['adapter']}, {confirm!r}, Updated successful!{retried} through the restart "
            f"({' → '.join(states)}); verify exit 0; {exchanges} exchanges in {wall / 1000:.1f} s: ratio "
            f"{ratio:.2f} to korbex-bench's bound, {web_ratio:.2f} to WebHID's; median exchange "
            f"{median_gap:.0f} ms, {median_gap / web_floor:.2f} x WebHID's floor of {web_floor:.2f} ms (bound 7 x)")


@case(budget=420, group="web")  # stack floor, 220 WebHID round trips, the page's wasm, 652 exchanges and the restart (106 s seen); 4 times a slow browser's
def web_update_flashloader():
    shown = {"adapter": "FlashLoader 35b2:2d93", "caption": "Korbex Update v2.16"}
    return web_update_case("web-flashloader-done", "product=0x2D93", shown, shown, "firmware V2.16")


@case(budget=420, group="web")  # as web_update_flashloader (78 s seen)
def web_update_twostage():
    # Back under the other product id after Finish, as the TwoStage adapter re-enumerates:
    # the page names it by its new ids, the family flags keep TwoStage for the page's
    # session (as the dialog's do), and the version is asked for again.
    return web_update_case("web-twostage-done", "product=0x6E41,product-after-finish=0x2D93,version=1.2",
                           {"adapter": "TwoStage 35b2:6e41", "caption": "Korbex Update v2.16 (Device: v1.2)"},
                           {"adapter": "FlashLoader 35b2:2d93", "caption": "Korbex Update v2.16 (Device: v1.2)"},
                           "firmware V2.16")


@case(budget=420, group="web")  # as web_update_flashloader (97 s seen)
def web_update_manifest():
    # A vendor's page: the site's own example manifest names the firmware; the page
    # downloads it, checks its SHA-256 and offers Update with no file chosen, the
    # TwoStage adapter's version beside the file's.
    return web_update_case("web-manifest-done", "product=0x6E41,product-after-finish=0x2D93,version=1.2",
                           {"adapter": "TwoStage 35b2:6e41", "caption": "Korbex Update v2.16 (Device: v1.2)"},
                           {"adapter": "FlashLoader 35b2:2d93", "caption": "Korbex Update v2.16 (Device: v1.2)"},
                           "firmware V2.16", manifest="example/manifest.json", plan="adapter v1.2 → firmware V2.16")


# --- Wine ----------------------------------------------------------------------------

class Wine:
    """One Wine prefix on the guest's tmpfs for the Windows programs, copied there too
    (a PE image cannot be mapped from 9p). The prefix is made on the host by
    tests/e2e/run (wineboot under emulation took minutes) and copied in by the runner
    before the first Wine case."""

    prefix = "/root/.wine-e2e"
    made = None  # the host's prefix, set in main()
    programs = "/tmp/e2e-windows"
    ready = False

    @classmethod
    def env(cls):
        return ct.base_env(WINEPREFIX=cls.prefix, KORBEX_GUI_WINEPREFIX=cls.prefix, WINEDEBUG="-all", HOME="/root")

    @classmethod
    def wine(cls, *args, timeout=300):
        return subprocess.run([f"{REPO}/scripts/wine-run", *args], env=cls.env(), capture_output=True, text=True,
                              timeout=timeout)

    @classmethod
    def server(cls, *args):
        server = "/usr/lib/wine/wineserver64" if os.path.exists("/usr/lib/wine/wineserver64") else "wineserver"
        return subprocess.run([server, *args], env=cls.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=120)

    @classmethod
    def setup(cls):
        """Run by the runner before the first Wine case (and again after a Wine case that
        failed, from a clean copy)."""
        cls.server("-k")
        shutil.rmtree(cls.prefix, ignore_errors=True)
        shutil.rmtree(cls.programs, ignore_errors=True)
        os.makedirs(cls.programs)
        for built in ("cli/korbex-update.exe", "app/win/KorbexUpdate.exe", "tests/win/win_real_device_test.exe"):
            shutil.copy(os.path.join(WBUILD, built), cls.programs)
        start = time.monotonic()
        check(os.path.isfile(f"{cls.made}/system.reg"), f"no Wine prefix made on the host at {cls.made}")
        # A whole copy (700 MB, some seconds): with drive_c as links to the host's
        # read-only files, the dialog never saw the adapter come back after its restart
        # (Wine writes there when a device arrives again).
        os.makedirs(cls.prefix)
        for entry in os.listdir(cls.made):
            if entry != "wineserver":  # the host's server's own file
                subprocess.run(["cp", "-a", f"{cls.made}/{entry}", f"{cls.prefix}/{entry}"], check=True)
        note(f"Wine prefix made on the host, copied in {time.monotonic() - start:.1f} s")
        cls.ready = True


def wine_tool(*args, timeout=300):
    """korbex-update.exe under Wine, in the current folder."""
    saved = ct.TOOL, ct.EMULATOR
    ct.TOOL, ct.EMULATOR = f"{Wine.programs}/korbex-update.exe", [f"{REPO}/scripts/wine-run"]
    step(f"korbex-update.exe {' '.join(args)}")
    try:
        r = ct.run(*args, env=Wine.env(), timeout=timeout)
        step(f"  exit {r.rc} after {r.seconds:.1f} s")
        return r
    finally:
        ct.TOOL, ct.EMULATOR = saved


@case(budget=600, group="wine")  # the Wine session's start, list, info, an update with the restart, verify
def wine_korbex_update_exe():
    """korbex-update.exe through Wine's HID stack: list (once Wine has published the
    adapter), info, flash with the restart, verify; every report it wrote as it went."""
    fw = ct.Firmware()
    with Workdir() as w, Gadget(f"product=0x6E41,version=1.2,flash-size=0x40000,flash-out={os.getcwd()}/flash.bin"):
        w.write("fw.dat", fw.bytes)
        start = time.monotonic()
        while True:
            # The first run starts the Wine session; its bus publishes the adapter a moment later.
            r = wine_tool("--json", "list")
            if r.rc == 0 or time.monotonic() - start > 120:
                break
            time.sleep(2)
        listed = time.monotonic() - start
        expect(r, 0, "list under Wine")
        path = json.loads(r.out)["adapters"][0]["path"]
        check(path.lower().startswith(r"\\?\hid#vid_35b2&pid_6e41"), f"{path}")
        r = wine_tool("info")
        expect(r, 0, "info under Wine")
        check("Korbex Update v2.16 (Device: v1.2)" in r.out, f"{r!r}")
        r, doc = flash_json(["--trace", "t.txt", "flash", "fw.dat"], 0, "update under Wine", runner=wine_tool,
                            timeout=600)
        check(doc["afterRestart"]["returned"], f"{doc['afterRestart']}")
        ct.check_flash(read("flash.bin"), fw.expected_regions())
        expect(wine_tool("verify", "fw.dat"), 0, "verify under Wine")
        events = ct.read_trace("t.txt")
        sizes = sorted({len(d) for k, d in events if k == "W"})
        # A refused write or a failed read is what Wine's HID stack (and so Windows') did
        # with our reports; a read time-out is the protocol's own bounded wait. The one
        # read after Finish may fail: the adapter restarts and leaves the bus then.
        finish = max(i for i, (k, d) in enumerate(events) if k == "W" and len(d) > 3 and d[1] == 5 and
                     (d[2] | d[3] << 8) == ct.FINISH)
        refused = [(i, k) for i, (k, _) in enumerate(events)
                   if k == "W failed" or (k.startswith("R error") and i != finish + 1)]
        check(not refused, f"refused writes or failed reads (event index, line; Finish at {finish}): {refused[:10]}")
        timeouts = sum(1 for i, (k, _) in enumerate(events) if k == "R timeout" and i != finish + 1)
        last_read = events[finish + 1][0] if finish + 1 < len(events) else "none"
        return (f"listed {listed:.0f} s after the session started; update {r.seconds:.0f} s, back after the "
                f"restart; {sum(1 for k, _ in events if k == 'W')} writes of {sizes} bytes, none refused; "
                f"{timeouts} read time-outs; the read after Finish: "
                f"{'the reply' if last_read == 'R' else last_read}")


def dialog_case(keys, options, scenario, other=None, inspect=None, folder="."):
    """The scenario of win_real_device_test against a gadget; the flash must end up
    holding fw.dat, or other.dat (other: a Firmware) when the scenario flashes that last.
    inspect(gadget) runs before the folder goes, to look at what the scenario left there.
    folder: where KorbexUpdate.exe is put, under the case's own folder."""
    fw = ct.Firmware()
    with Workdir() as w, Gadget(f"{keys},flash-size=0x40000,flash-out={os.getcwd()}/flash.bin", *options) as g:
        w.write("fw.dat", fw.bytes)
        more = []
        if other:
            w.write("other.dat", other.bytes)
            more = [f"{Wine.programs}/korbex-update.exe", f"{os.getcwd()}/other.dat"]
        os.makedirs(folder, exist_ok=True)
        exe = os.path.abspath(os.path.join(folder, "KorbexUpdate.exe"))
        shutil.copy(f"{Wine.programs}/KorbexUpdate.exe", exe)  # its 1.txt goes beside it
        start = time.monotonic()
        step(f"win_real_device_test {scenario} under Xvfb")
        p = subprocess.run([f"{REPO}/tests/win/run-with-xvfb", f"{OUT}/screenshots",
                            f"{Wine.programs}/win_real_device_test.exe", exe,
                            f"{os.getcwd()}/fw.dat", scenario, *more], env=Wine.env(), capture_output=True,
                           text=True, timeout=900)
        output = p.stdout + p.stderr
        check(p.returncode == 0 and "[  PASSED  ] 1 test" in output, f"exit {p.returncode}\n{output[-3000:]}")
        ct.check_flash(read("flash.bin"), (other or fw).expected_regions())
        logs = [os.path.join(d, f) for d, _, files in os.walk(".") for f in files if f == "1.txt"]
        check(all(os.path.dirname(os.path.abspath(f)) == os.path.dirname(exe) for f in logs),
              f"1.txt written outside the program's folder: {logs}")
        if inspect:
            inspect(g)
        listed = re.search(r"adapter listed by SetupAPI after (\S+) s", output)
        shots = sorted(set(re.findall(r"screenshots/(\S+)\.png", output)))
        return g, time.monotonic() - start, listed.group(1) if listed else "?", shots


@case(budget=600, group="wine")  # Xvfb, the dialog's start, an update with the restart
def wine_dialog_update():
    """KorbexUpdate.exe: caption with the version, button, real file chooser, confirmation,
    progress to 100, "Updated successful!", 1.txt, and the restart seen by its
    device-change handling."""
    # The program in a folder whose Windows path (Z:\\...) is longer than MAX_PATH: its
    # 1.txt goes beside it all the same, and nowhere else.
    folder = "/".join(["program-folder-" + "x" * 50] * 4)
    seen = {}

    def inspect(g):
        seen["path"] = len("Z:" + os.path.abspath(os.path.join(folder, "KorbexUpdate.exe")))
        check(seen["path"] > 260, f"the program's path has only {seen['path']} characters")
        check(os.path.isfile(os.path.join(folder, "1.txt")), "no 1.txt beside the program")

    g, seconds, listed, shots = dialog_case("product=0x6E41,version=1.2", ["--restart-ms", "1500"], "update",
                                            inspect=inspect, folder=folder)
    check(g.count("off the bus (restart after Finish)") == 1, g.text())
    return (f"{seconds:.0f} s (adapter listed after {listed} s), the program at a path of {seen['path']} "
            f"characters; screenshots {', '.join(shots)}")


@case(budget=600, group="wine")  # Xvfb, the dialog, a failed update, the replug, a second update
def wine_dialog_unplug():
    """KorbexUpdate.exe with the adapter pulled mid-update: "Updated failed!", the dialog
    finds it again when it is back, and a second update succeeds."""
    g, seconds, listed, shots = dialog_case("product=0x6E41,version=1.2,fault=unplug:WriteRecord@100",
                                            ["--replug-ms", "3000"], "unplug")
    check(g.count("takes the device off the bus") == 1, g.text())
    return f"{seconds:.0f} s; screenshots {', '.join(shots)}"


@case(budget=720, group="wine")  # Xvfb, the dialog, two updates and the tool's refused and accepted runs
def wine_one_program_per_adapter():
    """One program per adapter across KorbexUpdate.exe and korbex-update.exe in one Wine
    session: while the dialog updates, korbex-update.exe info exits 8 having written
    nothing and the dialog's update succeeds; while korbex-update.exe flash runs, the
    dialog's update ends in "Updated failed!" having sent nothing (the gadget received the
    tool's reports up to Finish as one unbroken run), the dialog stays usable, and the
    flash exits 0 with the gadget's flash equal to its file."""
    other = ct.Firmware(seed=12)  # not what the dialog wrote first: every block is written again
    seen = {}

    def inspect(g):
        check(ct.read_trace("info-trace.txt") == [], "korbex-update.exe info wrote reports while the dialog updated")
        events = ct.read_trace("flash-trace.txt")
        finish = max(i for i, (k, d) in enumerate(events) if k == "W" and len(d) > 3 and d[1] == 5 and
                     (d[2] | d[3] << 8) == ct.FINISH)
        tool = [d[1:7] for k, d in events[:finish + 1] if k == "W"]
        # Every report the gadget received, in order (its first six bytes, as it logs them).
        got = [bytes.fromhex(m) for m in re.findall(r"report \d+ \(\d+ bytes\): ((?:[0-9a-f]{2} ?){6})", g.text())]
        check(any(got[i:i + len(tool)] == tool for i in range(len(got) - len(tool) + 1)),
              f"the tool's {len(tool)} reports up to Finish did not reach the gadget as one unbroken run "
              f"({len(got)} reports received)")
        seen.update(tool=len(tool), received=len(got))

    g, seconds, listed, shots = dialog_case("product=0x6E41,version=1.2,latency-ms=5", ["--verbose"], "held",
                                            other=other, inspect=inspect)
    check(g.count("off the bus (restart after Finish)") == 2, g.text())
    return (f"{seconds:.0f} s: info during the dialog's update exit 8, nothing written; the dialog refused during "
            f"the tool's flash, whose {seen['tool']} reports up to Finish reached the gadget unbroken "
            f"({seen['received']} in all), its flash equal to its file; the dialog's own update ended with Updated successful!")


# The fwupd plugin's cases (tests/e2e/fwupd_cases.py): Debian's fwupdtool against the gadget.
import fwupd_cases  # noqa: E402
import fwupd_daemon_cases  # noqa: E402  (the same through fwupdmgr and the daemon)
for _fn in fwupd_cases.CASES + fwupd_daemon_cases.CASES:
    case(_fn.budget)(lambda fn=_fn: fn(sys.modules[__name__]))
    CASES[-1].__name__, CASES[-1].__doc__ = _fn.__name__, _fn.__doc__


# --- the runner ----------------------------------------------------------------------

UDEV_RULES = "/etc/udev/rules.d"


def clean_up_after(fn, rules_before):
    """What a case stopped mid-way leaves behind (its own clean-up never ran): Wine's
    server, gadgets in configfs, udev rules it added."""
    if fn.group == "wine":
        Wine.server("-k")
    for name in os.listdir(CONFIGFS) if os.path.isdir(CONFIGFS) else []:
        root = f"{CONFIGFS}/{name}"
        try:
            with open(f"{root}/UDC", "w") as f:
                f.write("\n")
        except OSError:
            pass
        for config in glob_dirs(f"{root}/configs"):
            for entry in os.listdir(config):
                if os.path.islink(f"{config}/{entry}"):
                    os.unlink(f"{config}/{entry}")
            for strings in glob_dirs(f"{config}/strings"):
                os.rmdir(strings)
            os.rmdir(config)
        for sub in ("functions", "strings"):
            for d in glob_dirs(f"{root}/{sub}"):
                os.rmdir(d)
        os.rmdir(root)
    added = set(os.listdir(UDEV_RULES)) - rules_before
    for name in added:
        os.unlink(f"{UDEV_RULES}/{name}")
    if added:
        subprocess.run(["udevadm", "control", "--reload"], check=False)
    settle()


def glob_dirs(folder):
    return [f"{folder}/{d}" for d in os.listdir(folder)] if os.path.isdir(folder) else []


def run_case(fn, steps_path):
    """Runs one case in a process of its own, in a session of its own, so that a case
    past its budget is stopped with everything it started. Returns (ok, text, figures,
    timed_out)."""
    global STEPS
    read_end, write_end = os.pipe()
    sys.stdout.flush()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        os.setsid()
        STEPS = open(steps_path, "w")
        try:
            result = {"ok": True, "text": fn()}
        except BaseException as e:  # a Failure, a time-out or a broken case: each fails alone
            result = {"ok": False, "text": f"{type(e).__name__}: {e}"}
        result["figures"] = FIGURES
        sys.stdout.flush()
        with os.fdopen(write_end, "w") as f:
            f.write(json.dumps(result))
        os._exit(0)
    os.close(write_end)
    deadline = time.monotonic() + fn.budget
    data = b""
    timed_out = False
    with os.fdopen(read_end, "rb") as f:
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                timed_out = True
                break
            ready, _, _ = select.select([f], [], [], left)
            if ready:
                chunk = os.read(f.fileno(), 65536)
                if not chunk:
                    break
                data += chunk
    if timed_out:
        try:
            os.killpg(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    os.waitpid(pid, 0)
    if timed_out:
        return False, f"stopped: its budget of {fn.budget} s ran out", {}, True
    try:
        result = json.loads(data)
    except ValueError:
        return False, "the case's process ended without a result", {}, False
    return result["ok"], result["text"], result["figures"], False


def case_budget_total(cases):
    return sum(fn.budget for fn in cases)


def main():
    global ct, check, GADGET, BENCH, STRESS, REPO, WBUILD, OUT, SITE, SEED
    ap = argparse.ArgumentParser()
    ap.add_argument("--build")
    ap.add_argument("--windows-build")
    ap.add_argument("--repo")
    ap.add_argument("--out")
    ap.add_argument("--only", default="")
    ap.add_argument("--seed", type=int)
    ap.add_argument("--budget", action="store_true", help="print the selected cases' total budget in seconds and end")
    a = ap.parse_args()
    # Each case starts from gadgets of its own; one history of runs across all of them would
    # let a case's cut-off update put a "did not finish" line into the next case's output.
    # The history is tested by tests/cli; here every run keeps none.
    os.environ["KORBEX_HISTORY"] = "off"
    wanted = [c for c in CASES if not a.only or c.__name__ in a.only.split(",")]
    if not wanted:
        print(f"e2e: no case named {a.only}", flush=True)
        return 2
    if a.budget:
        print(case_budget_total(wanted))
        return 0
    REPO, WBUILD, OUT = a.repo, a.windows_build, a.out
    SEED = a.seed if a.seed is not None else random.SystemRandom().randrange(1 << 32)
    sys.path.insert(0, os.path.join(a.repo, "tests", "cli"))
    import cli_test
    ct = cli_test
    check = ct.check
    ct.TOOL = os.path.join(a.build, "cli", "korbex-update")
    GADGET = os.path.join(a.build, "sim", "gadget", "korbex-adapter-gadget")
    BENCH = os.path.join(a.build, "bench", "korbex-bench")
    STRESS = os.path.join(a.build, "tests", "e2e", "enumerate_stress")
    SITE = os.path.join(a.repo, "build", "web", "site")
    Wine.made = os.path.join(a.repo, "build", "e2e-wine", "prefix")
    print(f"e2e: {len(wanted)} cases, budgets {case_budget_total(wanted)} s in all; seed {SEED} "
          f"(--seed repeats this run's random choices)", flush=True)
    os.makedirs(f"{OUT}/steps", exist_ok=True)
    report = {"seed": SEED, "cases": {}}
    rules_before = set(os.listdir(UDEV_RULES))
    failed = []
    web = None
    for i, fn in enumerate(wanted):
        name = fn.__name__
        start = time.monotonic()
        ok, text, figures, timed_out = False, "", {}, False
        try:
            # What a group shares is made once, here, before its first case.
            if fn.group == "web" and not web:
                web = Browser(SITE).start()
            if fn.group == "wine" and not Wine.ready:
                Wine.setup()
            ok, text, figures, timed_out = run_case(fn, f"{OUT}/steps/{name}.log")
        except Exception as e:  # the group's set-up failed: the case fails with it
            text = f"{type(e).__name__}: {e}"
        seconds = time.monotonic() - start
        shown = "; ".join(f"{k} {v}" for k, v in figures.items())
        lines = text.splitlines() or [""]
        print(f"e2e: {'PASS' if ok else 'FAIL'} {name} ({seconds:.1f} s of {fn.budget} s): {lines[0]}"
              + (f" [figures: {shown}]" if shown else ""), flush=True)
        for line in lines[1:]:
            note(line)
        if not ok:
            failed.append(name)
            if timed_out:
                note("its last steps:")
                with open(f"{OUT}/steps/{name}.log") as f:
                    for line in f.read().splitlines()[-15:]:
                        note(f"  {line}")
            try:
                clean_up_after(fn, rules_before)
            except Exception as e:
                note(f"clean-up after {name}: {type(e).__name__}: {e}")
            # A failed case may leave its group's shared state broken: made again for the next.
            if fn.group == "web" and web:
                web.stop()
                web = None
            if fn.group == "wine":
                Wine.ready = False
        report["cases"][name] = {"passed": ok, "seconds": round(seconds, 1), "budget": fn.budget, "figures": figures}
        with open(f"{OUT}/figures.json", "w") as f:
            json.dump(report, f, indent=1, ensure_ascii=False)
        if web and not any(c.group == "web" for c in wanted[i + 1:]):
            web.stop()
            web = None
    if web:
        web.stop()
    print(f"e2e: {len(wanted) - len(failed)} of {len(wanted)} cases passed" +
          (f"; failed: {', '.join(failed)}" if failed else ""), flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
