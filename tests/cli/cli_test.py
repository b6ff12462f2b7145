#!/usr/bin/env python3
"""Black-box tests of korbex-update: runs the built tool as a user would and checks
exit codes, output, JSON, the trace file and the simulated adapter's flash.

  cli_test.py --tool PATH [--emulator RUNNER] CASE   runs one case (CTest runs each alone)
  cli_test.py --list [--wine]                        names the cases (the Wine subset)

Firmware files are built here from the file layout (28-byte little-endian headers
and their data), independently of the C++ fixture generator.
"""
import argparse
import hashlib
import json
import os
import pty
import re
import select
import struct
import subprocess
import sys
import tempfile
import time

TOOL = None
EMULATOR = []
CASES = {}
WINE_CASES = set()

# Loader command codes as they appear in a written report.
WRITE_DATA, ERASE, FINISH, WRITE_RECORD = 0x03, 0x04, 0x07, 0x0B
QUERY_LOADER, SAVE_HEAD, CHECK_BLOCK, SET_IMAGE_INFO = 0xC1, 0xC2, 0xC3, 0xC4
WRITING = {ERASE, WRITE_DATA, WRITE_RECORD}

EXIT = {"ok": 0, "failed": 1, "usage": 2, "no-adapter": 3, "file-refused": 4, "cancelled": 5,
        "cannot-open": 6, "loader-silent": 7, "output-failed": 9}


def case(wine=False):
    def register(fn):
        CASES[fn.__name__] = fn
        if wine:
            WINE_CASES.add(fn.__name__)
        return fn
    return register


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


# --- firmware files -----------------------------------------------------------------

def header(length, version=1, beta=0, load=0, pid=0x4B50, mark=0xE1):
    h = struct.pack("<HHIII", version, beta, load, length, pid) + bytes(4) + bytes([mark]) + bytes(7)
    assert len(h) == 28
    return h


def pattern(n, seed):
    # A simple LCG: distinct bytes per section and block, reproducible.
    out = bytearray(n)
    x = seed * 2654435761 & 0xFFFFFFFF
    for i in range(n):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = x >> 16 & 0xFF
    return bytes(out)


class Firmware:
    """A three-section file and where its bytes belong in flash."""

    def __init__(self, s1=2 * 4096 + 300, s2=4096 + 10, s3=2 * 4096, a2=0x20000, a3=0x8000,
                 versions=(2, 16, 0x21), beta1=0, beta3=0, mark=0xE1, pid=0x4B50, seed=7):
        self.d1, self.d2, self.d3 = pattern(s1, seed), pattern(s2, seed + 1), pattern(s3, seed + 2)
        self.a2, self.a3 = a2, a3
        self.bytes = (header(s1, versions[0], beta1, 0, pid) + self.d1 +
                      header(s2, versions[1], 0, a2, 0) + self.d2 +
                      header(s3, versions[2], beta3, a3, 0, mark) + self.d3)

    def expected_regions(self, loader_size=0, section3=False):
        """(address, bytes) the flash must hold after a successful update: whole 4096-byte
        blocks, the last one carrying what follows in the file, 0xFF past its end."""
        b = self.bytes
        padded = lambda start, n: (b[start:] + b"\xff" * (n + 4096))[: n]
        blocks = lambda length: (length + 4095) // 4096 * 4096
        l1, l2 = len(self.d1), len(self.d2)
        if section3:
            w3 = len(self.d3) - loader_size
            return [(self.a3, padded(84 + l1 + l2 + loader_size, blocks(w3)))]
        w1 = l1 - loader_size
        return [(0, padded(28 + loader_size, blocks(w1))), (self.a2, padded(56 + l1, blocks(l2)))]


def check_flash(flash, regions):
    """The written regions hold the file's blocks and every other byte is still erased."""
    covered = bytearray(len(flash))
    for address, data in regions:
        got = flash[address:address + len(data)]
        if got != data:
            first = next(i for i in range(len(data)) if i >= len(got) or got[i] != data[i])
            raise Failure(f"flash at 0x{address + first:x} differs from the file "
                          f"(block at 0x{address + first // 4096 * 4096:x})")
        covered[address:address + len(data)] = b"\x01" * len(data)
    stray = [i for i in range(len(flash)) if not covered[i] and flash[i] != 0xFF]
    check(not stray, f"flash outside the written blocks changed, first at 0x{stray[0]:x}" if stray else "")


# --- running the tool ----------------------------------------------------------------

class Result:
    def __init__(self, rc, out, err, seconds):
        self.rc, self.out, self.err, self.seconds = rc, out, err, seconds

    def __repr__(self):
        return f"exit {self.rc}\n--- stdout\n{self.out}\n--- stderr\n{self.err}"


def base_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("LC_") and k not in ("LANG", "NO_COLOR")}
    env["LANG"] = "C.UTF-8"
    env.update(extra)
    return env


def run(*args, env=None, stdin=subprocess.DEVNULL, timeout=90):
    start = time.monotonic()
    p = subprocess.run(EMULATOR + [TOOL] + list(args), stdin=stdin, capture_output=True,
                       env=env or base_env(), timeout=timeout)
    if EMULATOR and p.returncode == 1 and not p.stdout and not p.stderr:
        # Every exit but 0 of ours prints why (or a JSON document), so a silent exit 1 is not
        # the program's answer: Wine did it (seen once in CI, cause not found). Say so, with
        # the servers running, and run it once more so the case judges the program's answer.
        servers = subprocess.run(["pgrep", "-a", "wineserver"], capture_output=True, text=True).stdout
        print(f"note: Wine ended {' '.join(args)} with exit 1 and no output; running it again "
              f"(wineservers: {servers.strip() or 'none'})", flush=True)
        p = subprocess.run(EMULATOR + [TOOL] + list(args), stdin=stdin, capture_output=True,
                           env=env or base_env(), timeout=timeout)
    r = Result(p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace"),
               time.monotonic() - start)
    return r


def expect(r, code, what=""):
    if r.rc != code:
        raise Failure(f"{what}: expected exit {code}, got {r!r}")


def one_line_error(r, *needles):
    """The failure is explained in exactly one stderr line that holds every needle."""
    lines = [l for l in r.err.splitlines() if l.strip()]
    check(len(lines) == 1, f"expected one error line, got {r!r}")
    for n in needles:
        check(n in lines[0], f"error line lacks {n!r}: {lines[0]!r}")
    return lines[0]


def parse_json(r):
    try:
        doc = json.loads(r.out)
    except ValueError as e:
        raise Failure(f"stdout is not one JSON document ({e}): {r!r}")
    check(isinstance(doc, dict), "JSON document is not an object")
    check(doc.get("exitCode") == r.rc, f"JSON exitCode {doc.get('exitCode')} but the process exited {r.rc}")
    check(r.err == "", f"--json wrote to stderr: {r.err!r}")
    return doc


def read_trace(path):
    """[(kind, bytes)] of a trace file, checking every line's form."""
    with open(path, encoding="ascii") as f:
        lines = f.read().splitlines()
    check(lines and lines[0] == "# korbex-update trace 1", f"bad first trace line: {lines[:1]}")
    events = []
    hexline = re.compile(r"^([WR])((?: [0-9a-f]{2})+)$")
    for line in lines[1:]:
        if line in ("R timeout", "W failed") or re.fullmatch(r"R error \d+", line):
            events.append((line, b""))
            continue
        m = hexline.match(line)
        check(m, f"malformed trace line {line!r}")
        data = bytes(int(x, 16) for x in m.group(2).split())
        if m.group(1) == "R":
            check(len(data) == 64, f"read line with {len(data)} bytes")
        else:
            check(2 <= len(data) <= 65 and data[0] == 0, f"write line with {len(data)} bytes / id {data[0]}")
        events.append((m.group(1), data))
    return events


def commands_written(events):
    """Loader command codes of the W lines, in order (the version request shows as 0x21)."""
    codes = []
    for kind, data in events:
        if kind != "W" or len(data) < 4 or data[1] != 5:
            continue
        codes.append(WRITE_RECORD if data[2] == WRITE_RECORD else data[2] | data[3] << 8)
    return codes


class Workdir:
    def __enter__(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="korbex-cli-")
        self.old = os.getcwd()
        os.chdir(self.tmp.name)  # relative paths: the same under Wine
        return self

    def __exit__(self, *exc):
        os.chdir(self.old)
        self.tmp.cleanup()

    @staticmethod
    def write(name, data):
        with open(name, "wb") as f:
            f.write(data)
        return name

    @staticmethod
    def read(name):
        with open(name, "rb") as f:
            return f.read()


# --- cases ---------------------------------------------------------------------------

@case(wine=True)
def usage_errors():
    r = run("--help")
    expect(r, 0, "--help")
    for name, code in EXIT.items():
        check(re.search(rf"^\s*{code}\s+{re.escape(name)}\s", r.out, re.M), f"--help lacks exit code {code} {name}")
    for args, needle in [(["--bogus", "list"], "--bogus"),
                         ([], "command is required"),
                         (["flash"], "FILE"),
                         (["inspect", "a.dat", "b.dat"], "b.dat"),
                         (["-q", "-v", "list"], "verbose"),
                         (["frobnicate"], "frobnicate")]:
        r = run(*args)
        expect(r, 2, " ".join(args))
        one_line_error(r, needle)
        check(r.out == "", f"usage error printed on stdout: {r!r}")
    doc = parse_json(run("--json", "--bogus", "list"))
    check(doc["exitName"] == "usage" and "--bogus" in doc["error"]["message"], f"JSON usage error: {doc}")
    r = run("--simulate", "--trace", os.path.join("no-such-dir", "t.txt"), "info")
    expect(r, 2, "trace file not writable")
    one_line_error(r, "t.txt")


@case(wine=True)
def simulate_key_errors():
    with Workdir() as w:
        table = [
            ("bogus=1", "'bogus'"), ("beta=2", "'beta'"), ("beta=16", "'beta'"), ("product=0x1234", "'product'"),
            ("version=1.x", "'version'"), ("version=256", "'version'"), ("loader-size=ten", "'loader-size'"),
            ("erase-unit=-1", "'erase-unit'"), ("flash-size=0", "'flash-size'"), ("head=sideways", "'head'"),
            ("latency-ms=99999999", "'latency-ms'"), ("fault=explode", "'fault'"), ("fault=nak:Bogus", "'fault'"),
            ("flash-in=missing.bin", "'flash-in'"), ("version", "'version'"),
            ("product-after-finish=0x2D94", "'product-after-finish'"), ("head-address=-5", "'head-address'"),
        ]
        for option, needle in table:
            r = run(f"--simulate={option}", "list")
            expect(r, 2, option)
            one_line_error(r, needle)
        w.write("big.bin", b"\0" * 8192)
        r = run("--simulate=flash-size=4096,flash-in=big.bin", "list")
        expect(r, 2, "flash-in larger than flash-size")
        # The unknown-key error and --help list the keys from one table: --help shows
        # every key the parser takes.
        r = run("--simulate=bogus=1", "list")
        m = re.search(r"unknown key \(([^)]*)\)", r.err)
        check(m, f"unknown-key error without the key list: {r!r}")
        keys = m.group(1).split(", ")
        check("lock-path" in keys and len(keys) >= 14, f"keys named: {keys}")
        shown = run("--help").out.split("--simulate keys")[1]
        for key in keys:
            check(re.search(rf"(^|\s){re.escape(key)}=", shown, re.M), f"--help does not show --simulate key {key}")
        one_line_error(r, "flash-in")


@case(wine=True)
def hardware_absent():
    """No adapter on this machine: list, info, verify and flash say so with exit 3."""
    r = run("list")
    if r.rc == 0:
        print("skipped: a real adapter is connected")
        return
    expect(r, 3, "list")
    one_line_error(r, "no supported adapter")
    check(r.out == "", "list printed rows without an adapter")
    doc = parse_json(run("--json", "list"))
    check(doc["adapters"] == [] and doc["exitName"] == "no-adapter", f"JSON list: {doc}")
    with Workdir() as w:
        w.write("fw.dat", Firmware().bytes)
        for args in (["info"], ["verify", "fw.dat"], ["flash", "-y", "fw.dat"], ["--device", "/dev/hidraw99", "info"]):
            r = run(*args)
            expect(r, 3, " ".join(args))
            one_line_error(r)


