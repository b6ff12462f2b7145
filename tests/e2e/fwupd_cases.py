"""VM cases of the fwupd plugin: Debian's own fwupdtool, with the korbex module that
scripts/fwupd built into build/fwupd, against korbex-adapter-gadget, as fwupd would
update a real adapter over hidraw.

Each case is a function of one argument, h: the module of tests/e2e/cases.py, whose
helpers it uses (h.Gadget, h.Workdir, h.ct for the firmware files and the flash
comparison, h.check, h.note, h.figure). cases.py registers CASES with their budgets.

tests/e2e/run builds the module and the demo cabinet (scripts/fwupd) before the VM
starts: the guest sees the host's root read-only, so fwupd's state and cache go to a
scratch folder of each case.
"""
import glob
import json
import os
import struct
import subprocess
import tempfile
import time

CASES = []


def fwupd_case(budget):
    """budget: seconds, as cases.py's @case takes it (what the case does, times what
    that took in the VM, written beside each case)."""
    def register(fn):
        fn.budget = budget
        CASES.append(fn)
        return fn
    return register


def built(h):
    """The module, the quirk and the demo cabinet: (plugins folder, quirks folder, cab)."""
    out = os.path.join(h.REPO, "build", "fwupd")
    module = os.path.join(out, "plugins", "libfu_plugin_korbex.so")
    cabs = sorted(glob.glob(os.path.join(out, "korbex-adapter-demo-*.cab")))
    h.check(os.path.exists(module) and cabs, f"no module or cabinet in {out} (scripts/fwupd builds them)")
    return os.path.join(out, "plugins"), os.path.join(out, "quirks.d"), cabs[-1]


def cab_dat(h, cab):
    """The firmware file inside the cabinet, its bytes."""
    folder = tempfile.mkdtemp(prefix="cab-")
    subprocess.run(["gcab", "--extract", "--directory", folder, cab], check=True, capture_output=True)
    dats = glob.glob(os.path.join(folder, "*.dat"))
    h.check(len(dats) == 1, f"{cab} holds {os.listdir(folder)}")
    return h.read(dats[0])


def dat_regions(data, section3):
    """(address, bytes) the flash holds after the file was written: whole 4096-byte
    blocks of each written section, the last one carrying what follows it in the file."""
    sections, offset = [], 0
    for _ in range(3):
        _, _, load, length, _ = struct.unpack_from("<HHIII", data, offset)
        sections.append((load, offset + 28, length))
        offset += 28 + length
    blocks = lambda n: (n + 4095) // 4096 * 4096
    return [(load, (data[start:] + b"\xff" * (blocks(n) + 4096))[:blocks(n)])
            for load, start, n in (sections[2:] if section3 else sections[:2])]


PRELOAD = "/tmp/fwupd-libusb-preload.so"  # made once per VM run, shared by the cases


def preload(h):
    """tests/e2e/fwupd_libusb_preload.c built: without it Debian 12's fwupdtool install
    sees no hidraw device (the file says why)."""
    if not os.path.exists(PRELOAD):
        src = os.path.join(h.REPO, "tests", "e2e", "fwupd_libusb_preload.c")
        p = subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", PRELOAD + ".tmp", src, "-ldl"],
                           capture_output=True, text=True)
        h.check(p.returncode == 0, f"cc {src}: {p.stderr}")
        os.replace(PRELOAD + ".tmp", PRELOAD)
    return PRELOAD


class Tool:
    """fwupdtool limited to the korbex plugin, with its own state folder, so that the
    history of a case is that case's."""

    def __init__(self, h):
        self.h = h
        self.plugins, self.quirks, self.cab = built(h)
        self.state = tempfile.mkdtemp(prefix="fwupd-state-")
        self.preload = preload(h)

    def run(self, *args, timeout=240):
        env = dict(os.environ, FWUPD_LIBDIR_PKG=self.plugins, FWUPD_DATADIR_QUIRKS=self.quirks,
                   FWUPD_LOCALSTATEDIR=self.state, CACHE_DIRECTORY=os.path.join(self.state, "cache"),
                   STATE_DIRECTORY=os.path.join(self.state, "lib"), LD_PRELOAD=self.preload, LANG="C.UTF-8")
        cmd = ["fwupdtool", "--plugins", "korbex", "--no-reboot-check", *args]
        self.h.step(" ".join(cmd))
        start = time.monotonic()
        p = subprocess.run(cmd, capture_output=True, text=True, env=env, stdin=subprocess.DEVNULL, timeout=timeout)
        p.seconds = time.monotonic() - start
        self.h.step(f"  exit {p.returncode} after {p.seconds:.1f} s")
        return p

    def devices(self):
        p = self.run("get-devices", "--json", timeout=90)
        self.h.check(p.returncode in (0, 2) and p.stdout.strip().startswith("{"),
                     f"get-devices: exit {p.returncode}\n{p.stdout[-1500:]}\n{p.stderr[-1500:]}")
        return [d for d in json.loads(p.stdout).get("Devices", []) if "com.korbex.loader" in d.get("Protocols", [])]

    def one_device(self):
        found = self.devices()
        self.h.check(len(found) == 1, f"expected one korbex device, fwupdtool lists {found}")
        return found[0]

    def install(self, path, *device):
        """fwupdtool install of a cabinet (or install-blob of a bare file, given a device
        id): the same release again, or to an adapter without a version, needs --force."""
        verb = "install" if path.endswith(".cab") else "install-blob"
        return self.run(verb, path, *device, "--force", "--allow-reinstall", "--allow-older", "-y")

    def history(self):
        p = self.run("get-history", "--json", timeout=90)
        self.h.check(p.returncode in (0, 2), f"get-history: exit {p.returncode}\n{p.stderr[-1500:]}")
        return json.loads(p.stdout).get("Devices", []) if p.stdout.strip().startswith("{") else []


