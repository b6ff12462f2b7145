#!/usr/bin/env python3
"""korbex-fwupd-plugin_VERSION_amd64.deb as packaging/fwupd-plugin/make-deb makes it from
what scripts/fwupd built: its files in fwupd's folders and nothing else, Depends on the
exact fwupd installed, the packaged (stripped) module loaded by fwupdtool from where the
package puts it, no RUNPATH, the copyright file with the plugin's LGPL-2.1+ and fwupd's
notices, the changelog, lintian without an error or a warning, and the same bytes when
packed again under another umask and time zone.

Exit 77 (skipped) only when fwupd is not installed.
"""
import gzip
import os
import re
import subprocess
import sys
import tempfile
import fwupd_build

failures, passed = [], []


def check(ok, what):
    print(("ok    " if ok else "FAIL  ") + what)
    (passed if ok else failures).append(what)


def out(*args, **kw):
    return subprocess.run(list(args), capture_output=True, text=True, check=True, **kw).stdout.strip()


def main():
    a, built = fwupd_build.start(lambda a: ["--tool", a.tool], extra=("--version",))
    fwupd_version = out("dpkg-query", "-W", "-f=${Version}", "fwupd")
    libdir_pkg = f"{out('pkg-config', '--variable=libdir', 'fwupd')}/fwupd-{out('pkg-config', '--modversion', 'fwupd')}"
    name = f"korbex-fwupd-plugin_{a.version}_amd64.deb"
    epoch = out("git", "-C", a.root, "log", "-1", "--format=%ct")

    with tempfile.TemporaryDirectory() as work:
        made = []
        for folder, tz, mask in (("a", "UTC", 0o022), ("b", "Asia/Shanghai", 0o077)):
            old = os.umask(mask)
            r = subprocess.run([os.path.join(a.root, "packaging", "fwupd-plugin", "make-deb"), built, a.version,
                                os.path.join(work, folder)], capture_output=True, text=True,
                               env=dict(os.environ, TZ=tz, SOURCE_DATE_EPOCH=epoch))
            os.umask(old)
            check(r.returncode == 0, f"make-deb ({tz}, umask {mask:03o}) {r.stderr.strip()}".strip())
            if r.returncode != 0:
                return 1
            with open(os.path.join(work, folder, name), "rb") as f:
                made.append(f.read())
        check(made[0] == made[1], "the same bytes under another umask and time zone")
        deb = os.path.join(work, "a", name)

        depends = out("dpkg-deb", "-f", deb, "Depends")
        check(re.match(rf"fwupd \(= {re.escape(fwupd_version)}\), ", depends) and "libc6" in depends,
              f"Depends: {depends}")
        files = sorted(line.split()[-1].lstrip(".") for line in out("dpkg-deb", "-c", deb).splitlines()
                       if line.startswith("-"))
        want = sorted([f"{libdir_pkg}/libfu_plugin_korbex.so", "/usr/share/fwupd/quirks.d/korbex.quirk",
                       "/usr/share/doc/korbex-fwupd-plugin/copyright",
                       "/usr/share/doc/korbex-fwupd-plugin/changelog.gz"])
        check(files == want, f"files {files}")

        root = os.path.join(work, "root")
        out("dpkg-deb", "-x", deb, root)
        module = root + libdir_pkg + "/libfu_plugin_korbex.so"
        dynamic = out("readelf", "-d", module)
        sections = out("readelf", "-S", "-W", module)
        check("RUNPATH" not in dynamic and "RPATH" not in dynamic, "the module has no RUNPATH")
        check(".symtab" not in sections and ".debug_info" not in sections, "the module is stripped")
        with open(module, "rb") as f:
            check(a.root.encode() not in f.read(), "the module holds no path of the build")
        with open(os.path.join(a.root, "fwupd", "korbex.quirk"), "rb") as x, \
                open(root + "/usr/share/fwupd/quirks.d/korbex.quirk", "rb") as y:
            check(x.read() == y.read(), "the quirk is fwupd/korbex.quirk")
        r = subprocess.run(["fwupdtool", "get-plugins", "--json"], capture_output=True, text=True,
                           env=dict(os.environ, FWUPD_LIBDIR_PKG=root + libdir_pkg), stdin=subprocess.DEVNULL,
                           timeout=120)
        check(r.returncode == 0 and '"Name" : "korbex"' in r.stdout, "fwupdtool loads the packaged module")

        doc = root + "/usr/share/doc/korbex-fwupd-plugin"
        with open(doc + "/copyright", encoding="utf-8") as f:
            copyright = f.read()
        check(re.search(r"^Files: \*\nCopyright: 2026 Korbex Update developers\nLicense: LGPL-2\.1\+$", copyright,
                        re.MULTILINE) is not None and "/usr/share/common-licenses/LGPL-2.1" in copyright,
              "copyright: our files under LGPL-2.1+")
        check(f"Debian package: fwupd {fwupd_version}" in copyright and "Files: fwupd/" in copyright,
              "copyright: fwupd's notices, its file patterns under its name")
        with gzip.open(doc + "/changelog.gz", "rt", encoding="utf-8") as f:
            first = f.readline()
        check(first.startswith(f"korbex-fwupd-plugin ({a.version})"), f"changelog: {first.strip()}")

        r = subprocess.run(["lintian", "--fail-on", "error,warning", deb], capture_output=True, text=True)
        tags = [l for l in r.stdout.splitlines() if re.match(r"[EW]: ", l)]
        check(r.returncode == 0 and not tags, f"lintian: exit {r.returncode}, {len(tags)} errors or warnings "
                                              f"{' | '.join(tags)}".strip())

    print(f"{len(passed)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
