"""The start the fwupd tests share: their command line (--tool, --root and any extra
value), exit 77 (skipped) where fwupd is not installed, and build/fwupd made (or
brought up to date) by scripts/fwupd with the test's own arguments."""
import argparse
import os
import shutil
import subprocess
import sys


def start(build_args=lambda a: [], extra=()):
    """The parsed arguments and build/fwupd; ends the process when it cannot go on."""
    p = argparse.ArgumentParser()
    for name in ("--tool", "--root", *extra):
        p.add_argument(name, required=True)
    a = p.parse_args()
    if shutil.which("fwupdtool") is None:
        print("fwupd is not installed: skipped")
        sys.exit(77)
    build = subprocess.run([os.path.join(a.root, "scripts", "fwupd"), *build_args(a)], capture_output=True, text=True)
    if build.returncode != 0:
        print(f"scripts/fwupd failed:\n{build.stdout}\n{build.stderr}")
        sys.exit(1)
    print(build.stdout, end="")
    return a, os.path.join(a.root, "build", "fwupd")
