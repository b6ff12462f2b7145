#!/usr/bin/env python3
"""The fwupd plugin's loader exchange writes, report by report, what korbex-update
writes: for each case korbex-update updates the simulated adapter with --trace, and
link_replay (built by scripts/fwupd with the module) runs the plugin's version query
and update against that trace, every write compared byte for byte and every read
answered from it. One table: both written sets, the loader product, blocks already
equal, a loader that keeps a part of section 1, refused and lost reports, a block
stored wrong, a lost version reply.

Exit 77 (skipped) only when fwupd is not installed.
"""
import os
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
import fwupd_build

# (name, --simulate keys, the update's ending, a flash image to start from: the case whose flash-out it is)
CASES = [
    ("sections 1 and 2", "product=0x6E41,version=2.16", "success", None),
    ("section 3 alone", "product=0x6E41,version=7,beta=3", "success", None),
    ("loader product", "product=0x2D93", "success", None),
    ("blocks already equal", "product=0x6E41,version=2.16", "success", "sections 1 and 2"),
    ("loader keeps 8 KiB", "product=0x2D93,loader-size=8192", "success", None),
    ("record refused 3 times", "product=0x6E41,fault=nak:WriteRecord@5x3", "success", None),
    # the head is checked whether or not SaveHead was acknowledged: unsaved, it fails
    ("SaveHead refused", "product=0x2D93,fault=nak:SaveHead", "failure", None),
    ("version reply lost once", "product=0x6E41,fault=drop:Version@1", "success", None),
    ("leading pieces refused", "product=0x2D93,fault=nak:WriteData@1x*", "failure", None),
    ("a record stored wrong", "product=0x2D93,fault=corrupt:WriteRecord@3", "failure", None),
]


def run_case(tool, replay, folder, name, keys, ending, start):
    safe = name.replace(" ", "-")
    trace, flash = os.path.join(folder, safe + ".trace"), os.path.join(folder, safe + ".bin")
    sim = f"--simulate={keys},flash-out={flash}"
    if start:
        sim += ",flash-in=" + os.path.join(folder, start.replace(" ", "-") + ".bin")
    r = subprocess.run([tool, sim, "--trace", trace, "-y", "flash", os.path.join(folder, "fw.dat")],
                       capture_output=True, text=True, timeout=300)
    want_rc = 0 if ending == "success" else 1
    if r.returncode != want_rc:
        return name, False, f"korbex-update exit {r.returncode}, expected {want_rc}: {r.stderr.strip()[-200:]}"
    p = subprocess.run([replay, os.path.join(folder, "fw.dat"), trace, keys.split(",")[0].split("=")[1], ending],
                       capture_output=True, text=True, timeout=120)
    return name, p.returncode == 0, (p.stdout + p.stderr).strip().replace(trace + ": ", "")


def main():
    a, out = fwupd_build.start()
    replay = os.path.join(out, "module", "link_replay")
    with tempfile.TemporaryDirectory() as folder:
        # Two sections 1 blocks and one of section 2, section 3 of two blocks and a bit:
        # small, so each case is the 2 s wait before Finish and little else.
        subprocess.run([a.tool, "make-demo-firmware", os.path.join(folder, "fw.dat"), "--sizes",
                        "12288,4096,8300"], check=True, capture_output=True)
        first = [c for c in CASES if c[3] is None]
        later = [c for c in CASES if c[3] is not None]
        with ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(lambda c: run_case(a.tool, replay, folder, *c), first))
            results += list(pool.map(lambda c: run_case(a.tool, replay, folder, *c), later))
    width = max(len(r[0]) for r in results)
    failed = 0
    for name, ok, text in results:
        failed += not ok
        lines = text.splitlines() or [""]
        print(f"{name:<{width}}  {'ok  ' if ok else 'FAIL'}  {lines[0]}")
        for extra in lines[1:]:
            print(f"{'':<{width}}        {extra}")
    print(f"{len(results) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