@case(wine=True)
def list_and_info_simulated():
    r = run("--simulate", "list")
    expect(r, 0, "list")
    check(re.search(r"^simulated\s+35b2:2d93\s+FlashLoader", r.out, re.M), f"list row: {r!r}")
    doc = parse_json(run("--json", "--simulate=product=0x6E41", "list"))
    check(doc["adapters"][0]["family"] == "TwoStage" and doc["adapters"][0]["productId"] == 0x6E41, f"{doc}")
    expect(run("--simulate", "--device", "simulated", "info"), 0, "--device naming the simulated adapter")
    r = run("--simulate", "--device", "elsewhere", "info")
    expect(r, 3, "--device naming no adapter")
    one_line_error(r, "elsewhere")

    # The caption as the dialog shows it: lower-case hex, beta only when present.
    for option, caption in [("version=1.10", "Korbex Update v2.16 (Device: v1.a)"),
                          ("version=1.10,beta=3", "Korbex Update v2.16 (Device: v1.a beta3)"),
                          ("version=0x12,beta=3", "Korbex Update v2.16 (Device: v12 beta3)"),
                          ("version=7", "Korbex Update v2.16 (Device: v7)")]:
        r = run(f"--simulate=product=0x6E41,{option}", "-q", "info")
        expect(r, 0, option)
        check(r.out.strip() == caption, f"info with {option}: {r.out!r}, want {caption!r}")
    doc = parse_json(run("--json", "--simulate=product=0x6E41,version=0x12,beta=3", "info"))
    v = doc["version"]
    check(v["form"] == "single-number" and v["number"] == 0x12 and v["beta"] == 3, f"JSON version: {v}")

    # A FlashLoader adapter is not asked: nothing is written to it.
    with Workdir():
        r = run("--simulate", "--trace", "t.txt", "info")
        expect(r, 0, "FlashLoader info")
        check(commands_written(read_trace("t.txt")) == [], "info wrote to a FlashLoader adapter")
        # A version responder that never answers: bounded, exit 7.
        r = run("--simulate=product=0x6E41,fault=ignore:Version@1x*", "--trace", "t.txt", "info", timeout=30)
        expect(r, 7, "silent version responder")
        one_line_error(r, "version")
        check(r.seconds < 10, f"silent version query took {r.seconds:.1f} s")
        check(commands_written(read_trace("t.txt")).count(0x21) == 1, "version request not sent exactly once")


@case(wine=True)
def inspect_files():
    with Workdir() as w:
        fw = Firmware(versions=(3, 7, 0x15), beta1=5)
        w.write("good.dat", fw.bytes)
        r = run("inspect", "good.dat")
        expect(r, 0, "good file")
        check("firmware V3.7 beta5" in r.out and "firmware V21" in r.out, f"confirmation texts: {r.out}")
        check(re.search(r"^2\s+7\s+0\s+0x00020000\s+4106\s", r.out, re.M), f"section 2 row: {r.out}")
        doc = parse_json(run("--json", "inspect", "good.dat"))
        check(doc["verdict"]["ok"] and doc["fileMark"] == 0xE1, f"verdict: {doc}")
        check([s["length"] for s in doc["sections"]] == [len(fw.d1), len(fw.d2), len(fw.d3)], "lengths")
        check(doc["sections"][1]["loadAddress"] == 0x20000 and doc["sections"][0]["modelCode"] == 0x4B50, "fields")

        truncated = fw.bytes[:-100]
        refused = [
            ("mark.dat", Firmware(mark=0xE0).bytes, "section 3 fileMark"),
            ("pid.dat", Firmware(pid=0x4B51).bytes, "section 1 pid"),
            ("short.dat", truncated, "section 3 length"),
            ("tiny.dat", fw.bytes[:10], "section 1 header"),
            ("only1.dat", header(100) + bytes(100), "section 2 header"),
            ("empty.dat", b"", "section 1 header"),
        ]
        for name, data, field in refused:
            w.write(name, data)
            r = run("inspect", name)
            expect(r, 4, name)
            one_line_error(r, "文件不匹配", field)
            doc = parse_json(run("--json", "inspect", name))
            check(doc["verdict"]["field"] == field, f"{name}: JSON names {doc['verdict'].get('field')!r}")
        r = run("inspect", "missing.dat")
        expect(r, 4, "missing file")
        one_line_error(r, "missing.dat")
        # The mark is accepted from 0xE1 up.
        w.write("ff.dat", Firmware(mark=0xFF).bytes)
        expect(run("inspect", "ff.dat"), 0, "file mark 0xFF")


@case(wine=True)
def flash_sections_1_and_2():
    """A FlashLoader update end to end, then the same file again: nothing is erased."""
    with Workdir() as w:
        fw = Firmware()
        w.write("fw.dat", fw.bytes)
        sim = "--simulate=loader-size=0x100,flash-size=0x40000,flash-out=flash.bin"
        r = run(sim, "--trace", "t.txt", "flash", "-y", "fw.dat")
        expect(r, 0, "update")
        check("Updated successful!" in r.out and "firmware V2.16" in r.out, f"output: {r!r}")
        check_flash(w.read("flash.bin"), fw.expected_regions(loader_size=0x100))
        codes = commands_written(read_trace("t.txt"))
        check(codes[0] == QUERY_LOADER and codes[-2:] == [SET_IMAGE_INFO, FINISH], f"command order {codes[:3]}…{codes[-3:]}")
        blocks = 3 + 2  # (8492 - 256) / 4096 -> 3 blocks, 4106 -> 2 blocks
        check(codes.count(ERASE) == blocks and codes.count(WRITE_RECORD) == 67 * blocks, "erases / records")

        # Already on the adapter: every block is skipped, the run still ends well.
        r = run(sim.replace("flash-out", "flash-in=flash.bin,flash-out"), "--json", "--trace", "t2.txt", "-y",
                "flash", "fw.dat")
        doc = parse_json(r)
        expect(r, 0, "same image again")
        check(doc["ending"] == "Success" and doc["blocks"]["skipped"] == blocks and doc["blocks"]["written"] == 0,
              f"JSON blocks: {doc['blocks']}")
        check(doc["confirmation"] == {"text": "firmware V2.16", "confirmed": True}, f"{doc['confirmation']}")
        check(doc["afterRestart"]["returned"] is True, "adapter not seen after the restart")
        check(not WRITING & set(commands_written(read_trace("t2.txt"))), "erased or wrote an equal image")


@case(wine=True)
def flash_section_3():
    """A single-number TwoStage adapter gets section 3 alone, at its load address."""
    with Workdir() as w:
        fw = Firmware(versions=(2, 16, 0x21), beta3=3)
        w.write("fw.dat", fw.bytes)
        r = run("--simulate=product=0x6E41,product-after-finish=0x2D93,version=5,loader-size=0x80,"
                "flash-size=0x40000,flash-out=flash.bin", "--json", "--trace", "t.txt", "-y", "flash", "fw.dat")
        doc = parse_json(r)
        expect(r, 0, "section-3 update")
        check(doc["writtenSet"] == "section 3" and doc["confirmation"]["text"] == "firmware V33 beta3", f"{doc}")
        # Back under its other product id, still asked for its version as the dialog does.
        after = doc["afterRestart"]
        check(after["adapter"]["productId"] == 0x2D93, f"{after}")
        check(after["version"]["caption"] == "Korbex Update v2.16 (Device: v5)", f"{after}")
        check_flash(w.read("flash.bin"), fw.expected_regions(loader_size=0x80, section3=True))
        codes = commands_written(read_trace("t.txt"))
        # Version request, then the TwoStage QueryLoader before the confirmation, then the real one.
        check(codes[:3] == [0x21, QUERY_LOADER, QUERY_LOADER], f"first commands {codes[:4]}")


@case()
def flash_recoverable_faults():
    """A lost record reply and a stale check reply cost retries, not the update."""
    with Workdir() as w:
        fw = Firmware(s1=3 * 4096, s2=100)
        w.write("fw.dat", fw.bytes)
        r = run("--simulate=fault=drop:WriteRecord@5+stale:CheckBlock@2,flash-out=ok.bin",
                "--trace", "t.txt", "-y", "flash", "fw.dat")
        expect(r, 0, "recoverable faults")
        check_flash(w.read("ok.bin"), fw.expected_regions())
        events = read_trace("t.txt")
        check("R timeout" in [e[0] for e in events], "the dropped reply left no time-out in the trace")
        # The lost acknowledgement makes the same record go out again.
        records = [d[3] for k, d in events if k == "W" and len(d) > 3 and d[1] == 5 and d[2] == WRITE_RECORD]
        check(records[:6] == [0, 1, 2, 3, 4, 4], f"record indexes {records[:6]}")


@case()
def flash_failing_faults():
    """A block that does not verify, or an erase unit the update cannot use: exit 1."""
    with Workdir() as w:
        fw = Firmware(s1=3 * 4096, s2=100)
        w.write("fw.dat", fw.bytes)
        for sim, needle in [("fault=corrupt:WriteRecord@3", "differs"), ("erase-unit=8192", "4096")]:
            r = run(f"--simulate={sim},flash-out=bad.bin", "--trace", "t.txt", "-y", "flash", "fw.dat")
            expect(r, 1, sim)
            check("Updated failed!" in r.out, f"{sim}: no failure text: {r!r}")
            one_line_error(r, needle)
            flash = w.read("bad.bin")
            check(any(flash[a:a + len(d)] != d for a, d in fw.expected_regions()), f"{sim}: flash equals the file")
            check(FINISH not in commands_written(read_trace("t.txt")), f"{sim}: Finish sent after a failure")
        # Nothing is erased when the unit is not 4096.
        check(ERASE not in commands_written(read_trace("t.txt")), "erased with an unsupported unit")


@case()
def flash_erase_never_acknowledged():
    """An erase that is never acknowledged stops the pass after a bounded wait: exit 1."""
    with Workdir() as w:
        fw = Firmware(s1=2 * 4096, s2=0)
        w.write("fw.dat", fw.bytes)
        r = run("--simulate=fault=nak:Erase@1x*", "--trace", "t.txt", "-y", "flash", "fw.dat", timeout=60)
        expect(r, 1, "erase refused for ever")
        check("Updated failed!" in r.out, f"{r!r}")
        one_line_error(r, "erase was not acknowledged")
        check(r.seconds < 20, f"took {r.seconds:.1f} s")
        codes = commands_written(read_trace("t.txt"))
        check(codes.count(ERASE) == 1 and WRITE_DATA not in codes, f"after the refused erase: {codes}")


@case()
def adapter_gone_or_silent():
    """Unplugged mid-update or a loader that never answers: bounded, exit 1 or 7."""
    with Workdir() as w:
        w.write("fw.dat", Firmware(s1=2 * 4096, s2=10).bytes)
        r = run("--simulate=fault=disconnect:WriteRecord@10", "-y", "flash", "fw.dat", timeout=60)
        expect(r, 1, "disconnect")
        one_line_error(r, "went away")
        check(r.seconds < 20, f"disconnect took {r.seconds:.1f} s")
        for args in (["flash", "-y", "fw.dat"], ["verify", "fw.dat"]):
            r = run("--simulate=fault=ignore:QueryLoader@1x*", *args, timeout=30)
            expect(r, 7, " ".join(args) + " with a silent loader")
            one_line_error(r, "BOOT")
            check(r.seconds < 10, f"silent loader took {r.seconds:.1f} s")


@case(wine=True)
def refused_files_send_nothing():
    with Workdir() as w:
        w.write("mark.dat", Firmware(mark=0xE0).bytes)
        w.write("pid.dat", Firmware(pid=1).bytes)
        for name in ("mark.dat", "pid.dat"):
            for product in ("0x2D93", "0x6E41"):
                r = run(f"--simulate=product={product}", "--trace", "t.txt", "-y", "flash", name)
                expect(r, 4, f"{name} on {product}")
                one_line_error(r, "文件不匹配")
                check(commands_written(read_trace("t.txt")) == [], f"{name}: something was sent")
        # Refused by the loader's answer: section 1 is shorter than the loader part.
        w.write("fw.dat", Firmware(s1=1000).bytes)
        r = run("--simulate=loader-size=4096", "--trace", "t.txt", "-y", "flash", "fw.dat")
        expect(r, 4, "section shorter than the loader")
        one_line_error(r, "shorter than the loader size")
        codes = commands_written(read_trace("t.txt"))
        check(QUERY_LOADER in codes and not WRITING & set(codes), f"sent {codes}")
        r = run("--simulate", "flash", "-y", "nothere.dat")
        expect(r, 4, "missing file")
        one_line_error(r, "nothere.dat")


@case(wine=True)
def confirmation_without_terminal():
    with Workdir() as w:
        w.write("fw.dat", Firmware().bytes)
        r = run("--simulate", "--trace", "t.txt", "flash", "fw.dat")
        expect(r, 5, "no terminal, no -y")
        one_line_error(r, "-y", "firmware V2.16")
        # FlashLoader: nothing goes out before the confirmation.
        check(commands_written(read_trace("t.txt")) == [], "sent before the confirmation")
        doc = parse_json(run("--json", "--simulate=product=0x6E41", "--trace", "t.txt", "flash", "fw.dat"))
        check(doc["exitName"] == "cancelled" and "-y" in doc["error"]["message"], f"{doc}")
        check(commands_written(read_trace("t.txt")) == [0x21, QUERY_LOADER], "TwoStage: more than version + query")


