#!/usr/bin/env python3
"""Runs the differential test's programs on h7emu and on QEMU's mps2-an500 (a Cortex-M7) and
compares their records one by one. Every difference must be one that differences.py names, and
every difference it names must still occur. Exit status 0 when both hold, 1 when not, 77 (skip)
when the cross compiler or QEMU is missing.

  core_diff.py --gcc GCC --qemu QEMU --run-h7emu RUNNER --programs DIR AREA...
"""
import argparse
import concurrent.futures
import fnmatch
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from differences import DIFFERENCES, MISSING  # noqa: E402

SKIP = 77
WALL_LIMIT_S = 60
VIRTUAL_MS = 5000
SHOWN = 40


def run(command):
    """The program's output lines and how the run ended, as one more record "end"."""
    try:
        p = subprocess.run(command, capture_output=True, text=True, timeout=WALL_LIMIT_S)
    except subprocess.TimeoutExpired as e:
        out = e.stdout.decode() if isinstance(e.stdout, bytes) else (e.stdout or "")
        return out.splitlines() + ["end stop: wall-clock limit"]
    lines = p.stdout.splitlines()
    if p.returncode != 0:
        err = p.stderr.strip().splitlines()
        lines.append(f"end stop: exit {p.returncode}: {err[-1] if err else ''}")
    return lines


def h7emu_records(runner, elf):
    return parse(run([runner, str(elf), str(VIRTUAL_MS)]), "h7emu")


def qemu_records(qemu, elf):
    lines = run([qemu, "-M", "mps2-an500", "-icount", "shift=0", "-display", "none",
                 "-monitor", "none", "-serial", "none", "-chardev", "stdio,id=records",
                 "-semihosting-config", "enable=on,target=native,chardev=records,userspace=on",
                 "-kernel", str(elf)])
    if not lines or not lines[-1].startswith("end "):
        lines.append("end done")
    return parse(lines, "QEMU")


def parse(lines, who):
    records = {}
    for line in lines:
        name, _, value = line.partition(" ")
        if name in records:
            raise SystemExit(f"{who}: record {name} twice")
        records[name] = value.strip()
    return records


def named(area, name, ours, theirs):
    """The entry of the table that names this difference, or None."""
    for entry in DIFFERENCES:
        if (fnmatch.fnmatchcase(f"{area}/{name}", entry.record)
                and fnmatch.fnmatchcase(ours, entry.h7emu)
                and fnmatch.fnmatchcase(theirs, entry.qemu)):
            return entry
    return None


def compare(area, ours, theirs):
    """Prints the area's figures; returns the counts of records that agree, differ as named and
    differ unnamed, of named differences that no longer occur, and of records that differ as
    named because h7emu does not model something yet."""
    agree = 0
    unnamed = []
    used = {}
    for name in sorted(set(ours) | set(theirs), key=lambda n: (n == "end", n)):
        a = ours.get(name, MISSING)
        b = theirs.get(name, MISSING)
        if a == b:
            agree += 1
            continue
        entry = named(area, name, a, b)
        if entry is None:
            unnamed.append(f"  {area}/{name}: h7emu {a}, QEMU {b}")
        else:
            used[entry] = used.get(entry, 0) + 1
    stale = [e for e in DIFFERENCES if e.record.startswith(area + "/") and e not in used]
    print(f"{area}: {agree + sum(used.values()) + len(unnamed)} records: {agree} agree, "
          f"{sum(used.values())} differ as named, {len(unnamed)} differ unnamed")
    for entry, count in used.items():
        print(f"  named ({entry.kind}) {entry.record} x{count}: {entry.reason}")
    if unnamed:
        print("  differences the table does not name:")
        for line in unnamed[:SHOWN]:
            print(line)
        if len(unnamed) > SHOWN:
            print(f"  ... and {len(unnamed) - SHOWN} more")
    for entry in stale:
        print(f"  named difference no longer occurs: {entry.record} "
              f"(h7emu {entry.h7emu}, QEMU {entry.qemu}): update differences.py")
    missing_in_h7emu = sum(count for entry, count in used.items() if entry.kind == "h7emu")
    return agree, sum(used.values()), len(unnamed), len(stale), missing_in_h7emu


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--gcc", default="")
    parser.add_argument("--qemu", default="")
    parser.add_argument("--run-h7emu", required=True)
    parser.add_argument("--programs", required=True, type=Path)
    parser.add_argument("areas", nargs="+")
    args = parser.parse_args()
    for tool, what in ((args.gcc, "arm-none-eabi-gcc"), (args.qemu, "qemu-system-arm")):
        if not tool or tool.endswith("-NOTFOUND"):
            print(f"skipped: {what} not found (scripts/setup installs it)")
            return SKIP
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        runs = list(pool.map(lambda area: records(args, area), args.areas))
    totals = [0, 0, 0, 0, 0]
    agreeing = modelled = 0
    for area, (ours, theirs) in zip(args.areas, runs):
        counts = compare(area, ours, theirs)
        totals = [t + c for t, c in zip(totals, counts)]
        agreeing += counts[1] == 0 and counts[2] == 0
        modelled += counts[2] == 0 and counts[4] == 0
    print(f"{len(args.areas)} areas: {agreeing} agree entirely, {modelled} agree once the "
          f"machines' own differences and QEMU's departures are set aside; records: "
          f"{totals[0]} agree, {totals[1]} differ as named ({totals[4]} not yet modelled in "
          f"h7emu), {totals[2]} differ unnamed; {totals[3]} named differences no longer occur")
    return 1 if totals[2] or totals[3] else 0


def records(args, area):
    """h7emu's and QEMU's records of one area's program."""
    return (h7emu_records(args.run_h7emu, args.programs / f"{area}_h7emu.elf"),
            qemu_records(args.qemu, args.programs / f"{area}_mps2.elf"))


if __name__ == "__main__":
    sys.exit(main())