UPDATE_SUCCESS, UPDATE_FAILED = 2, 3  # FwupdUpdateState


def history_states(tool):
    """(UpdateState, UpdateError, the release's version) of each device in the history."""
    return [(d.get("UpdateState"), d.get("UpdateError", ""), (d.get("Releases") or [{}])[0].get("Version"))
            for d in tool.history()]


def failed(p, what):
    return f"{what}: exit {p.returncode}\n{p.stdout[-2000:]}\n{p.stderr[-3000:]}"


RESTART = "off the bus (restart after Finish)"
QUERY_LOADER, ERASE, FINISH = b"\x05\xc1\x00", b"\x05\x04\x00", b"\x05\x07\x00"


def wire_span(h, path):
    """The reports the gadget wrote whole to its --wire file, from the last QueryLoader
    before Finish to Finish (the update proper), and the ms between those two."""
    reports = []
    for line in h.read(path).decode().splitlines():
        _, seconds, length, data = line.split()
        data = bytes.fromhex(data)
        h.check(len(data) == int(length), f"{path}: {line}")
        reports.append((float(seconds) * 1000, data))
    ends = [i for i, (_, d) in enumerate(reports) if d[:3] == FINISH]
    h.check(ends, f"no Finish among the {len(reports)} reports the gadget received")
    starts = [i for i, (_, d) in enumerate(reports[:ends[-1]]) if d[:3] == QUERY_LOADER]
    h.check(starts, "no QueryLoader before Finish")
    span = reports[starts[-1]:ends[-1] + 1]
    return [d for _, d in span], span[-1][0] - span[0][0]


def same_wire(h, fwupd, tool):
    """fwupd's reports equal korbex-update's, write by write; else the first that
    differs is shown whole from both."""
    first = next((i for i, (a, b) in enumerate(zip(fwupd, tool)) if a != b), None)
    if first is None and len(fwupd) != len(tool):
        first = min(len(fwupd), len(tool))
    if first is None:
        return
    show = lambda reports: (f"{len(reports[first])} bytes {reports[first].hex(' ')}" if first < len(reports)
                            else "none (its update ended before)")
    h.check(False, f"the reports differ from report {first} of the update (fwupd {len(fwupd)} reports, "
                   f"korbex-update {len(tool)}):\n  fwupd         {show(fwupd)}\n  korbex-update {show(tool)}")


def fwupd_then_korbex_update(h, tool, keys, install, regions):
    """On a fresh gadget of these settings fwupdtool installs (install: its arguments,
    given the device it lists); on another korbex-update flashes fw.dat of the current
    folder. Both go through the restart; each flash equals the file (regions); the
    reports from QueryLoader to Finish are the same, whole, write by write. Returns
    (those reports, fwupdtool's run, korbex-update's run, fwupd's ms, korbex-update's ms)."""
    here = os.getcwd()
    with h.Gadget(f"{keys},flash-out={here}/fwupd.bin", "--wire", f"{here}/fwupd.wire") as g:
        before = tool.one_device()
        p = tool.install(*install(before))
        h.check(p.returncode == 0, failed(p, "fwupdtool install"))
        h.check(g.count(RESTART) == 1, g.text())
        after = tool.one_device()
        h.check(after.get("Version") == before.get("Version"), f"before {before}\nafter the restart {after}")
    h.ct.check_flash(h.read("fwupd.bin"), regions)
    with h.Gadget(f"{keys},flash-out={here}/tool.bin", "--wire", f"{here}/tool.wire") as g:
        r = h.run("-y", "flash", "fw.dat", timeout=180)
        h.expect(r, 0, "korbex-update flash")
        h.check(g.count(RESTART) == 1, g.text())
    h.ct.check_flash(h.read("tool.bin"), regions)
    fwupd_stream, fwupd_ms = wire_span(h, "fwupd.wire")
    tool_stream, tool_ms = wire_span(h, "tool.wire")
    same_wire(h, fwupd_stream, tool_stream)
    return fwupd_stream, p, r, fwupd_ms, tool_ms