@case()
def verify_flash():
    with Workdir() as w:
        fw = Firmware(s1=2 * 4096, s2=4096)
        w.write("fw.dat", fw.bytes)
        image = bytearray(b"\xff" * 0x30000)
        for address, data in fw.expected_regions():
            image[address:address + len(data)] = data
        w.write("good.bin", bytes(image))
        image[0x20000 + 5] ^= 1  # section 2, block 0
        w.write("bad.bin", bytes(image))
        r = run("--simulate=flash-size=0x30000,flash-in=good.bin,flash-out=after.bin", "--trace", "t.txt",
                "verify", "fw.dat")
        expect(r, 0, "verify equal")
        check("3 blocks" in r.out, f"{r!r}")
        check(set(commands_written(read_trace("t.txt"))) == {QUERY_LOADER, CHECK_BLOCK}, "verify sent more than checks")
        check(w.read("after.bin") == w.read("good.bin"), "verify changed the flash")
        r = run("--simulate=flash-size=0x30000,flash-in=bad.bin", "verify", "fw.dat")
        expect(r, 1, "verify differing")
        check(re.search(r"section 2 block 1 at 0x00020000", r.out), f"differing block not listed: {r!r}")
        doc = parse_json(run("--json", "--simulate=flash-size=0x30000,flash-in=bad.bin", "verify", "fw.dat"))
        check(doc["differing"] == 1 and doc["equal"] == 2 and doc["matches"] is False, f"{doc}")


@case()
def chinese_locale():
    """zh_CN speaks Chinese: the dialog's texts, our messages, labels, progress and the
    system's error texts; output in the locale's character set."""
    with Workdir() as w:
        w.write("fw.dat", Firmware().bytes)
        zh = base_env(LANG="zh_CN.UTF-8")
        r = run("--simulate", "flash", "fw.dat", env=zh)
        expect(r, 5, "zh no -y")
        one_line_error(r, "请加 -y")
        r = run("--simulate=fault=ignore:QueryLoader@1x*", "flash", "-y", "fw.dat", env=zh)
        expect(r, 7, "zh silent loader")
        one_line_error(r, "固件更新失败,请将手柄工作在 BOOT 模式")
        # LC_ALL wins over LANG; LC_MESSAGES over LANG.
        r = run("--simulate", "flash", "fw.dat", env=base_env(LANG="zh_CN.UTF-8", LC_ALL="C"))
        one_line_error(r, "pass -y")
        r = run("--simulate", "flash", "fw.dat", env=base_env(LANG="C", LC_MESSAGES="zh_CN.UTF-8"))
        one_line_error(r, "请加 -y")

        # Every label, the progress and the system's error texts in Chinese too.
        r = run("--simulate", "-y", "flash", "fw.dat", env=zh)
        expect(r, 0, "zh flash")
        for text in ("使用模拟接收器", "接收器：simulated", "已由 -y 确认", "进度 100% 第 2 段 第 1/2 块", "写入 5 块"):
            check(text in r.out, f"zh flash lacks {text!r}: {r!r}")
        check(not re.search(r"adapter:|progress|section", r.out), f"English in the Chinese output: {r!r}")
        r = run("inspect", "missing.dat", env=zh)
        one_line_error(r, "无法打开 missing.dat：没有那个文件或目录")
        r = run("inspect", "fw.dat", env=zh)
        check("结论：可以使用" in r.out and "写入集 第 3 段" in r.out, f"zh inspect: {r!r}")

        # Text in the locale's character set: GBK under zh_CN.GBK; JSON stays UTF-8; a
        # locale that names no character set (C) gets UTF-8.
        locales = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.lower().split()
        check("zh_cn.gbk" in locales, "the zh_CN.GBK locale is not installed (scripts/setup makes it)")
        gbk = base_env(LC_ALL="zh_CN.GBK")
        p = subprocess.run(EMULATOR + [TOOL, "--simulate", "flash", "fw.dat"], capture_output=True, env=gbk)
        check(p.returncode == 5 and "请加 -y".encode("gbk") in p.stderr and "使用模拟接收器".encode("gbk") in p.stdout,
              f"GBK locale: {p.stdout!r} {p.stderr!r}")
        check("请加".encode("utf-8") not in p.stderr, f"UTF-8 under a GBK locale: {p.stderr!r}")
        p = subprocess.run(EMULATOR + [TOOL, "--json", "--simulate", "flash", "fw.dat"], capture_output=True, env=gbk)
        check("请加 -y" in json.loads(p.stdout.decode("utf-8"))["error"]["message"], f"JSON under GBK: {p.stdout!r}")
        w.write("mark.dat", Firmware(mark=0xE0).bytes)
        p = subprocess.run(EMULATOR + [TOOL, "inspect", "mark.dat"], capture_output=True, env=base_env(LC_ALL="C"))
        check("文件不匹配".encode("utf-8") in p.stderr, f"C locale: {p.stderr!r}")


@case()
def file_changed_during_flash():
    """The file as opened is what is written and checked, whatever happens to it on disk meanwhile."""
    def truncate(name):
        os.truncate(name, 20000)

    def rewrite_in_place(name):
        with open(name, "r+b") as f:
            f.seek(30000)
            f.write(b"\x5a" * 20000)

    def replace_by_rename(name):
        Workdir.write("other.dat", Firmware(s1=4096, s2=100, s3=100, seed=99).bytes)
        os.rename("other.dat", name)

    with Workdir() as w:
        expect(run("make-demo-firmware", "demo.dat"), 0, "make-demo-firmware")
        original = w.read("demo.dat")
        for change in (truncate, rewrite_in_place, replace_by_rename):
            w.write("t.dat", original)
            p = start("--simulate=latency-ms=3,flash-out=o.bin", "--trace", "trace.txt", "flash", "-y", "t.dat")
            # Changed once the write pass is under way (the file was read before the first report).
            await_trace("trace.txt", TRACE_RECORD, 10, timeout=60)
            change("t.dat")
            check(p.poll() is None, f"{change.__name__}: the update ended before the file was changed")
            out, err = p.communicate(timeout=90)
            check(p.returncode == 0, f"{change.__name__}: exit {p.returncode}\n{out.decode()}{err.decode()}")
            check(w.read("t.dat") != original, f"{change.__name__}: the file did not change")
            r = run("--simulate=flash-in=o.bin", "verify", "demo.dat")
            expect(r, 0, f"{change.__name__}: the flash is not the file as it was opened")


@case()
def file_not_read_whole_is_refused():
    """A file longer than any firmware can be is refused before anything is sent."""
    with Workdir() as w:
        w.write("big.dat", Firmware().bytes)
        os.truncate("big.dat", 64 * 1024 * 1024 + 1)  # sparse: a valid file, then zeros
        for args in (["flash", "-y", "big.dat"], ["verify", "big.dat"]):
            if os.path.exists("t.txt"):
                os.remove("t.txt")
            r = run("--simulate", "--trace", "t.txt", *args)
            expect(r, 4, " ".join(args))
            one_line_error(r, "big.dat")
            check("Updated" not in r.out, f"{args[0]}: {r!r}")
            check(not os.path.exists("t.txt") or not [e for e in read_trace("t.txt") if e[0] == "W"],
                  f"{args[0]}: something was sent")
        expect(run("inspect", "big.dat"), 4, "inspect")


@case(wine=True)
def one_verdict_for_a_file():
    """inspect, verify and flash judge a file alike, and a refused file sends no loader
    command: sections that wrap the address space or hold nothing, a load address off the
    4096-byte erase grid, a section 2 that starts inside section 1's blocks."""
    with Workdir() as w:
        for sizes in ("0,0,0", "0,4096,4096"):
            expect(run("make-demo-firmware", f"s{sizes[0]}{sizes[2]}.dat", "--sizes", sizes), 0, sizes)
        w.write("wrap.dat", Firmware(a2=0xFFFFF000).bytes)  # section 2's second block wraps to address 0
        w.write("off-grid-2.dat", Firmware(a2=0x20010).bytes)
        w.write("inside-1.dat", Firmware(s1=3 * 4096, a2=0x2000).bytes)  # section 1 writes up to 0x3000
        w.write("off-grid-3.dat", Firmware(a3=0x8800).bytes)
        both = ("product=0x2D93", "product=0x6E41")  # a two-number TwoStage takes sections 1 and 2 too
        # (file, the written set that refuses it, words of the reason, adapters that take that set)
        files = [("wrap.dat", "sections 1 and 2", "loadAddress", both),
                 ("s00.dat", "sections 1 and 2", "no data", both),
                 ("s04.dat", "sections 1 and 2", "no data", both),
                 ("off-grid-2.dat", "sections 1 and 2", "section 2 loadAddress 0x20010 is not a multiple", both),
                 ("inside-1.dat", "sections 1 and 2", "lies inside section 1", both),
                 ("off-grid-3.dat", "section 3", "section 3 loadAddress 0x8800 is not a multiple",
                  ("product=0x6E41,version=7",))]
        for name, written_set, reason, adapters in files:
            r = run("inspect", name)
            expect(r, 4, f"inspect {name}")
            one_line_error(r, "文件不匹配", written_set, reason)
            doc = parse_json(run("--json", "inspect", name))
            check(doc["verdict"]["ok"] is False, f"{name}: JSON verdict {doc['verdict']}")
            verdicts = {s["set"]: s["verdict"]["ok"] for s in doc["writtenSets"]}
            check(verdicts[written_set] is False, f"{name}: per-set verdicts {verdicts}")
            for adapter in adapters:
                for args in (["flash", "-y", name], ["verify", name]):
                    for old in ("t.txt", "o.bin"):
                        if os.path.exists(old):
                            os.remove(old)
                    r = run(f"--simulate={adapter},flash-out=o.bin", "--trace", "t.txt", *args)
                    expect(r, 4, f"{' '.join(args)} on {adapter}")
                    one_line_error(r, "文件不匹配", written_set, reason)
                    # A TwoStage adapter is asked its version (which decides the set), as the
                    # dialog asks at connect; no loader command follows.
                    allowed = [0x21] if "0x6E41" in adapter else []
                    sent = commands_written(read_trace("t.txt"))
                    check(sent == allowed, f"{args[0]} {name} on {adapter}: sent {sent}")
                    check(not os.path.exists("o.bin") or w.read("o.bin") == b"\xff" * (1 << 20),
                          f"{args[0]} {name} on {adapter}: flash written")
        # The verdict is the set's: a single-number adapter takes section 3 alone, so the
        # file without sections 1 and 2 is flashed there, by this tool as by the dialog.
        expect(run("--simulate=product=0x6E41,version=7", "flash", "-y", "s04.dat"), 0, "section 3 alone")
        # A file both sets accept keeps both verdicts.
        w.write("good.dat", Firmware().bytes)
        doc = parse_json(run("--json", "inspect", "good.dat"))
        check(all(s["verdict"]["ok"] for s in doc["writtenSets"]), f"{doc['writtenSets']}")

        # Where the adapter's flash ends is not in the file: section 3 beyond it is left to
        # the loader, whose first erase fails, and nothing is written.
        w.write("far.dat", Firmware(a3=0x80000).bytes)
        expect(run("inspect", "far.dat"), 0, "a load address the file cannot know to be too far")
        r = run("--simulate=product=0x6E41,version=7,flash-size=0x40000,flash-out=far.bin", "--trace", "t.txt", "-y",
                "flash", "far.dat")
        expect(r, 1, "section 3 beyond the adapter's flash")
        one_line_error(r, "section 3 block 1 at 0x00080000 not written", "erase was not acknowledged")
        check(w.read("far.bin") == b"\xff" * 0x40000, "something was written")
        check(commands_written(read_trace("t.txt")).count(ERASE) == 1, "more than the first erase was sent")


def run_on_terminal(args, env, answer=None, timeout=60):
    """Runs the tool with stdin, stdout and stderr on a pseudo-terminal."""
    master, slave = pty.openpty()
    p = subprocess.Popen(EMULATOR + [TOOL] + args, stdin=slave, stdout=slave, stderr=slave, env=env)
    os.close(slave)
    out = b""
    deadline = time.monotonic() + timeout
    answered = False
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.2)
        if ready:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
            if answer is not None and not answered and b"[y/N]" in out:
                os.write(master, answer)
                answered = True
        elif p.poll() is not None:
            break
    p.wait(timeout=5)
    os.close(master)
    return p.returncode, out.decode("utf-8", "replace")


@case(wine=True)
def chinese_file_names():
    """Names in Chinese for every file the tool reads or writes: each file is made and
    found under its own name (on Windows through the wide API, not the ANSI code page),
    and messages and JSON give the name as it was typed."""
    names = {"firmware": "演示固件.dat", "trace": "跟踪.txt", "in": "闪存输入.bin", "out": "闪存输出.bin"}
    with Workdir() as w:
        expect(run("make-demo-firmware", names["firmware"]), 0, "make-demo-firmware")
        w.write(names["in"], b"\x5a" * 4096)
        r = run(f"--simulate=flash-in={names['in']},flash-out={names['out']}", "--trace", names["trace"], "-y",
                "flash", names["firmware"])
        expect(r, 0, "flash")
        check(sorted(os.listdir(".")) == sorted(names.values()), f"files made: {sorted(os.listdir('.'))}")
        check(commands_written(read_trace(names["trace"]))[-1] == FINISH, "the trace does not end with Finish")
        expect(run(f"--simulate=flash-in={names['out']}", "verify", names["firmware"]), 0, "verify flash-out")
        doc = parse_json(run("--json", "inspect", names["firmware"]))
        check(doc["file"]["path"] == names["firmware"] and doc["verdict"]["ok"], f"{doc['file']}")
        r = run("inspect", "缺失.dat")
        expect(r, 4, "a missing file")
        one_line_error(r, "缺失.dat")


