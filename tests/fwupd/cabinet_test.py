#!/usr/bin/env python3
"""The cabinet archive scripts/fwupd makes of the demo firmware, as fwupd and the
distribution service read it: exactly the .dat and its metainfo; the .dat is the file
make-demo-firmware writes; appstreamcli validates the metainfo; its checksums are the
.dat's, its release version the one the confirmation shows for the file, its GUIDs those
of the quirk's instance ids as fwupd hashes them, its version format and protocol the
plugin's; fwupdtool get-details (with the plugin loaded) reads it, and refuses it once
one byte of the .dat is changed. make-cabinet takes the version from any file it is
given, refuses to pack a refused file, and gives the same bytes in another time zone
and umask.

Exit 77 (skipped) only when fwupd is not installed.
"""
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import uuid
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "cli"))
from cli_test import Firmware  # noqa: E402
import fwupd_build

LANG = "{http://www.w3.org/XML/1998/namespace}lang"
failures, passed = [], []


def check(ok, what):
    print(("ok    " if ok else "FAIL  ") + what)
    (passed if ok else failures).append(what)


def members(cab, folder):
    subprocess.run(["gcab", "--extract", "--directory", folder, cab], check=True, capture_output=True)
    return sorted(os.listdir(folder))


def get_details(plugins, cab):
    env = dict(os.environ, FWUPD_LIBDIR_PKG=plugins, LANG="C.UTF-8")
    return subprocess.run(["fwupdtool", "get-details", cab], capture_output=True, text=True, env=env,
                          stdin=subprocess.DEVNULL, timeout=120)


def texts(node, path):
    """{language: text} of the <p> under node/path; "" is English (no xml:lang)."""
    return {p.get(LANG, ""): " ".join(p.text.split()) for p in node.findall(path + "/p")}


def make_cabinet(root, tool, dat, folder, env=None):
    return subprocess.run([sys.executable, os.path.join(root, "fwupd", "cabinet", "make-cabinet"), "--tool", tool,
                           "--dat", dat, "--template", os.path.join(root, "fwupd", "cabinet", "demo.metainfo.xml.in"),
                           "--quirk", os.path.join(root, "fwupd", "korbex.quirk"), "--date", "2026-12-13",
                           "--epoch", "1797120000", "--output-dir", folder, "--stem", "t"],
                          capture_output=True, text=True, env=env)


def check_cabinet(root, tool, plugins, cab, dat_bytes, version, work):
    """Every rule of the metainfo and the cabinet, for a cabinet of dat_bytes."""
    name = os.path.basename(cab)[:-len(".cab")]
    out = os.path.join(work, "x-" + name)
    os.makedirs(out)
    check(members(cab, out) == [name + ".dat", name + ".metainfo.xml"], f"{name}: holds the .dat and the metainfo alone")
    with open(os.path.join(out, name + ".dat"), "rb") as f:
        dat = f.read()
    check(dat == dat_bytes, f"{name}: the .dat is the file packed")
    meta = os.path.join(out, name + ".metainfo.xml")
    v = subprocess.run(["appstreamcli", "validate", "--no-net", "--pedantic", meta], capture_output=True, text=True)
    complaints = [l for l in v.stdout.splitlines() if re.match(r"[EW]:", l)]
    check(v.returncode == 0 and not complaints, f"{name}: appstreamcli validate --pedantic: exit {v.returncode}, "
                                                f"{len(complaints)} errors or warnings {' | '.join(complaints)}".strip())
    c = ET.parse(meta).getroot()
    release = c.find("releases/release")
    check(release.get("version") == version, f"{name}: release version {release.get('version')} (want {version})")
    sums = {s.get("type"): (s.get("filename"), s.get("target"), s.text) for s in release.findall("checksum")}
    want = {"sha1": (name + ".dat", "content", hashlib.sha1(dat).hexdigest()),
            "sha256": (name + ".dat", "content", hashlib.sha256(dat).hexdigest())}
    check(sums == want, f"{name}: checksums are the .dat's: {sums}")
    for where, node in (("component", c), ("release", release)):
        t = texts(node, "description")
        check(set(t) == {"", "zh_CN"} and re.search(r"[\u4e00-\u9fff]", t["zh_CN"]) and
              re.fullmatch(r"[ -~]+", t[""]), f"{name}: {where} description in English and Chinese")
    with open(os.path.join(root, "fwupd", "korbex.quirk"), encoding="utf-8") as f:
        ids = re.findall(r"^\[(.+)\]$", f.read(), re.MULTILINE)
    # fwupd's instance-id hash: a name-based SHA-1 UUID in the DNS namespace
    guids = sorted(str(uuid.uuid5(uuid.NAMESPACE_DNS, i)) for i in ids)
    got = sorted(p.text for p in c.findall("provides/firmware[@type='flashed']"))
    check(sorted(ids) == ["HIDRAW\\VEN_35B2&DEV_2D93", "HIDRAW\\VEN_35B2&DEV_6E41"] and got == guids,
          f"{name}: GUIDs {got} are those of {ids}")
    custom = {v.get("key"): v.text for v in c.findall("custom/value")}
    with open(os.path.join(root, "fwupd", "fu-korbex-device.c"), encoding="utf-8") as f:
        protocol = re.search(r'fu_device_add_protocol\(device, "([^"]+)"\)', f.read())[1]
    check(custom.get("LVFS::VersionFormat") == "pair" and custom.get("LVFS::UpdateProtocol") == protocol,
          f"{name}: version format and protocol {custom} (plugin: {protocol})")

    d = get_details(plugins, cab)
    ok = d.returncode == 0 and f"New version:      {version}" in d.stdout and all(g in d.stdout for g in guids)
    check(ok, f"{name}: fwupdtool get-details reads it, version {version} and both GUIDs" +
          ("" if ok else f" (exit {d.returncode}): {d.stdout.strip()[-300:]} {d.stderr.strip()[-300:]}"))
    # One byte of the .dat changed, the metainfo kept: fwupd checks the checksum we wrote.
    bad = os.path.join(work, "bad-" + name)
    os.makedirs(bad)
    shutil.copy(meta, bad)
    with open(os.path.join(bad, name + ".dat"), "wb") as f:
        f.write(dat[:5000] + bytes([dat[5000] ^ 1]) + dat[5001:])
    subprocess.run(["gcab", "--create", "--nopath", bad + ".cab"] + [os.path.join(bad, m) for m in sorted(os.listdir(bad))],
                   check=True)
    d = get_details(plugins, bad + ".cab")
    check(d.returncode != 0 and "checksum invalid" in d.stdout + d.stderr,
          f"{name}: fwupdtool get-details refuses it with one byte of the .dat changed (exit {d.returncode})")