@fwupd_case(budget=90)  # three gadgets, three get-devices, the preload compiled (25 s seen)
def fwupd_get_devices(h):
    """get-devices lists a running adapter with its version and one seen as its loader."""
    tool = Tool(h)
    with h.Gadget("product=0x6E41,version=2.16"):
        d = tool.one_device()
        h.check(d.get("Version") == "2.16" and d.get("VersionFormat") == "pair", f"{d}")
    with h.Gadget("product=0x6E41,version=7"):
        d = tool.one_device()
        h.check(d.get("Version") == "7" and d.get("VersionFormat") == "plain", f"{d}")
    with h.Gadget("product=0x2D93"):
        d = tool.one_device()
        h.check("is-bootloader" in d.get("Flags", []) and d.get("Version") == "0.0", f"{d}")
    return "0x6E41 listed as 2.16 (pair) and 7 (plain); 0x2D93 listed as a bootloader, version 0.0"


@fwupd_case(budget=150)  # two get-devices, an install with the restart, korbex-update's update (22..40 s seen)
def fwupd_install_cab_running(h):
    """fwupdtool install of the demo cabinet on a running two-number adapter: sections 1
    and 2, through the restart; the flash equals the file. Then korbex-update flash of
    the same file on an adapter of the same settings: the reports from QueryLoader to
    Finish are the same, whole, write by write, and so is the flash; the plugin's time
    over the tool's is a figure."""
    tool = Tool(h)
    data = cab_dat(h, tool.cab)
    with h.Workdir() as w:
        w.write("fw.dat", data)
        stream, p, r, fwupd_ms, tool_ms = fwupd_then_korbex_update(
            h, tool, "product=0x6E41,version=2.16,flash-size=0x80000", lambda d: [tool.cab],
            dat_regions(data, section3=False))
    h.figure("reports", len(stream))
    h.figure("fwupdInstallSeconds", p.seconds)
    h.figure("korbexUpdateSeconds", r.seconds)
    h.figure("fwupdUpdateMs", fwupd_ms)
    h.figure("korbexUpdateMs", tool_ms)
    h.figure("fwupdOverKorbexUpdate", fwupd_ms / tool_ms)
    return (f"the cabinet installed through the restart, the flash equals the file; {len(stream)} reports "
            f"QueryLoader to Finish equal to korbex-update's, whole, in {fwupd_ms / 1000:.1f} s against "
            f"{tool_ms / 1000:.1f} s ({fwupd_ms / tool_ms:.2f} x; fwupdtool's whole run {p.seconds:.1f} s, "
            f"korbex-update's {r.seconds:.1f} s)")


@fwupd_case(budget=90)  # two get-devices, an install-blob with the restart, korbex-update's update (15 s seen)
def fwupd_install_section3_some_equal(h):
    """A one-number adapter takes section 3 alone. Its flash already holds the file's
    last block of that section, another block holds other bytes and one is erased:
    fwupdtool install-blob of the demo file and korbex-update flash, each on a fresh
    adapter of that flash, skip the same block and send the same reports, whole, write
    by write; both flashes equal the file."""
    tool = Tool(h)
    data = cab_dat(h, tool.cab)
    (address, blocks), = dat_regions(data, section3=True)
    h.check(len(blocks) == 3 * 4096, f"the demo file's section 3 is {len(blocks)} bytes of blocks, not three blocks")
    preset = bytearray(b"\xff" * (address + len(blocks)))
    preset[address:address + 4096] = bytes((i * 7 + 3) & 0xFF for i in range(4096))  # erased and written
    preset[address + 8192:] = blocks[8192:]  # already equal: skipped
    with h.Workdir() as w:
        w.write("fw.dat", data)
        w.write("preset.bin", bytes(preset))
        stream, p, r, fwupd_ms, tool_ms = fwupd_then_korbex_update(
            h, tool, f"product=0x6E41,version=7,flash-size=0x80000,flash-in={os.getcwd()}/preset.bin",
            lambda d: [os.path.abspath("fw.dat"), d["DeviceId"]], [(address, blocks)])
    erases = sum(d[:3] == ERASE for d in stream)
    h.check(erases == 2, f"{erases} erases in the update, expected 2 (the block already equal skipped)")
    h.figure("reports", len(stream))
    h.figure("fwupdUpdateMs", fwupd_ms)
    h.figure("korbexUpdateMs", tool_ms)
    return (f"section 3 alone, one block of three already equal and skipped by both (2 erases); {len(stream)} reports "
            f"QueryLoader to Finish equal to korbex-update's, whole; both flashes equal the file")