@case()
def terminal_prompt_progress_and_colour():
    with Workdir() as w:
        w.write("fw.dat", Firmware().bytes)
        rc, out = run_on_terminal(["--simulate", "flash", "fw.dat"], base_env(TERM="xterm"), answer=b"n\n")
        check(rc == 5 and "firmware V2.16" in out and "cancelled" in out, f"answered no: exit {rc}\n{out}")
        rc, out = run_on_terminal(["--simulate=latency-ms=1", "flash", "fw.dat"], base_env(TERM="xterm"),
                                  answer=b"y\n")
        check(rc == 0 and "\r[" in out and "100%" in out, f"no progress bar on a terminal: exit {rc}\n{out}")
        check("\x1b[32mUpdated successful!" in out, f"success not in colour: {out!r}")
        rc, out = run_on_terminal(["--simulate", "-y", "flash", "fw.dat"], base_env(TERM="xterm", NO_COLOR="1"))
        check(rc == 0 and "\x1b[" not in out, f"NO_COLOR ignored: exit {rc} {out!r}")


@case(wine=True)
def demo_firmware_file():
    with Workdir():
        r = run("make-demo-firmware", "demo.dat", "--sizes", "5000,4096,100", "--seed", "3")
        expect(r, 0, "make-demo-firmware")
        doc = parse_json(run("--json", "inspect", "demo.dat"))
        check([s["length"] for s in doc["sections"]] == [5000, 4096, 100] and doc["verdict"]["ok"], f"{doc}")


# --- what a failure message says ------------------------------------------------------

@case()
def flash_check_without_answer():
    """A check whose reply is lost is not a block that differs: the message and the JSON say
    no answer, and a later verify finds the block equal."""
    with Workdir() as w:
        fw = Firmware(s1=3 * 4096, s2=100)
        w.write("fw.dat", fw.bytes)
        # Checks 1-4: write pass; 5 and 6: check pass; 7: head block 1, after SaveHead.
        sim = "--simulate=flash-size=0x30000,fault=drop:CheckBlock@7,flash-out=f.bin"
        r = run(sim, "-y", "flash", "fw.dat")
        expect(r, 1, "a lost check reply")
        check("Updated failed!" in r.out, f"{r!r}")
        line = one_line_error(r, "head block 1 of section 1", "did not answer")
        check("differs" not in line, f"a lost reply reported as a difference: {line!r}")
        doc = parse_json(run("--json", sim, "-y", "flash", "fw.dat"))
        blocks = doc["blocks"]
        check(doc["cause"] == "CheckUnanswered" and blocks["differing"] == [] and blocks["notWritten"] == [], f"{doc}")
        check([(b["section"], b["block"], b["phase"]) for b in blocks["unanswered"]] == [(1, 1, "head check")],
              f"{blocks}")
        r = run("--simulate=flash-size=0x30000,flash-in=f.bin", "verify", "fw.dat")
        expect(r, 0, "verify after the lost reply")


@case()
def flash_stopped_pass_says_not_written():
    """Blocks the write pass never wrote (a record refused past the bound) are reported as not
    written, with the cause, never as differing after writing."""
    with Workdir() as w:
        w.write("fw.dat", Firmware(s1=3 * 4096, s2=0).bytes)
        sim = "--simulate=fault=nak:WriteRecord@5x*"
        r = run(sim, "-y", "flash", "fw.dat", timeout=60)
        expect(r, 1, "record refused for ever")
        line = one_line_error(r, "section 1 block 1 at 0x00000000 not written", "record was refused",
                              "write pass of section 1 stopped there")
        check("differs" not in line, f"an unwritten block reported as differing: {line!r}")
        doc = parse_json(run("--json", sim, "-y", "flash", "fw.dat", timeout=60))
        blocks = doc["blocks"]
        check(blocks["differing"] == [] and blocks["unanswered"] == [], f"{blocks}")
        check([(b["block"], b["cause"]) for b in blocks["notWritten"]] == [(1, "RecordFailed")], f"{blocks}")
        check(doc["cause"] == "RecordFailed" and "differs" not in doc["error"]["message"], f"{doc}")


@case()
def one_block_numbering():
    """Blocks are counted from 1 alike in the progress, the -v lines, the messages and the
    JSON of flash and verify, block n of section 1 at 0x(n-1)000; the last line names the
    block that failed first (an erase refused at the second block stops the pass there)."""
    with Workdir() as w:
        fw = Firmware(s1=4 * 4096, s2=0)
        w.write("fw.dat", fw.bytes)
        sim = "--simulate=flash-size=0x30000,fault=nak:Erase@2"
        r = run(sim, "-v", "-y", "flash", "fw.dat", timeout=60)
        expect(r, 1, "an erase refused at the second block")
        one_line_error(r, "section 1 block 2 at 0x00001000 not written", "erase was not acknowledged",
                       "stopped there")
        shown = {int(n): int(a, 16) for n, a in re.findall(r"section 1 block (\d+) at 0x([0-9a-f]{8})", r.out)}
        check(shown and all(a == (n - 1) * 4096 for n, a in shown.items()), f"-v lines: {shown}")
        progress = [int(n) for n in re.findall(r"^progress +\d+% section 1 block (\d+)/4$", r.out, re.M)]
        check(progress == [1], f"progress lines: {progress}")
        doc = parse_json(run("--json", sim, "-y", "flash", "fw.dat", timeout=60))
        check([(b["block"], b["address"]) for b in doc["blocks"]["notWritten"]] == [(2, 0x1000)], f"{doc['blocks']}")
        check(doc["error"]["message"].startswith("section 1 block 2 at 0x00001000"), f"{doc['error']}")

        w.write("in.bin", b"\xff" * 0x30000)
        r = run("--simulate=flash-size=0x30000,flash-in=in.bin", "-v", "verify", "fw.dat")
        expect(r, 1, "verify of an erased flash")
        progress = [int(n) for n in re.findall(r"^progress +\d+% section 1 block (\d+)/4$", r.out, re.M)]
        listed = {int(n): int(a, 16) for n, a in re.findall(r"section 1 block (\d+) at 0x([0-9a-f]{8})", r.out)}
        check(progress == [1, 2, 3, 4] and sorted(listed) == [1, 2, 3, 4], f"verify: {progress} {listed}")
        check(all(a == (n - 1) * 4096 for n, a in listed.items()), f"verify lines: {listed}")
        doc = parse_json(run("--json", "--simulate=flash-size=0x30000,flash-in=in.bin", "verify", "fw.dat"))
        check([(b["block"], b["address"]) for b in doc["blocks"]] == [(n, (n - 1) * 4096) for n in (1, 2, 3, 4)],
              f"{doc['blocks']}")


@case()
def verify_lost_reply_and_adapter_gone():
    """verify: a lost reply is counted apart from differing blocks; an adapter unplugged
    mid-way is reported as gone (exit 1), not as a flash that differs, and is asked no more."""
    with Workdir() as w:
        fw = Firmware(s1=3 * 4096, s2=4096)
        w.write("fw.dat", fw.bytes)
        image = bytearray(b"\xff" * 0x30000)
        for address, data in fw.expected_regions():
            image[address:address + len(data)] = data
        w.write("good.bin", bytes(image))
        base = "--simulate=flash-size=0x30000,flash-in=good.bin"
        doc = parse_json(run("--json", base + ",fault=drop:CheckBlock@2", "verify", "fw.dat"))
        check(doc["exitCode"] == 1 and doc.get("unanswered") == 1 and doc["differing"] == 0 and doc["equal"] == 3,
              f"{doc}")
        check(doc.get("adapterGone") is False and "did not answer" in doc["error"]["message"], f"{doc}")
        check([b["answered"] for b in doc["blocks"]] == [True, False, True, True], f"{doc['blocks']}")

        gone = base + ",fault=unplug:CheckBlock@3"
        r = run(gone, "--trace", "t.txt", "verify", "fw.dat", timeout=30)
        expect(r, 1, "unplugged during verify")
        line = one_line_error(r, "went away")
        check("differs" not in line and "differs" not in r.out, f"{r!r}")
        check(commands_written(read_trace("t.txt")).count(CHECK_BLOCK) == 3, "checks sent after the adapter left")
        doc = parse_json(run("--json", gone, "verify", "fw.dat", timeout=30))
        check(doc.get("adapterGone") is True and doc["differing"] == 0 and doc.get("unanswered") == 1, f"{doc}")
        check(len(doc["blocks"]) == 3 and "went away" in doc["error"]["message"], f"{doc}")


@case()
def restart_wait_as_long_as_it_was():
    """The message about an adapter that did not come back names the wait that happened."""
    with Workdir() as w:
        w.write("fw.dat", Firmware(s1=4096, s2=0).bytes)
        # Finish never reaches the simulated adapter: it does not restart, and the wait ends at once.
        r = run("--simulate=fault=ignore:Finish", "-y", "flash", "fw.dat")
        expect(r, 0, "update verified, adapter not back")
        m = re.search(r"did not come back within (?:the )?([0-9.]+) s", r.out + r.err)
        check(m, f"no restart message: {r!r}")
        check(float(m.group(1)) <= r.seconds, f"claims {m.group(1)} s in a run of {r.seconds:.1f} s")
        doc = parse_json(run("--json", "--simulate=fault=ignore:Finish", "-y", "flash", "fw.dat"))
        after = doc["afterRestart"]
        check(after["returned"] is False and 0 <= after.get("waitedMs", -1) < 1000, f"{after}")


# --- the program's surroundings: signals, closed pipes, the files the user named -----

def start(*args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw):
    """The tool running in the background (POSIX cases: they signal it). A trace of an
    earlier run is removed first, so await_trace sees this run's."""
    if "--trace" in args and os.path.exists(args[args.index("--trace") + 1]):
        os.remove(args[args.index("--trace") + 1])
    return subprocess.Popen(EMULATOR + [TOOL] + list(args), stdin=subprocess.DEVNULL, stdout=stdout,
                            stderr=stderr, env=base_env(), **kw)


def finish(p, timeout=60):
    try:
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
        raise Failure(f"still running after {timeout} s")
    return Result(p.returncode, (out or b"").decode("utf-8", "replace"), (err or b"").decode("utf-8", "replace"), 0)


def await_trace(path, prefix, count=1, timeout=30):
    """Waits until the trace holds count W lines starting with prefix (the command's bytes)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(path, encoding="ascii", errors="replace") as f:
                if sum(1 for l in f if l.startswith(prefix)) >= count:
                    return
        except FileNotFoundError:
            pass
        time.sleep(0.02)
    raise Failure(f"the trace never showed {count} x {prefix!r}")


TRACE_RECORD, TRACE_ERASE, TRACE_CHECK = "W 00 05 0b", "W 00 05 04 00", "W 00 05 c3 00"


def trace_lines(path):
    try:
        with open(path, encoding="ascii", errors="replace") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def await_trace_lines(path, condition, timeout=30):
    """Waits until condition(the trace's lines) holds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        lines = trace_lines(path)
        try:
            if condition(lines):
                return
        except StopIteration:  # what it looks for is not there yet
            pass
        time.sleep(0.02)
    raise Failure(f"the trace never showed what was awaited ({len(trace_lines(path))} lines)")


def check_partial_flash(flash, regions, size):
    """A stopped update left a flash of the right size in which every byte is erased or the file's."""
    check(len(flash) == size, f"flash-out holds {len(flash)} bytes, not {size}")
    covered = bytearray(len(flash))
    complete = True
    for address, data in regions:
        got = flash[address:address + len(data)]
        bad = [i for i in range(len(data)) if got[i] not in (data[i], 0xFF)]
        check(not bad, f"flash at 0x{address + bad[0]:x} is neither erased nor the file's" if bad else "")
        complete &= got == data
        covered[address:address + len(data)] = b"\x01" * len(data)
    check(all(covered[i] or flash[i] == 0xFF for i in range(len(flash))), "flash changed outside the written blocks")
    check(not complete, "a stopped update left the whole image written")


@case()
def signals_stop_between_exchanges():
    """SIGHUP (a closed terminal), SIGINT and SIGTERM stop flash at the next safe point:
    exit 1, never "Updated successful!", the trace whole, flash-out written and consistent."""
    import signal
    with Workdir() as w:
        fw = Firmware(s1=4 * 4096, s2=4096)
        w.write("fw.dat", fw.bytes)
        for sig in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM):
            p = start("--simulate=latency-ms=3,flash-size=0x30000,flash-out=o.bin", "--trace", "t.txt",
                      "-y", "flash", "fw.dat")
            await_trace("t.txt", TRACE_RECORD, 80)  # inside the second block
            p.send_signal(sig)
            r = finish(p)
            expect(r, 1, f"{sig.name} during flash")
            check("Updated successful!" not in r.out, f"{sig.name}: success claimed: {r!r}")
            one_line_error(r, "stopped on request", "partly written")
            codes = commands_written(read_trace("t.txt"))  # every line well formed
            check(SAVE_HEAD not in codes and FINISH not in codes, f"{sig.name}: went on to {codes[-3:]}")
            check_partial_flash(w.read("o.bin"), fw.expected_regions(), 0x30000)


