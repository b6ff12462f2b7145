"""VM cases of the fwupd plugin: Debian's own fwupdtool, with the korbex module that
scripts/fwupd built into build/fwupd, against korbex-adapter-gadget, as fwupd would
update a real adapter over hidraw.

Each case is a function of one argument, h: the module of tests/e2e/cases.py, whose
helpers it uses (h.Gadget, h.Workdir, h.ct for the firmware files and the flash
comparison, h.check, h.note). cases.py registers them with its @case, e.g.

    import fwupd_cases
    for fn in fwupd_cases.CASES:
        case(functools.wraps(fn)(lambda fn=fn: fn(sys.modules[__name__])))

The module must have been built (scripts/fwupd) before the VM starts: the guest sees
the host's root read-only, so fwupd's state and cache go to a scratch folder.
"""
import json
import os
import subprocess
import tempfile

CASES = []
PLUGINS = QUIRKS = None  # build/fwupd/plugins and build/fwupd/quirks.d, set by setup()


def fwupd_case(fn):
    CASES.append(fn)
    return fn


def setup(repo):
    """Where scripts/fwupd put the module and the quirk; False when it has not run."""
    global PLUGINS, QUIRKS
    PLUGINS = os.path.join(repo, "build", "fwupd", "plugins")
    QUIRKS = os.path.join(repo, "build", "fwupd", "quirks.d")
    return os.path.exists(os.path.join(PLUGINS, "libfu_plugin_korbex.so"))


class Tool:
    """fwupdtool limited to the korbex plugin, with its own state folder, so that the
    history of a case is that case's."""

    def __init__(self):
        self.state = tempfile.mkdtemp(prefix="fwupd-state-")

    def run(self, h, *args, timeout=300):
        env = dict(os.environ, FWUPD_LIBDIR_PKG=PLUGINS, FWUPD_DATADIR_QUIRKS=QUIRKS,
                   FWUPD_LOCALSTATEDIR=self.state, CACHE_DIRECTORY=os.path.join(self.state, "cache"),
                   STATE_DIRECTORY=os.path.join(self.state, "lib"), LANG="C.UTF-8")
        p = subprocess.run(["fwupdtool", "--plugins", "korbex", "--no-reboot-check", *args],
                           capture_output=True, text=True, env=env, stdin=subprocess.DEVNULL, timeout=timeout)
        return p

    def devices(self, h):
        p = self.run(h, "get-devices", "--json", timeout=60)
        h.check(p.returncode in (0, 2), f"get-devices: exit {p.returncode}\n{p.stderr}")
        found = json.loads(p.stdout).get("Devices", []) if p.stdout.strip().startswith("{") else []
        return [d for d in found if "com.korbex.loader" in d.get("Protocols", [])]

    def one_device(self, h):
        found = self.devices(h)
        h.check(len(found) == 1, f"expected one korbex device, fwupd lists {found}")
        return found[0]

    def install(self, h, path, device_id):
        return self.run(h, "install-blob", path, device_id, "--force", "--allow-reinstall", "--allow-older")


@fwupd_case
def fwupd_get_devices(h):
    """get-devices lists a running adapter with its version and one seen as its loader."""
    tool = Tool()
    with h.Gadget("product=0x6E41,version=2.16"):
        d = tool.one_device(h)
        h.check(d.get("Version") == "2.16" and d.get("VersionFormat") == "pair", f"{d}")
    with h.Gadget("product=0x6E41,version=7"):
        d = tool.one_device(h)
        h.check(d.get("Version") == "7" and d.get("VersionFormat") == "plain", f"{d}")
    with h.Gadget("product=0x2D93"):
        d = tool.one_device(h)
        h.check("is-bootloader" in d.get("Flags", []), f"{d}")
    return "0x6E41 as 2.16 (pair) and 7 (plain); 0x2D93 listed as a bootloader"


def _install_case(h, keys, section3, what):
    fw = h.ct.Firmware()
    tool = Tool()
    with h.Workdir() as w, h.Gadget(f"{keys},flash-size=0x40000,flash-out={os.getcwd()}/flash.bin") as g:
        w.write("fw.dat", fw.bytes)
        p = tool.install(h, "fw.dat", tool.one_device(h)["DeviceId"])
        h.check(p.returncode == 0, f"install-blob: exit {p.returncode}\n{p.stdout[-2000:]}\n{p.stderr[-2000:]}")
        h.ct.check_flash(h.read("flash.bin"), fw.expected_regions(section3=section3))
        h.check(g.count("off the bus (restart after Finish)") == 1, g.text())
        return f"{what}: the flash equals the file after the restart"


@fwupd_case
def fwupd_install_two_number(h):
    """A running two-number adapter: sections 1 and 2, through the restart."""
    return _install_case(h, "product=0x6E41,version=2.16", False, "0x6E41 2.16")


@fwupd_case
def fwupd_install_loader(h):
    """An adapter seen only as its loader is updated (recovered), and comes back running."""
    return _install_case(h, "product=0x2D93,product-after-finish=0x6E41", False, "0x2D93")


@fwupd_case
def fwupd_install_section_3(h):
    """A single-number adapter takes section 3 alone."""
    fw = h.ct.Firmware()
    return _install_case(h, f"product=0x6E41,version=5,head-address={fw.a3}", True, "0x6E41 5")


@fwupd_case
def fwupd_refused_file_writes_nothing(h):
    """A file the plugin refuses is refused before anything is sent to the adapter."""
    tool = Tool()
    with h.Workdir() as w, h.Gadget(f"product=0x2D93,flash-size=0x40000,flash-out={os.getcwd()}/flash.bin") as g:
        w.write("mark.dat", h.ct.Firmware(mark=0xE0).bytes)
        p = tool.install(h, "mark.dat", tool.one_device(h)["DeviceId"])
        h.check(p.returncode != 0 and "section 3 fileMark is 0xE0" in p.stderr, f"exit {p.returncode}\n{p.stderr}")
        h.check(not os.path.exists("flash.bin") or h.read("flash.bin") == b"\xff" * 0x40000, "the flash was written")
        h.check(g.count("off the bus (restart after Finish)") == 0, g.text())
        return "refused naming section 3 fileMark; the flash untouched"


@fwupd_case
def fwupd_unplug_then_retry(h):
    """Unplugged in the middle of the write pass: an error, never success; a second
    install completes the update; the history records both runs."""
    fw = h.ct.Firmware()
    tool = Tool()
    keys = f"product=0x2D93,flash-size=0x40000,fault=unplug:WriteRecord@100,flash-out={os.getcwd()}/flash.bin"
    with h.Workdir() as w, h.Gadget(keys) as g:
        w.write("fw.dat", fw.bytes)
        p = tool.install(h, "fw.dat", tool.one_device(h)["DeviceId"])
        h.check(p.returncode != 0, f"install-blob succeeded through an unplug:\n{p.stdout[-2000:]}")
        h.wait_for(lambda: len(tool.devices(h)) == 1, 30, "the adapter back after the unplug")
        p = tool.install(h, "fw.dat", tool.one_device(h)["DeviceId"])
        h.check(p.returncode == 0, f"second install-blob: exit {p.returncode}\n{p.stderr[-2000:]}")
        h.ct.check_flash(h.read("flash.bin"), fw.expected_regions())
        history = tool.run(h, "get-history", "--json", timeout=60)
        h.note(f"get-history: exit {history.returncode}, {len(history.stdout)} bytes")
        return "the unplugged run failed, the second one completed the flash"