@fwupd_case(budget=90)  # get-devices, an install with the restart, get-devices (17..23 s seen)
def fwupd_install_cab_loader(h):
    """An adapter seen only as its loader takes the cabinet (recovered), and comes back
    running with the release's version."""
    tool = Tool(h)
    data = cab_dat(h, tool.cab)
    keys = f"product=0x2D93,product-after-finish=0x6E41,version=2.16,flash-size=0x80000"
    with h.Workdir(), h.Gadget(f"{keys},flash-out={os.getcwd()}/flash.bin") as g:
        h.check("is-bootloader" in tool.one_device().get("Flags", []), "0x2D93 not listed as a bootloader")
        p = tool.install(tool.cab)
        h.check(p.returncode == 0, failed(p, "fwupdtool install"))
        h.check(g.count(RESTART) == 1, g.text())
        h.ct.check_flash(h.read("flash.bin"), dat_regions(data, section3=False))
        after = tool.one_device()
        h.check(after.get("Version") == "2.16" and "is-bootloader" not in after.get("Flags", []), f"{after}")
    h.figure("fwupdInstallSeconds", p.seconds)
    return f"0x2D93 → 0x6E41 2.16 in {p.seconds:.1f} s; the flash equals the file"


@fwupd_case(budget=60)  # get-devices, a refused install-blob (9 s seen)
def fwupd_refused_file_writes_nothing(h):
    """A file the plugin refuses is refused before anything is sent to the adapter."""
    tool = Tool(h)
    with h.Workdir() as w:
        with h.Gadget(f"product=0x2D93,flash-size=0x40000,flash-out={os.getcwd()}/flash.bin", "-v") as g:
            w.write("mark.dat", h.ct.Firmware(mark=0xE0).bytes)
            p = tool.install("mark.dat", tool.one_device()["DeviceId"])
            h.check(p.returncode != 0 and "section 3 fileMark is 0xE0" in p.stdout + p.stderr,
                    failed(p, "install-blob"))
            h.check(h.gadget_reports(g) == [], f"reports reached the adapter:\n{g.text()}")
        # The gadget writes flash-out once a run opened it: no file, nothing written.
        h.check(not os.path.exists("flash.bin") or h.read("flash.bin") == b"\xff" * 0x40000, "the flash was written")
    return "refused naming section 3 fileMark; no report reached the adapter, the flash untouched"


@fwupd_case(budget=150)  # two installs (one cut short), get-devices until back, two get-history (24..40 s seen)
def fwupd_unplug_then_retry(h):
    """Unplugged in the middle of the write pass: an error, never success; a second
    install completes the update; the history records both runs."""
    tool = Tool(h)
    data = cab_dat(h, tool.cab)
    # Record 30 of the third block.
    keys = (f"product=0x2D93,product-after-finish=0x6E41,version=2.16,flash-size=0x80000,"
            f"fault=unplug:WriteRecord@{2 * 67 + 30}")
    with h.Workdir(), h.Gadget(f"{keys},flash-out={os.getcwd()}/flash.bin", "--replug-ms", "2000") as g:
        tool.one_device()
        p = tool.install(tool.cab)
        h.check(p.returncode != 0, f"fwupdtool install succeeded through an unplug:\n{p.stdout[-2000:]}")
        h.check(g.count("takes the device off the bus") == 1 and g.count(RESTART) == 0, g.text())
        # fwupdtool keeps one history entry per device: the failed run's, until the next.
        first = history_states(tool)
        h.check([s for s, _, _ in first] == [UPDATE_FAILED] and first[0][1], f"history after the failed run: {first}")
        h.wait_for(lambda: len(tool.devices()) == 1, 60, "the adapter listed again after the unplug")
        again = tool.install(tool.cab)
        h.check(again.returncode == 0, failed(again, "second fwupdtool install"))
        h.check(g.count(RESTART) == 1, g.text())
        h.ct.check_flash(h.read("flash.bin"), dat_regions(data, section3=False))
    second = history_states(tool)
    h.check(second == [(UPDATE_SUCCESS, "", "2.16")], f"history after the second run: {second}")
    h.figure("failedInstallSeconds", p.seconds)
    h.figure("secondInstallSeconds", again.seconds)
    error = (p.stderr.strip().splitlines() or [""])[-1]
    return (f"the unplugged install failed in {p.seconds:.1f} s ({error[:80]}), get-history said so; the second "
            f"completed the flash, get-history says success with 2.16")