@case()
def stop_acts_within_one_read():
    """Ctrl-C in the middle of a long wait (an erase never acknowledged: 50 reads, 10 s)
    acts within one read, and verify's stop says nothing was written."""
    import signal
    with Workdir() as w:
        w.write("fw.dat", Firmware(s1=2 * 4096, s2=0).bytes)
        p = start("--simulate=fault=nak:Erase@1x*", "--trace", "t.txt", "-y", "flash", "fw.dat")
        await_trace("t.txt", TRACE_ERASE)
        # Inside the wait: two of its reads have timed out.
        await_trace_lines("t.txt", lambda lines: lines[next(i for i, l in enumerate(lines)
                                                           if l.startswith(TRACE_ERASE)):].count("R timeout") >= 2)
        before = trace_lines("t.txt")
        p.send_signal(signal.SIGINT)
        r = finish(p)
        expect(r, 1, "Ctrl-C in the erase wait")
        one_line_error(r, "stopped on request")
        # The read under way when the signal came may end; no other begins (the wait had 48 to go).
        after = trace_lines("t.txt")[len(before):]
        reads = [l for l in after if l.startswith("R")]
        check(len(reads) <= 2 and not [l for l in after if l.startswith("W")],
              f"after Ctrl-C: {len(reads)} more reads, then {after[len(reads):][:5]}")

        p = start("--simulate=latency-ms=150", "--trace", "t.txt", "verify", "fw.dat")
        await_trace("t.txt", TRACE_CHECK)
        p.send_signal(signal.SIGINT)
        r = finish(p)
        expect(r, 1, "Ctrl-C during verify")
        line = one_line_error(r, "stopped on request", "writes nothing")
        check("partly written" not in line and "flash again" not in line, f"verify speaks of writing: {line}")


@case()
def closed_pipe_finishes_the_run():
    """`flash -y fw.dat | head -1`: the reader goes away; the update goes on to its end
    (exit 0), the trace and flash-out are whole. Also with stderr on the same pipe."""
    with Workdir() as w:
        fw = Firmware()
        w.write("fw.dat", fw.bytes)
        for merged in (False, True):
            p = start("--simulate=latency-ms=1,flash-out=o.bin", "--trace", "t.txt", "-y", "flash", "fw.dat",
                      stderr=subprocess.STDOUT if merged else subprocess.PIPE)
            first = p.stdout.readline()
            p.stdout.close()  # as head -1 does
            try:
                p.wait(timeout=60)
            except subprocess.TimeoutExpired:
                p.kill()
                raise Failure("the tool did not end after its reader went away")
            err = b"" if merged else p.stderr.read()
            check(p.returncode == 0, f"closed pipe (stderr merged: {merged}): exit {p.returncode}, first line "
                                     f"{first!r}, stderr {err!r}")
            check(err == b"", f"stderr: {err!r}")
            check(commands_written(read_trace("t.txt"))[-1] == FINISH, "the trace does not end with Finish")
            check_flash(w.read("o.bin"), fw.expected_regions())


@case()
def no_output_lands_on_another_file():
    """A file the run writes (--trace, flash-out, make-demo-firmware's FILE) naming a file
    it reads (the firmware file, flash-in) or another output, under any spelling (./x,
    x/../x, a hard link, a symlink, a file not made yet), is refused before anything is
    opened: exit 2, every file as it was. One adapter's flash-in and flash-out may be one
    file. inspect does not touch the trace; an empty or unwritable trace is exit 2."""
    with Workdir() as w:
        fw = Firmware()
        w.write("fw.dat", fw.bytes)
        os.link("fw.dat", "hard.dat")
        os.symlink("fw.dat", "soft.dat")
        os.symlink("later.bin", "dangling.bin")  # later.bin does not exist
        os.mkdir("sub")
        w.write("in.bin", b"\x11" * 4096)
        w.write("out.bin", b"\x22" * 4096)
        table = [
            # (arguments, the file that must stay as it was, words of the error)
            (["--simulate", "--trace", "fw.dat", "-y", "flash", "fw.dat"], "fw.dat", "--trace"),
            (["--simulate", "--trace", "./fw.dat", "verify", "fw.dat"], "fw.dat", "--trace"),
            (["--simulate", "--trace", "hard.dat", "-y", "flash", "fw.dat"], "fw.dat", "--trace"),
            (["--simulate=flash-in=in.bin", "--trace", "in.bin", "info"], "in.bin", "--trace"),
            (["--simulate=flash-out=out.bin", "--trace", "./out.bin", "info"], "out.bin", "--trace"),
            (["--simulate=flash-out=new.bin", "--trace", "new.bin", "info"], "new.bin", "--trace"),
            (["--simulate=flash-out=dangling.bin", "--trace", "later.bin", "info"], "later.bin", "--trace"),
            (["--simulate=flash-out=fw.dat", "-y", "flash", "fw.dat"], "fw.dat", "flash-out"),
            (["--simulate=flash-out=sub/../soft.dat", "verify", "fw.dat"], "fw.dat", "flash-out"),
            (["--simulate=flash-out=hard.dat", "-y", "flash", "fw.dat"], "fw.dat", "flash-out"),
            (["--simulate=flash-out=q.bin", "--simulate=flash-out=./q.bin", "-y", "flash", "--all", "fw.dat"],
             "q.bin", "flash-out"),
            (["--simulate=flash-out=q.bin", "--simulate=flash-out=sub/../q.bin", "verify", "--all", "fw.dat"],
             "q.bin", "flash-out"),
            (["--simulate=flash-in=in.bin", "--simulate=flash-out=in.bin", "-y", "flash", "--all", "fw.dat"],
             "in.bin", "flash-out"),
            (["--simulate=flash-in=in.bin", "make-demo-firmware", "./in.bin"], "in.bin", "output file"),
        ]
        for args, victim, needle in table:
            before = w.read(victim) if os.path.exists(victim) else None
            r = run(*args)
            expect(r, 2, " ".join(args))
            one_line_error(r, needle, "same file")
            check(r.out == "", f"{' '.join(args)}: the run started: {r!r}")
            after = w.read(victim) if os.path.exists(victim) else None
            check(after == before, f"{' '.join(args)}: {victim} changed")

        # One adapter's flash-in and flash-out may be one file: the adapter kept across runs.
        w.write("keep.bin", b"\xff" * 0x40000)
        keep = "--simulate=flash-size=0x40000,flash-in=keep.bin,flash-out=keep.bin"
        expect(run(keep, "-y", "flash", "fw.dat"), 0, "flash-in and flash-out one file")
        check_flash(w.read("keep.bin"), fw.expected_regions())
        expect(run(keep, "verify", "fw.dat"), 0, "the kept adapter holds the update")

        for trace in ("t.txt", "fw.dat"):
            r = run("--trace", trace, "inspect", "fw.dat")
            expect(r, 0, f"inspect --trace {trace}")
        check(not os.path.exists("t.txt"), "inspect created its trace file")
        check(w.read("fw.dat") == fw.bytes, "inspect --trace fw.dat changed the file")
        for trace in ("", "/dev/full"):
            r = run("--simulate", "--trace", trace, "info")
            expect(r, 2, f"--trace {trace!r}")
            one_line_error(r, "trace")


@case(wine=True)
def trace_file_is_one_runs():
    """Two runs naming one --trace file: the second is refused before it opens an adapter
    (exit 2, naming the run that writes it) and leaves the file alone; the first run's
    trace is whole. Once the first has ended the name is free again."""
    with Workdir() as w:
        w.write("fw.dat", Firmware(s1=4 * 4096, s2=4096).bytes)
        p = start("--simulate=latency-ms=3", "--trace", "t.txt", "-y", "flash", "fw.dat")
        await_trace("t.txt", TRACE_RECORD, 20)
        for name, args in (("t.txt", ["info"]), (os.path.join(".", "t.txt"), ["-y", "flash", "fw.dat"])):
            r = run("--simulate", "--trace", name, *args)
            expect(r, 2, f"{args[0]} naming the trace of a running flash as {name}")
            # Windows does not say who holds the lock.
            one_line_error(r, "another run" if EMULATOR else f"another run (korbex-update, pid {p.pid})", "t.txt")
        expect(finish(p), 0, "the run that writes the trace")
        events = read_trace("t.txt")  # every line well formed: no second header, no hole
        codes = commands_written(events)
        check(codes[0] == QUERY_LOADER and codes[-1] == FINISH, f"the first run's trace: {codes[:2]}…{codes[-2:]}")
        expect(run("--simulate", "--trace", "t.txt", "info"), 0, "info once the flash has ended")
        check(read_trace("t.txt") == [], "the trace of info holds the flash's reports")


@case()
def lost_output_is_not_success():
    """stdout on a full disk, a trace file that stops being written during the run:
    a warning and exit 9 (output-failed) instead of 0; a failure keeps its own code."""
    import resource
    import signal
    with Workdir() as w:
        w.write("fw.dat", Firmware().bytes)
        for args in (["--simulate", "list"], ["--json", "--simulate", "list"]):
            with open("/dev/full", "wb") as full:
                p = subprocess.run(EMULATOR + [TOOL] + args, stdout=full, stderr=subprocess.PIPE, env=base_env())
            check(p.returncode == EXIT["output-failed"], f"{args} >/dev/full: exit {p.returncode}")
            check(b"standard output" in p.stderr, f"{args}: nothing said: {p.stderr!r}")

        def small_files():
            # The trace may grow to 4000 bytes; a write past that fails (EFBIG).
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (4000, 4000))

        for json_mode in (False, True):
            args = ["--simulate", "--trace", "t.txt", "-y", "flash", "fw.dat"]
            if json_mode:
                args.insert(0, "--json")
            p = subprocess.run(EMULATOR + [TOOL] + args, capture_output=True, env=base_env(), preexec_fn=small_files)
            r = Result(p.returncode, p.stdout.decode(), p.stderr.decode(), 0)
            expect(r, EXIT["output-failed"], f"trace cut short (json: {json_mode})")
            if json_mode:
                doc = parse_json(r)
                check(doc["ending"] == "Success" and any("t.txt" in x for x in doc["warnings"]), f"{doc}")
            else:
                check("Updated successful!" in r.out, f"{r!r}")
                one_line_error(r, "t.txt", "incomplete")
        # A failed update keeps exit 1 (its own code) when the trace is lost too.
        p = subprocess.run(EMULATOR + [TOOL, "--simulate=fault=corrupt:WriteRecord@3", "--trace", "t.txt", "-y",
                                       "flash", "fw.dat"], capture_output=True, env=base_env(), preexec_fn=small_files)
        check(p.returncode == 1 and b"incomplete" in p.stderr, f"failed update: exit {p.returncode} {p.stderr!r}")


@case()
def simulator_files_are_safe():
    """flash-out and lock-path: a directory, device, FIFO or missing folder is refused
    before the first report; flash-out through a symlink is written through and stays a
    link, concurrent runs never mix; flash-in: a directory, /dev/zero or a FIFO is
    refused at once."""
    with Workdir() as w:
        fw = Firmware()
        w.write("fw.dat", fw.bytes)
        os.mkdir("dir")
        os.mkfifo("fifo")
        # lock-path as flash-out: a FIFO would block its open for ever.
        for key in ("flash-out", "lock-path"):
            for target in ("dir", "/dev/null", "fifo", os.path.join("missing", "x.bin")):
                try:
                    r = run(f"--simulate={key}={target}", "-y", "flash", "fw.dat", timeout=20)
                except subprocess.TimeoutExpired:
                    raise Failure(f"{key}={target} did not return")
                expect(r, 2, f"{key}={target}")
                one_line_error(r, f"'{key}'", target)
                check(r.out == "", f"{key}={target}: the run started: {r!r}")
        check(os.path.isdir("dir") and stat_is_fifo("fifo"), "flash-out replaced a directory or FIFO")
        # A lock-path not made yet is made, as a node would be there.
        expect(run("--simulate=lock-path=new-node", "info"), 0, "lock-path of a file not made yet")
        check(os.path.isfile("new-node"), "lock-path was not made")
        for source in ("dir", "/dev/zero", "fifo"):
            try:
                r = run(f"--simulate=flash-in={source}", "list", timeout=10)
            except subprocess.TimeoutExpired:
                raise Failure(f"flash-in={source} did not return")
            expect(r, 2, f"flash-in={source}")
            one_line_error(r, "'flash-in'", source)

        os.symlink("real.bin", "link.bin")  # dangling: real.bin is made
        for _ in range(2):  # then an existing target
            expect(run("--simulate=flash-out=link.bin", "-y", "flash", "fw.dat"), 0, "flash-out through a symlink")
            check(os.path.islink("link.bin") and os.readlink("link.bin") == "real.bin", "the symlink was replaced")
            check_flash(w.read("real.bin"), fw.expected_regions())

        # Several runs at once writing one flash-out: each writes its own temporary file,
        # so every run succeeds and the file is one run's whole flash.
        size = 16 << 20
        images = []
        for i in range(4):
            w.write(f"in{i}.bin", bytes([0x10 + i]) * 4096)
            images.append(bytes([0x10 + i]) * 4096 + b"\xff" * (size - 4096))
        for round_ in range(3):
            ps = [start(f"--simulate=flash-size={size},flash-in=in{i}.bin,flash-out=shared.bin", "info")
                  for i in range(4)]
            results = [finish(p) for p in ps]
            for r in results:
                expect(r, 0, f"concurrent flash-out, round {round_}")
            check(w.read("shared.bin") in images, "the shared flash-out mixes runs")
        left = [n for n in os.listdir(".") if n.startswith("shared.bin") and n != "shared.bin"]
        check(not left, f"temporary files left: {left}")