def main():
    a, out = fwupd_build.start(lambda a: ["--tool", a.tool])
    plugins = os.path.join(out, "plugins")
    cabs = sorted(f for f in os.listdir(out) if f.endswith(".cab"))
    check(cabs == ["korbex-adapter-demo-2.16.cab"], f"scripts/fwupd made one cabinet: {cabs}")
    if failures:
        return 1

    with tempfile.TemporaryDirectory() as work:
        demo = os.path.join(work, "demo.dat")
        subprocess.run([a.tool, "make-demo-firmware", demo], check=True, capture_output=True)
        with open(demo, "rb") as f:
            check_cabinet(a.root, a.tool, plugins, os.path.join(out, cabs[0]), f.read(), "2.16", work)

        # Another file: its own version words, not the demo's.
        other = os.path.join(work, "other.dat")
        with open(other, "wb") as f:
            f.write(Firmware(versions=(3, 7, 0x22)).bytes)
        made = [os.path.join(work, n) for n in ("a", "b")]
        for folder, tz, mask in ((made[0], "UTC", 0o022), (made[1], "Asia/Shanghai", 0o077)):
            os.makedirs(folder)
            old = os.umask(mask)
            r = make_cabinet(a.root, a.tool, other, folder, dict(os.environ, TZ=tz))
            os.umask(old)
            check(r.returncode == 0, f"make-cabinet packs other.dat ({tz}, umask {mask:03o}) {r.stderr.strip()}".strip())
        with open(other, "rb") as f:
            check_cabinet(a.root, a.tool, plugins, os.path.join(made[0], "t-3.7.cab"), f.read(), "3.7", work)
        with open(os.path.join(made[0], "t-3.7.cab"), "rb") as x, open(os.path.join(made[1], "t-3.7.cab"), "rb") as y:
            check(x.read() == y.read(), "make-cabinet: the same bytes in another time zone and umask")

        # A file korbex-update refuses is never packed.
        refused = os.path.join(work, "refused.dat")
        with open(refused, "wb") as f:
            f.write(Firmware(mark=0xE0).bytes)
        folder = os.path.join(work, "refused")
        os.makedirs(folder)
        r = make_cabinet(a.root, a.tool, refused, folder)
        check(r.returncode != 0 and "fileMark" in r.stderr and os.listdir(folder) == [],
              f"make-cabinet refuses a file whose fileMark is 0xE0 and writes nothing: {r.stderr.strip()}")

    print(f"{len(passed)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
