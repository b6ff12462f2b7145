#!/usr/bin/env python3
"""fwupdtool firmware-parse, with the korbex plugin module, judges every file as
korbex-update inspect does: the same files accepted, the same refused, with the same
field and words. One table over files made by make-demo-firmware (the simulator's
generator) and by tests/cli's Firmware (good ones and every kind of refusal).

Exit 77 (skipped) only when fwupd is not installed.
"""
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "cli"))
from cli_test import Firmware, header  # noqa: E402  (the files tests/cli refuses)
import fwupd_build


def files(tool, folder):
    """(name, bytes) of every file judged."""
    made = []
    for sizes, seed in (("", 1), ("0,0,0", 1), ("0,4096,4096", 1), ("4096,0,100", 3), ("8192,4096,12288", 9)):
        path = os.path.join(folder, "demo.dat")
        args = [tool, "make-demo-firmware", path, "--seed", str(seed)] + (["--sizes", sizes] if sizes else [])
        subprocess.run(args, check=True, capture_output=True)
        with open(path, "rb") as f:
            made.append((f"demo {sizes or 'default'} seed {seed}", f.read()))
    good = Firmware().bytes
    l1, l2 = 2 * 4096 + 300, 4096 + 10
    made += [
        ("Firmware()", good),
        ("fileMark 0xE0", Firmware(mark=0xE0).bytes),
        ("fileMark 0xFF", Firmware(mark=0xFF).bytes),
        ("pid 0x4B51", Firmware(pid=0x4B51).bytes),
        ("pid 1", Firmware(pid=1).bytes),
        ("section 3 cut short", good[:-100]),
        ("10 bytes", good[:10]),
        ("empty", b""),
        ("only section 1", header(100) + bytes(100)),
        ("header 2 cut", good[:28 + l1 + 10]),
        ("section 2 cut", good[:56 + l1 + 100]),
        ("header 3 cut", good[:56 + l1 + l2 + 27]),
        ("section 1 length past 32 bits", header(0xFFFFFFF0) + bytes(64)),
        ("section 2 length past 32 bits", header(100) + bytes(100) + header(0xFFFFFF00, load=0x20000) + bytes(64)),
        ("section 2 wraps addresses", Firmware(a2=0xFFFFF000).bytes),
        ("section 3 wraps addresses", Firmware(a3=0xFFFFF000).bytes),
        ("section 2 off the grid", Firmware(a2=0x20010).bytes),
        ("section 3 off the grid", Firmware(a3=0x8800).bytes),
        ("section 2 inside section 1", Firmware(s1=3 * 4096, a2=0x2000).bytes),
        ("section 2 right after section 1", Firmware(s1=3 * 4096, a2=0x3000).bytes),
        ("section 3 far", Firmware(a3=0x80000).bytes),
        ("section 1 empty", Firmware(s1=0).bytes),
        ("section 3 empty", Firmware(s3=0).bytes),
        ("section 2 empty", Firmware(s2=0).bytes),
        ("one-block section 1", Firmware(s1=1000).bytes),
        ("trailing bytes", good + bytes(5000)),
    ]
    return made


# fwupd refuses a file before the plugin's parser sees it in one case: an empty stream
# (its own words). The verdict is the same; the words are fwupd's.
FWUPD_OWN_WORDS = {"empty": "stream size 0x0 is smaller than offset 0x0"}


def inspect_verdict(tool, path):
    r = subprocess.run([tool, "--json", "inspect", path], capture_output=True, text=True)
    v = json.loads(r.stdout)["verdict"]
    if v["ok"]:
        return "accepted"
    reason = v["reason"]
    if "writtenSet" in v:
        reason = f"written set {v['writtenSet']}: {reason}"
    return reason


def fwupd_verdict(plugins, path):
    env = dict(os.environ, FWUPD_LIBDIR_PKG=plugins, LANG="C.UTF-8")
    r = subprocess.run(["fwupdtool", "firmware-parse", path, "korbex"], capture_output=True, text=True,
                       env=env, stdin=subprocess.DEVNULL, timeout=60)
    if r.returncode == 0:
        if "<firmware gtype=\"FuKorbexFirmware\">" not in r.stdout:
            return f"exit 0 without the parsed firmware: {r.stdout[-300:]!r}"
        return "accepted"
    lines = [l for l in r.stderr.splitlines() if l.strip()]
    return lines[-1] if lines else f"exit {r.returncode} without a message"


def main():
    # Builds the module when needed, runs fwupd's source checker on the plugin and checks
    # that fwupdtool loads the module.
    a, out = fwupd_build.start(lambda a: ["--check"])
    plugins = os.path.join(out, "plugins")

    rows, failed, refused = [], 0, 0
    with tempfile.TemporaryDirectory() as folder:
        for name, data in files(a.tool, folder):
            path = os.path.join(folder, "f.dat")
            with open(path, "wb") as f:
                f.write(data)
            want, got = inspect_verdict(a.tool, path), fwupd_verdict(plugins, path)
            same = got == FWUPD_OWN_WORDS.get(name, want) and (want == "accepted") == (got == "accepted")
            failed += not same
            refused += want != "accepted"
            rows.append((name, want, "same" if same else got))
    width = max(len(r[0]) for r in rows)
    print(f"{'file':<{width}}  {'korbex-update inspect':<60}  fwupdtool firmware-parse")
    for name, want, got in rows:
        print(f"{name:<{width}}  {want:<60}  {got}")
    print(f"{len(rows)} files, {refused} refused by inspect")
    print(f"{len(rows) - failed} passed, {failed} failed")
    # A table in which nothing is refused, or nothing accepted, would prove little.
    if refused == 0 or refused == len(rows):
        print("the table must hold accepted and refused files")
        return 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