@case()
def one_program_per_adapter():
    """While flash holds the adapter (lock-path stands for its node), a second flash, an
    info and a verify exit 8 before writing a report or their flash-out, naming the
    holder; list is never refused; the first run succeeds. A holder killed with SIGKILL
    frees the adapter."""
    with Workdir() as w:
        fw = Firmware(s1=4 * 4096, s2=4096)
        w.write("fw.dat", fw.bytes)
        w.write("node", b"")
        keys = "--simulate=lock-path=node,latency-ms=3,flash-size=0x30000"
        p = start(f"{keys},flash-out=o.bin", "--trace", "t1.txt", "-y", "flash", "fw.dat")
        await_trace("t1.txt", TRACE_RECORD, 20)
        w.write("o2.bin", b"mine")
        for args in (["-y", "flash", "fw.dat"], ["info"], ["verify", "fw.dat"]):
            what = " ".join(args)
            r = run(f"{keys},flash-out=o2.bin", "--trace", "t2.txt", *args)
            expect(r, 8, f"{what} while flash runs")
            one_line_error(r, "another program (korbex-update, pid {})".format(p.pid), "is updating this adapter")
            check(read_trace("t2.txt") == [], f"{what}: the refused run wrote reports")
            check(w.read("o2.bin") == b"mine", f"{what}: the refused run wrote its flash-out")
        doc = parse_json(run("--json", keys, "info"))
        check(doc["exitName"] == "busy" and "another program" in doc["error"]["message"], f"{doc}")
        expect(run(keys, "list"), 0, "list while flash runs")
        expect(finish(p), 0, "the run that holds the adapter")
        check_flash(w.read("o.bin"), fw.expected_regions())

        p = start(keys, "--trace", "t1.txt", "-y", "flash", "fw.dat")
        await_trace("t1.txt", TRACE_RECORD, 20)
        p.kill()
        p.wait()
        expect(run(keys, "info"), 0, "info after the holder was killed with SIGKILL")


def stat_is_fifo(path):
    import stat
    return stat.S_ISFIFO(os.lstat(path).st_mode)


@case(wine=True)
def small_messages_and_shapes():
    """make-demo-firmware says why it cannot write (and gives no size for a file it did
    not write); --sizes, --wait and --device name the bad value, an empty one too;
    --json --version/--help are JSON; the help columns line up; info's FlashLoader
    note is one parenthesis; "file" is {"path": …} in every command's JSON."""
    with Workdir() as w:
        os.mkdir("dir")
        for target, why in [("dir", "directory"), (os.path.join("missing", "x.dat"), "missing")]:
            r = run("make-demo-firmware", target)
            expect(r, 2, f"make-demo-firmware {target}")
            line = one_line_error(r, target)
            check("write failed" not in line and why in line.lower(), f"make-demo-firmware {target}: {line}")
            doc = parse_json(run("--json", "make-demo-firmware", target))
            check(doc["file"] == {"path": target} and doc["exitName"] == "usage", f"a size for no file: {doc}")
        for args, needles in [(["make-demo-firmware", "x.dat", "--sizes", "abc"], ["--sizes", "'abc'", "S1,S2,S3"]),
                              (["make-demo-firmware", "x.dat", "--sizes", "1,2"], ["--sizes", "'1,2'"]),
                              (["--simulate", "info", "--wait=abc"], ["--wait", "'abc'", "seconds"]),
                              (["--simulate", "info", "--wait=0"], ["--wait", "'0'", "1 to 86400"]),
                              (["--simulate", "info", "--wait=0x10"], ["--wait", "'0x10'", "seconds"]),
                              (["--simulate", "info", "--wait=+5"], ["--wait", "'+5'"]),
                              (["make-demo-firmware", "x.dat", "--sizes", "1,2,3,"], ["--sizes", "'1,2,3,'"]),
                              (["make-demo-firmware", "x.dat", "--sizes", "0x100000000,1,1"], ["--sizes"]),
                              (["--simulate", "--device", "", "info"], ["--device", "path"]),
                              (["--simulate", "--device=", "info"], ["--device", "path"]),
                              (["--simulate", "info", "--wait="], ["--wait", "''", "seconds"]),
                              (["--simulate", "--wait=", "info"], ["--wait", "''", "seconds"])]:
            r = run(*args)
            expect(r, 2, " ".join(args))
            one_line_error(r, *needles)
        # Byte counts in hex too, either case of the x.
        expect(run("make-demo-firmware", "hex.dat", "--sizes", "0x1000,0X10,7"), 0, "--sizes in hex")
        doc = parse_json(run("--json", "inspect", "hex.dat"))
        check([s["length"] for s in doc["sections"]] == [0x1000, 0x10, 7], f"--sizes 0x1000,0X10,7: {doc['sections']}")

        doc = parse_json(run("--json", "--version"))
        check(re.fullmatch(r"\d+\.\d+", doc["version"]) and re.fullmatch(r"[0-9a-f]{12}(-dirty)?|unknown", doc["commit"])
              and doc["ok"], f"--json --version: {doc}")
        doc = parse_json(run("--json", "--help"))
        check("--simulate" in doc["help"] and doc["ok"], f"--json --help: {doc}")
        doc = parse_json(run("--json", "flash", "--help"))
        check("FILE" in doc["help"], f"--json flash --help: {doc}")

        # Every option's description starts in one column.
        r = run("--help")
        options = r.out.split("Options:")[1].split("Subcommands:")[0]
        rows = [l for l in options.splitlines() if l.strip()]
        columns = set()
        for row in rows:
            m = re.match(r"^(  \S.*?\S) {2,}\S", row)
            check(m, f"--help row without a description column: {row!r}")
            columns.add(m.end() - 1)
        check(len(columns) == 1, f"--help descriptions start in columns {sorted(columns)}:\n{options}")

        r = run("--simulate", "-q", "info")
        expect(r, 0, "FlashLoader info")
        note = r.out.strip().split("  ", 1)[1]
        check(note.count("(") == 1 and note.endswith(")") and "not reported" in note, f"info note: {note!r}")

        w.write("fw.dat", Firmware().bytes)
        for args in (["inspect", "fw.dat"], ["--simulate", "verify", "fw.dat"], ["--simulate", "-y", "flash", "fw.dat"],
                     ["make-demo-firmware", "fw.dat"]):
            doc = parse_json(run("--json", *args))
            check(doc["file"]["path"] == "fw.dat", f"{args[-2]}: file is {doc['file']!r}")


@case()
def options_before_or_after_the_command():
    """Every option does the same before the command and after it; an option of other
    commands is a usage error naming the commands it belongs to."""
    with Workdir() as w:
        w.write("fw.dat", Firmware(s1=4096, s2=0).bytes)
        digest = hashlib.sha256(w.read("fw.dat")).hexdigest()
        two = ["--simulate=flash-out=a.bin", "--simulate=flash-out=b.bin"]

        def trace_written(r):
            return commands_written(read_trace("t.txt"))[-1] == FINISH

        # (options, the command and its operand, the exit code, what the option must have done)
        table = [
            (["--wait=1"], ["info"], 3, lambda r: "appeared within 1 s" in r.err),
            (["--all"], ["flash", "fw.dat"], 0, lambda r: r.out.count("Updated successful!") == 2),
            (["-y"], ["flash", "fw.dat"], 0, lambda r: "confirmed by -y" in r.out),
            (["--json"], ["flash", "fw.dat"], 5, lambda r: parse_json(r)["exitName"] == "cancelled"),
            (["--trace", "t.txt"], ["flash", "fw.dat"], 0, trace_written),
            (["--device", "simulated"], ["info"], 0, lambda r: "adapter: simulated" in r.out),
            (["--device", "elsewhere"], ["info"], 3, lambda r: "elsewhere" in r.err),
            (["--simulate=product=0x6E41,version=7"], ["info"], 0, lambda r: "(Device: v7)" in r.out),
            (["-q"], ["flash", "fw.dat"], 0, lambda r: r.out.strip() == "Updated successful!"),
            (["-v"], ["flash", "fw.dat"], 0, lambda r: "write pass, section 1" in r.out),
            (["--sha256", digest], ["flash", "fw.dat"], 0, lambda r: "Updated successful!" in r.out),
            (["--sizes", "100,0,4096"], ["make-demo-firmware", "d.dat"], 0, lambda r: "4280 bytes" in r.out),
        ]
        # What each row needs besides its option, given before everything else.
        needs = {"--wait=1": ["--simulate", "--device", "nowhere"], "--all": [*two, "-y"], "--json": ["--simulate"],
                 "--device": ["--simulate"], "-q": ["--simulate", "-y"], "-v": ["--simulate", "-y"],
                 "--trace": ["--simulate", "-y"], "-y": ["--simulate"], "--sha256": ["--simulate", "-y"]}
        for options, command, code, did in table:
            base = needs.get(options[0], [])
            for where, args in (("before", [*base, *options, *command]),
                                ("after", [*base, command[0], *options, *command[1:]])):
                r = run(*args)
                expect(r, code, f"{options[0]} {where} the command")
                check(did(r), f"{options[0]} {where} the command did not act: {r!r}")
        for args, needle in [(["--simulate", "--all", "list"], "--all is an option of verify and flash"),
                             (["--simulate", "info", "--sizes", "1,2,3"], "--sizes is an option of make-demo-firmware"),
                             (["--sha256", digest, "inspect", "fw.dat"], "--sha256 is an option of verify and flash")]:
            r = run(*args)
            expect(r, 2, " ".join(args))
            one_line_error(r, needle)


@case(wine=True)
def sha256_pins_the_file():
    """flash and verify --sha256: a file with another digest is refused before anything is
    sent (exit 4, both digests named); a digest that is not 64 hex digits is a usage error."""
    with Workdir() as w:
        w.write("fw.dat", Firmware().bytes)
        right = hashlib.sha256(w.read("fw.dat")).hexdigest()
        wrong = hashlib.sha256(b"another file").hexdigest()
        expect(run("--simulate", "--sha256", right.upper(), "-y", "flash", "fw.dat"), 0, "the file's own digest")
        for args in (["-y", "flash", "fw.dat"], ["verify", "fw.dat"], ["-y", "flash", "--all", "fw.dat"]):
            trace = [] if "--all" in args else ["--trace", "t.txt"]
            if os.path.exists("t.txt"):
                os.remove("t.txt")
            r = run("--simulate", *trace, "--sha256", wrong, *args)
            expect(r, 4, f"{args[-2]} with another digest")
            one_line_error(r, "fw.dat", right, wrong)
            check("Updated" not in r.out, f"{r!r}")
            if trace:
                check(commands_written(read_trace("t.txt")) == [], f"{args[-2]}: sent after the digest differed")
        doc = parse_json(run("--json", "--simulate", "--sha256", wrong, "verify", "fw.dat"))
        check(doc["exitName"] == "file-refused" and right in doc["error"]["message"], f"{doc}")
        for bad in (right[:-1], right + "0", right[:-1] + "g", "", "0x" + right[2:]):
            r = run("--simulate", "--sha256", bad, "verify", "fw.dat")
            expect(r, 2, f"--sha256 {bad!r}")
            one_line_error(r, "--sha256", "64 hex digits")


# --- every adapter at once (--all) -----------------------------------------------------

# Three simulated adapters of both families, each with its own flash-out.
ALL_THREE = [("product=0x2D93", "a.bin"), ("product=0x6E41,version=1.2", "b.bin"), ("product=0x2D93", "c.bin")]


def simulate_all(adapters, extra=""):
    return [f"--simulate={keys},flash-size=0x40000,flash-out={out}{extra}" for keys, out in adapters]


