#!/usr/bin/env python3
"""fwupd's emulation data of one update of the adapter (fwupd/tests/emulation-demo-2.16.zip,
recorded through the daemon against the USB gadget by the VM case
fwupd_daemon_emulation_save) replayed without a device: fwupdtool emulation-load of the
archive with the demo cabinet installs it, the plugin's install reading and writing
exactly the recorded events, one by one, in order; a cabinet of another 2.16 file fails
at the first write that was not recorded.

When the plugin's exchange changes on purpose, record the archive again: run that VM case
and copy build/e2e-logs/fwupd-emulation-korbex.zip over the kept one.

Exit 77 (skipped) only when fwupd is not installed.
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "cli"))
from cli_test import Firmware  # noqa: E402
import fwupd_build

failures, passed = [], []


def check(ok, what):
    print(("ok    " if ok else "FAIL  ") + what)
    (passed if ok else failures).append(what)


def replay(out, archive, cab, work):
    """fwupdtool emulation-load ARCHIVE CAB with the module, its state in a scratch folder
    and no system bus (a running daemon is left alone)."""
    state = tempfile.mkdtemp(dir=work)
    env = dict(os.environ, LANG="C.UTF-8", FWUPD_LIBDIR_PKG=os.path.join(out, "plugins"),
               FWUPD_DATADIR_QUIRKS=os.path.join(out, "quirks.d"), FWUPD_LOCALSTATEDIR=state,
               STATE_DIRECTORY=os.path.join(state, "lib"), CACHE_DIRECTORY=os.path.join(state, "cache"),
               DBUS_SYSTEM_BUS_ADDRESS=f"unix:path={state}/no-bus")
    p = subprocess.run(["fwupdtool", "--plugins", "korbex", "-vv", "emulation-load", archive, cab,
                        "--allow-reinstall", "--force", "-y"],
                       capture_output=True, text=True, env=env, stdin=subprocess.DEVNULL, timeout=120)
    p.log = p.stdout + p.stderr
    return p


def main():
    a, out = fwupd_build.start(lambda a: ["--tool", a.tool])
    archive = os.path.join(a.root, "fwupd", "tests", "emulation-demo-2.16.zip")
    cab = os.path.join(out, "korbex-adapter-demo-2.16.cab")
    with zipfile.ZipFile(archive) as z:
        phases = {n: [e for d in json.loads(z.read(n))["UsbDevices"] for e in d.get("Events") or []]
                  for n in z.namelist()}
    install = [e["Id"] for e in phases.get("install.json", [])]
    check(phases.get("setup.json") and len(install) > 1000,
          f"the archive holds the setup and the install ({len(install)} install events)")

    with tempfile.TemporaryDirectory() as work:
        p = replay(out, archive, cab, work)
        check(p.returncode == 0, f"emulation-load of the archive with the demo cabinet installs it (exit {p.returncode})"
              + ("" if p.returncode == 0 else "\n" + p.log[-3000:]))
        # fwupd takes the next recorded event of a read or write's id, skipping others:
        # the install phase replayed whole takes every recorded event, in order.
        phase = p.log.partition("install phase now install")[2].partition("install phase now attach")[0]
        used = re.findall(r"found event with ID \S+ \[(#[0-9a-f]+)\]", phase)
        first = next((i for i, (x, y) in enumerate(zip(used, install)) if x != y), None)
        check(used == install, f"the install took the {len(install)} recorded events one by one, in order "
              f"(took {len(used)}, the first that differs: {first})")

        other = os.path.join(work, "other.dat")
        with open(other, "wb") as f:
            f.write(Firmware().bytes)  # also 2.16, other lengths and bytes
        made = subprocess.run([sys.executable, os.path.join(a.root, "fwupd", "cabinet", "make-cabinet"),
                               "--tool", a.tool, "--dat", other,
                               "--template", os.path.join(a.root, "fwupd", "cabinet", "demo.metainfo.xml.in"),
                               "--quirk", os.path.join(a.root, "fwupd", "korbex.quirk"), "--date", "2026-12-13",
                               "--epoch", "1797120000", "--output-dir", work, "--stem", "other"],
                              capture_output=True, text=True)
        check(made.returncode == 0, f"make-cabinet packs another 2.16 file {made.stderr.strip()}".strip())
        p = replay(out, archive, os.path.join(work, "other-2.16.cab"), work)
        check(p.returncode != 0 and "no event with ID Write:" in p.log,
              f"another 2.16 file against the archive fails at a write that was not recorded (exit {p.returncode})")

    print(f"{len(passed)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