@case()
def flash_all_adapters():
    """flash --all: three simulated adapters updated at once, each flash equal to the
    file, one object per adapter in the JSON, lines prefixed with the adapter's path
    and a summary row for each in the text output."""
    with Workdir() as w:
        fw = Firmware()
        w.write("fw.dat", fw.bytes)
        r = run(*simulate_all(ALL_THREE), "--json", "-y", "flash", "--all", "fw.dat")
        expect(r, 0, "flash --all, JSON")
        doc = parse_json(r)
        paths = [a["path"] for a in doc["adapters"]]
        check(paths == ["simulated:1", "simulated:2", "simulated:3"], f"{paths}")
        for a in doc["adapters"]:
            check(a["exitCode"] == 0 and a["ending"] == "Success" and a["blocks"]["written"] == 5, f"{a}")
            check(a["afterRestart"]["returned"] is True and a["adapter"]["serial"] == f"SIM-000{paths.index(a['path']) + 1}",
                  f"{a}")
        check(doc["adapters"][1]["version"]["caption"] == "Korbex Update v2.16 (Device: v1.2)", f"{doc['adapters'][1]}")
        for _, out in ALL_THREE:
            check_flash(w.read(out), fw.expected_regions())
            os.unlink(out)

        r = run(*simulate_all(ALL_THREE), "-y", "flash", "--all", "fw.dat")
        expect(r, 0, "flash --all, text")
        for i in (1, 2, 3):
            check(f"simulated:{i}: Updated successful!" in r.out, f"no prefixed success line for {i}: {r!r}")
            check(re.search(rf"^simulated:{i}: progress 100% ", r.out, re.M), f"no prefixed progress for {i}: {r!r}")
            check(re.search(rf"^simulated:{i}\s+\S+\s+ok\s+5 written, 0 skipped\s+\d+\.\d$", r.out, re.M),
                  f"no summary row for {i}: {r!r}")
        # One confirmation lists them all.
        check(r.out.count("firmware V2.16") == 3 and r.out.count("confirmed by -y") == 1, f"{r!r}")
        for _, out in ALL_THREE:
            check_flash(w.read(out), fw.expected_regions())

        # verify --all agrees, adapter by adapter.
        r = run(*[s.replace("flash-out", "flash-in=" + out + ",flash-out") for s, (_, out) in
                  zip(simulate_all(ALL_THREE), ALL_THREE)], "--json", "verify", "--all", "fw.dat")
        expect(r, 0, "verify --all after the update")
        check([a["matches"] for a in parse_json(r)["adapters"]] == [True] * 3, f"{r!r}")


@case()
def flash_all_one_fails_alone():
    """One adapter failing (a corrupt block, leaving the bus, a silent loader) fails
    alone: the others are written whole, and the exit code is the worst of the runs
    (failed before loader-silent before ok)."""
    fw = Firmware(s1=3 * 4096, s2=100)
    # The fault of each adapter (None: none) and the run's exit code.
    table = [
        ([None, "corrupt:WriteRecord@3", None], 1),
        (["disconnect:WriteRecord@30", None, None], 1),
        ([None, None, "ignore:QueryLoader@1x*"], 7),
        (["ignore:QueryLoader@1x*", None, "corrupt:WriteRecord@3"], 1),
    ]
    with Workdir() as w:
        w.write("fw.dat", fw.bytes)
        for faults, code in table:
            args = [f"--simulate=flash-size=0x40000,flash-out=o{i}.bin" + (f",fault={f}" if f else "")
                    for i, f in enumerate(faults)]
            r = run(*args, "--json", "-y", "flash", "--all", "fw.dat")
            expect(r, code, f"faults {faults}")
            doc = parse_json(r)
            for i, (f, a) in enumerate(zip(faults, doc["adapters"])):
                flash = w.read(f"o{i}.bin")
                if f is None:
                    check(a["exitCode"] == 0 and a["ending"] == "Success", f"{faults}: adapter {i}: {a}")
                    check_flash(flash, fw.expected_regions())
                else:
                    want = 7 if f.startswith("ignore") else 1
                    check(a["exitCode"] == want and "error" in a, f"{faults}: adapter {i}: {a}")
                    check(any(flash[x:x + len(d)] != d for x, d in fw.expected_regions()),
                          f"{faults}: adapter {i}: flash equals the file")
            check(doc["error"]["kind"] == doc["exitName"], f"{doc.get('error')}")


@case()
def all_adapters_usage_and_confirmation():
    """--all excludes --device and --trace; without -y and without a terminal nothing is
    written to any adapter (exit 5, every adapter cancelled)."""
    with Workdir() as w:
        fw = Firmware()
        w.write("fw.dat", fw.bytes)
        sims = simulate_all(ALL_THREE)
        for extra, needle in [(["--device", "simulated:1"], "--device"), (["--trace", "t.txt"], "--trace")]:
            r = run(*sims, *extra, "-y", "flash", "--all", "fw.dat")
            expect(r, 2, f"--all with {extra[0]}")
            one_line_error(r, "--all", needle)
        r = run(*sims, "--json", "flash", "--all", "fw.dat")
        expect(r, 5, "no -y, no terminal")
        doc = parse_json(r)
        check([a["exitName"] for a in doc["adapters"]] == ["cancelled"] * 3, f"{doc['adapters']}")
        check(all(w.read(out) == b"\xff" * 0x40000 for _, out in ALL_THREE), "written without a confirmation")
        # Several adapters without --all still need --device.
        expect(run(*sims, "-y", "flash", "fw.dat"), 2, "several simulated adapters without --all")


@case()
def flash_all_runs_concurrently():
    """Three adapters take about the time of one: each has its own thread (the reply
    latency dominates here)."""
    with Workdir() as w:
        w.write("fw.dat", Firmware(s1=6 * 4096, s2=4096).bytes)
        adapters = [("product=0x2D93", f"o{i}.bin") for i in range(3)]
        one = run(*simulate_all(adapters[:1], ",latency-ms=2"), "-y", "flash", "--all", "fw.dat", timeout=180)
        expect(one, 0, "one adapter")
        three = run(*simulate_all(adapters, ",latency-ms=2"), "-y", "flash", "--all", "fw.dat", timeout=180)
        expect(three, 0, "three adapters")
        ratio = three.seconds / one.seconds
        check(ratio < 2, f"three adapters took {three.seconds:.1f} s, one {one.seconds:.1f} s (ratio {ratio:.2f})")


@case()
def flash_all_on_a_terminal():
    """On a terminal one prompt answers for every adapter, and the three progress lines
    are redrawn together (the cursor goes back up over all three); answered no, no
    adapter is written."""
    with Workdir() as w:
        fw = Firmware()
        w.write("fw.dat", fw.bytes)
        sims = simulate_all(ALL_THREE, ",latency-ms=1")
        rc, out = run_on_terminal([*sims, "flash", "--all", "fw.dat"], base_env(TERM="xterm"), answer=b"n\n")
        check(rc == 5 and out.count("[y/N]") == 1, f"answered no: exit {rc}\n{out}")
        check(all(w.read(o) == b"\xff" * 0x40000 for _, o in ALL_THREE), "written though answered no")
        rc, out = run_on_terminal([*sims, "flash", "--all", "fw.dat"], base_env(TERM="xterm"), answer=b"y\n")
        check(rc == 0 and out.count("[y/N]") == 1, f"answered yes: exit {rc}\n{out}")
        check("\x1b[3A" in out, f"the progress lines are not redrawn together: {out!r}")
        for i in (1, 2, 3):
            check(re.search(rf"simulated:{i}\s+\[#+\] 100% ", out), f"no full bar for simulated:{i}: {out!r}")
        for _, o in ALL_THREE:
            check_flash(w.read(o), fw.expected_regions())


@case()
def many_adapters_on_a_small_terminal():
    """32 adapters on an 80x24 terminal (tmux): when their bars do not fit the window, the
    progress is a compact view (a line of counts, the bars of the slowest few) that
    never reaches above the window's top, so no stale bar is left in the scrollback;
    the final summary lists all 32."""
    import shlex
    import shutil
    check(shutil.which("tmux"), "tmux is not installed (scripts/setup installs it)")
    with Workdir() as w:
        w.write("fw.dat", Firmware(s1=3 * 4096, s2=0).bytes)
        w.write("tmux.conf", b"set -g status off\nset -g history-limit 20000\n")
        tool = [TOOL, *["--simulate=flash-size=0x10000,latency-ms=2"] * 32, "-y", "flash", "--all", "fw.dat"]
        # A server of its own, its socket in the work folder (gone with it).
        tmux = ["tmux", "-S", os.path.abspath("tmux.socket"), "-f", os.path.abspath("tmux.conf")]
        command = f"cd {shlex.quote(os.getcwd())} && {shlex.join(EMULATOR + tool)}; echo EXIT=$?; sleep 600"
        subprocess.run(tmux + ["new-session", "-d", "-x", "80", "-y", "24", command], check=True,
                       env=base_env(TERM="xterm"))

        def capture(*more):
            return subprocess.run(tmux + ["capture-pane", "-p", *more], capture_output=True, text=True).stdout

        counts = re.compile(r"^32 adapters: (\d+) ok, (\d+) failed, (\d+) running, (\d+) waiting", re.M)
        try:
            seen = []
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline:
                screen = capture()
                seen += counts.findall(screen)
                if "EXIT=" in screen:
                    break
                time.sleep(0.1)
            history = capture("-S", "-", "-E", "-")
        finally:
            subprocess.run(tmux + ["kill-server"], capture_output=True)
        check("EXIT=0" in history, f"the run did not end well:\n{history[-3000:]}")
        check(any(int(c[2]) > 0 for c in seen), f"the compact view was not seen while adapters ran: {seen}")
        # What stays in the scrollback: the last counts, all 32 ok.
        check(counts.findall(history) == [("32", "0", "0", "0")], f"counts left: {counts.findall(history)}")
        stale = [l for l in history.splitlines() if re.match(r"^simulated:\d+ +\[", l)]
        check(not stale, f"{len(stale)} stale bar lines in the scrollback, e.g. {stale[:3]}")
        rows = re.findall(r"^simulated:(\d+) +FlashLoader +ok +3 written, 0 skipped", history, re.M)
        check(sorted(map(int, rows)) == list(range(1, 33)), f"summary rows: {sorted(map(int, rows))}")


# --- the history of runs -------------------------------------------------------------

def history_rows(path):
    """The history's rows, oldest first, as dicts (read here with Python's own sqlite3)."""
    import sqlite3
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    db.row_factory = sqlite3.Row
    try:
        return [dict(r) for r in db.execute("SELECT * FROM runs ORDER BY id")]
    finally:
        db.close()


def run_env(*args, env, **kw):
    return run(*args, env=base_env(**env), **kw)


def tool_abspath(name):
    """name's absolute path as the tool writes it (under Wine: on drive Z:, Windows' way)."""
    path = os.path.abspath(name)
    return "Z:" + path.replace("/", "\\") if EMULATOR else path


@case(wine=True)
def history_rows_and_last_run():
    """Each flash against KORBEX_HISTORY's file is one row: success, a stop, a kill and a
    failed block each say what they were, a killed run "Unfinished" and never success.
    After any of them but success, list, info, verify and flash say first, in one line,
    that the last update did not finish (JSON: lastRun); a successful run ends that.
    history --json lists the rows newest first in the documented shape."""
    import signal
    with Workdir() as w:
        fw = Firmware()
        w.write("fw.dat", fw.bytes)
        env = {"KORBEX_HISTORY": "h.sqlite"}

        def flash(sim, code):
            r = run_env(sim, "-y", "flash", "fw.dat", env=env)
            expect(r, code, f"flash {sim}")
            return r

        def notice_lines(r):
            return [l for l in r.err.splitlines() if "your last update did not finish" in l]

        flash("--simulate", 0)
        ok = history_rows("h.sqlite")[-1]
        check(ok["ending"] == "Success" and ok["cause"] == "None" and ok["endedAt"], f"success row: {ok}")
        check((ok["written"], ok["skipped"], ok["verified"]) == (5, 0, 5), f"success blocks: {ok}")
        check(ok["fileSha256"] == hashlib.sha256(fw.bytes).hexdigest() and ok["fileSize"] == len(fw.bytes),
              f"success file: {ok}")
        check(ok["filePath"] == tool_abspath("fw.dat") and ok["firmware"] == "firmware V2.16", f"{ok}")
        check(ok["path"] == "simulated" and ok["productId"] == 0x2D93 and ok["failedBlock"] is None, f"{ok}")
        check(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", ok["startedAt"]), f"start time: {ok['startedAt']}")
        check(notice_lines(run_env("--simulate", "list", env=env)) == [], "a notice after a successful run")

        # A stop, then a kill in the write pass: the row says so, and the notice follows.
        # (Wine makes no Ctrl-C of a signal, and the stop is not Windows' to test: the kill only.)
        stops = [(signal.SIGKILL, "Unfinished")] if EMULATOR else [(signal.SIGINT, "Stopped"), (signal.SIGKILL, "Unfinished")]
        for sig, ending in stops:
            p = subprocess.Popen(EMULATOR + [TOOL, "--simulate=latency-ms=5", "--trace", "t.txt", "-y", "flash",
                                             "fw.dat"],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 env=base_env(**env))
            await_trace("t.txt", TRACE_RECORD, 40)
            # Its row says Unfinished while it runs: a run going on is not one cut off.
            check(notice_lines(run_env("--simulate", "list", env=env)) == [], f"{sig.name}: a running run noticed")
            p.send_signal(sig)
            r = finish(p)
            expect(r, 1 if sig == signal.SIGINT else -signal.SIGKILL, sig.name)
            row = history_rows("h.sqlite")[-1]
            check(row["ending"] == ending, f"{sig.name}: row {row}")
            check((row["endedAt"] is None) == (ending == "Unfinished"), f"{sig.name}: end time {row}")
            os.remove("t.txt")

        for args in (["list"], ["info"], ["verify", "fw.dat"]):
            r = run_env("--simulate", *args, env=env)
            lines = notice_lines(r)
            check(len(lines) == 1 and r.err.splitlines()[0] == lines[0], f"{args}: notice not first: {r!r}")
            # (As a shell takes it back: a plain path as it is, on Windows too, where
            # cmd.exe has no single quotes.)
            shown = tool_abspath("fw.dat")
            check("never ended" in lines[0] and f"run `korbex-update flash {shown}` again"
                  in lines[0] and "firmware V2.16" in lines[0], f"{args}: notice {lines[0]!r}")
        doc = parse_json(run_env("--simulate", "--json", "info", env=env))
        check(doc["lastRun"]["ending"] == "Unfinished" and doc["lastRun"]["endedAt"] is None, f"lastRun: {doc}")
        listed = parse_json(run_env("--simulate", "--json", "list", env=env))
        check(listed["adapters"][0]["lastRun"]["id"] == doc["lastRun"]["id"], f"list's lastRun: {listed}")

        # A block that differs after writing: the row names the block that failed first.
        flash("--simulate=fault=corrupt:WriteRecord@3,flash-out=a.bin", 1)
        bad = history_rows("h.sqlite")[-1]
        check(bad["ending"] == "Failure" and bad["cause"] == "HeadDiffers", f"failure row: {bad}")
        check((bad["failedSection"], bad["failedBlock"], bad["failedAddress"]) == (1, 1, 0), f"failed block: {bad}")

        # The retry is told first; it skips the blocks already there, and the notice is gone.
        r = flash("--simulate=flash-in=a.bin", 0)
        check(len(notice_lines(r)) == 1 and "it failed (HeadDiffers)" in r.err, f"flash's notice: {r!r}")
        last = history_rows("h.sqlite")[-1]
        check(last["ending"] == "Success" and last["skipped"] > 0, f"retry row: {last}")
        for args in (["list"], ["info"]):
            check(notice_lines(run_env("--simulate", *args, env=env)) == [], f"{args}: notice after success")
        check(parse_json(run_env("--simulate", "--json", "info", env=env)).get("lastRun") is None,
              "lastRun after success")

        # history: newest first, one row each, its JSON in the documented shape.
        doc = parse_json(run_env("--json", "history", env=env))
        runs = doc["runs"]
        endings = ["Success", "Failure"] + [ending for _, ending in reversed(stops)] + ["Success"]
        check([x["ending"] for x in runs] == endings,
              f"history order: {[x['ending'] for x in runs]}")
        shape = {"id", "startedAt", "endedAt", "program", "adapter", "file", "ending", "running", "cause",
                 "firstFailedBlock", "blocks"}
        check(all(set(x) == shape for x in runs), f"run keys: {sorted(runs[0])}")
        check(set(runs[0]["adapter"]) == {"key", "serial", "port", "path", "productId", "versionBefore",
                                          "versionAfter"}, f"adapter keys: {runs[0]['adapter']}")
        check(runs[1]["firstFailedBlock"] == {"section": 1, "block": 1, "address": 0}, f"{runs[1]}")
        check(runs[0]["blocks"] == {"written": last["written"], "skipped": last["skipped"],
                                    "verified": last["verified"]}, f"{runs[0]}")
        check(doc["history"] == {"on": True, "path": "h.sqlite"}, f"{doc['history']}")
        r = run_env("history", env=env)
        expect(r, 0, "history")
        lines = r.out.splitlines()
        check(len(lines) == len(runs) + 1 and lines[0].startswith("started (UTC)") and "Failure (HeadDiffers)" in lines[2],
              f"{r!r}")
        check(parse_json(run_env("--json", "--device", "elsewhere", "history", env=env))["runs"] == [],
              "--device naming no adapter's rows")

        # A TwoStage adapter: its version before and after its restart.
        flash("--simulate=product=0x6E41,version=1.2", 0)
        two = history_rows("h.sqlite")[-1]
        check(two["versionBefore"] == "v1.2" and two["versionAfter"] == "v1.2", f"versions: {two}")

        # --device: the rows of the adapter there now (all are the simulated one's).
        doc = parse_json(run_env("--simulate", "--json", "--device", "simulated", "history", env=env))
        check(len(doc["runs"]) == len(runs) + 1 and {x["adapter"]["key"] for x in doc["runs"]} == {"path:simulated"}, f"{doc}")

        # On a terminal (80 columns here) the table fits its width; piped, it is whole.
        # (Wine's console redraws a pseudo-terminal cell by cell: the width is checked here only.)
        if not EMULATOR:
            code, screen = run_on_terminal(["history"], base_env(**env))
            lines = [l for l in screen.replace("\r", "").splitlines() if l.strip()]
            check(code == 0 and len(lines) == len(runs) + 2 and all(len(l) <= 80 for l in lines),
                  f"on a terminal: {screen!r}")
        check(max(len(l) for l in run_env("history", env=env).out.splitlines()) > 80, "the piped table was cut")


@case(wine=True)
def history_place_and_off():
    """Where the history is: $XDG_STATE_HOME, else ~/.local/state (Windows: the local
    application data folder, here the Wine prefix's); KORBEX_HISTORY=off keeps none; a
    run against --simulate is recorded only in a file KORBEX_HISTORY names, never in the
    user's own history. A file KORBEX_HISTORY names in Chinese is found by its name."""
    with Workdir() as w:
        w.write("fw.dat", Firmware().bytes)
        home, state = os.path.abspath("home"), os.path.abspath("state")
        if EMULATOR:
            doc = parse_json(run_env("--json", "history", env={}))
            m = re.fullmatch(r"C:\\users\\([^\\]+)\\AppData\\Local\\Korbex Update\\history\.sqlite",
                             doc["history"].get("path", ""))
            check(doc["history"]["on"] is True and m and doc["runs"] == [], f"Windows place: {doc}")
            # Where that is on this side, to see that no run makes it.
            prefix = os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine-korbex"))
            own = os.path.join(prefix, "drive_c", "users", m.group(1), "AppData", "Local", "Korbex Update")
            made = [own]
            env = {}
        else:
            for env, place in [({"HOME": home, "XDG_STATE_HOME": state}, f"{state}/korbex-update/history.sqlite"),
                               ({"HOME": home, "XDG_STATE_HOME": ""},
                                f"{home}/.local/state/korbex-update/history.sqlite"),
                               ({"HOME": home, "XDG_STATE_HOME": "relative"},
                                f"{home}/.local/state/korbex-update/history.sqlite")]:
                doc = parse_json(run_env("--json", "history", env=env))
                check(doc["history"] == {"on": True, "path": place} and doc["runs"] == [], f"{env}: {doc}")
            made = [state, home]
            env = {"HOME": home, "XDG_STATE_HOME": state}
        for extra in ({}, {"KORBEX_HISTORY": "off"}):
            r = run_env("--simulate", "-y", "flash", "fw.dat", env={**env, **extra})
            expect(r, 0, f"flash {extra}")
            check(r.err == "", f"{extra}: {r!r}")
            check(not any(os.path.exists(p) for p in made), f"{extra}: a history was made")
        doc = parse_json(run_env("--json", "history", env={**env, "KORBEX_HISTORY": "off"}))
        check(doc["history"]["on"] is False and "KORBEX_HISTORY=off" in doc["history"]["offBecause"], f"{doc}")

        os.mkdir("历史")
        named = os.path.join("历史", "运行记录.sqlite")
        expect(run_env("--simulate", "-y", "flash", "fw.dat", env={"KORBEX_HISTORY": named}), 0, "flash, Chinese name")
        check([x["ending"] for x in history_rows(named)] == ["Success"], f"{named}: {history_rows(named)}")
        doc = parse_json(run_env("--json", "history", env={"KORBEX_HISTORY": named}))
        check(doc["history"]["path"] in (named, named.replace("/", "\\")) and len(doc["runs"]) == 1, f"{doc}")


@case(wine=True)
def history_never_stops_an_update():
    """A history file that cannot be made, is read-only, damaged or locked past the busy
    time-out: the update runs as without it, one warning line says why (JSON: warnings),
    the exit code is the same and the file's bytes are unchanged."""
    import sqlite3
    with Workdir() as w:
        w.write("fw.dat", Firmware().bytes)
        os.chmod(".", 0o755)
        os.chmod("fw.dat", 0o644)
        expect(run_env("--simulate", "-y", "flash", "fw.dat", env={"KORBEX_HISTORY": "good.sqlite"}), 0, "first")
        good = w.read("good.sqlite")
        w.write("damaged.sqlite", bytes(range(256)) * 16)
        w.write("readonly.sqlite", good)
        os.chmod("readonly.sqlite", 0o444)
        w.write("locked.sqlite", good)
        # root writes a file whatever its mode: the read-only case runs as nobody then.
        # Wine runs only as its prefix's owner, and root under it writes the file too:
        # there the case is left out.
        as_user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] if os.geteuid() == 0 else []
        cases = [("missing/h.sqlite", []), ("damaged.sqlite", []), ("locked.sqlite", [])]
        if not (EMULATOR and os.geteuid() == 0):
            cases.insert(2, ("readonly.sqlite", as_user))
        # Read before the lock is taken: closing any descriptor of a file drops this
        # process's POSIX locks on it.
        before = {name: w.read(name) for name, _ in cases[1:]}
        holder = sqlite3.connect("locked.sqlite", isolation_level=None)
        holder.execute("PRAGMA locking_mode=EXCLUSIVE")
        holder.execute("BEGIN EXCLUSIVE")
        # The lock is taken at the first read, not at BEGIN: read, so that it is held.
        check(holder.execute("SELECT count(*) FROM runs").fetchone() == (1,), "locked.sqlite holds the first run")
        try:
            for name, prefix in cases:
                p = subprocess.run(prefix + EMULATOR + [TOOL, "--simulate", "-y", "flash", "fw.dat"],
                                   capture_output=True, env=base_env(KORBEX_HISTORY=name), timeout=60)
                r = Result(p.returncode, p.stdout.decode(), p.stderr.decode(), 0)
                expect(r, 0, name)
                check("Updated successful!" in r.out and len(r.err.splitlines()) == 1, f"{name}: {r!r}")
                one_line_error(r, "warning: the history", name, "the run goes on without it")
        finally:
            holder.close()
        for name, data in before.items():
            check(w.read(name) == data, f"{name}: the file was changed")
        check(not os.path.exists("missing"), "the folder of a history KORBEX_HISTORY names was made")
        r = run_env("--simulate", "--json", "-y", "flash", "fw.dat", env={"KORBEX_HISTORY": "damaged.sqlite"})
        doc = parse_json(r)
        check(doc["exitCode"] == 0 and len(doc["warnings"]) == 1 and "damaged.sqlite" in doc["warnings"][0],
              f"JSON warnings: {doc}")
        r = run_env("history", env={"KORBEX_HISTORY": "damaged.sqlite"})
        expect(r, 1, "history of a damaged file")
        one_line_error(r, "cannot read the history damaged.sqlite")


@case(wine=True)
def history_concurrent_runs():
    """Eight flash runs at once into one history not made yet: eight rows, all Success."""
    with Workdir() as w:
        w.write("fw.dat", Firmware(s1=4096, s2=100).bytes)
        procs = [subprocess.Popen(EMULATOR + [TOOL, "--simulate", "-y", "flash", "fw.dat"], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  env=base_env(KORBEX_HISTORY="h.sqlite")) for _ in range(8)]
        results = [finish(p) for p in procs]
        for r in results:
            expect(r, 0, "one of eight runs")
            check(r.err == "", f"a warning from one of eight runs: {r!r}")
        rows = history_rows("h.sqlite")
        check(len(rows) == 8 and all(x["ending"] == "Success" for x in rows), f"rows: {[x['ending'] for x in rows]}")


def main():
    global TOOL, EMULATOR
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool")
    ap.add_argument("--emulator", default="")
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--wine", action="store_true")
    ap.add_argument("case", nargs="?")
    a = ap.parse_args()
    if a.list:
        print(";".join(sorted(WINE_CASES if a.wine else CASES)))
        return 0
    TOOL = os.path.abspath(a.tool)
    EMULATOR = [a.emulator] if a.emulator else []
    if a.case not in CASES:
        print(f"unknown case {a.case!r}", file=sys.stderr)
        return 2
    try:
        CASES[a.case]()
    except Failure as e:
        print(f"FAIL {a.case}: {e}", file=sys.stderr)
        return 1
    print(f"ok {a.case}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
