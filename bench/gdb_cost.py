#!/usr/bin/env python3
"""What h7emu's GDB server costs the emulated board in fast virtual time: the same run (the
bootloader resident for DURATION ms, --boot-flag stay, --speed fast) without --gdb, with --gdb
and no debugger, and with gdb-multiarch attached and continuing with no breakpoints or
watchpoints. Each case reports the host instructions (callgrind's Ir, which does not depend on
the machine's load) and the wall time of a run without valgrind.

Usage: bench/gdb_cost.py [--duration MS] [--build build]
"""
import argparse
import os
import re
import subprocess
import tempfile
import time


def run(h7emu, duration, gdb_mode, elf, valgrind, tmp):
    args = [h7emu, "--speed", "fast", "--boot-flag", "stay", "--uid", "1,2,3",
            "--duration", str(duration)]
    if gdb_mode != "none":
        args += ["--gdb", "0"] + (["--gdb-wait"] if gdb_mode == "attached" else [])
    out_file = os.path.join(tmp, "callgrind.out")
    if valgrind:
        args = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out_file}"] + args
    start = time.monotonic()
    emu = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    gdb = None
    if gdb_mode != "none":
        line = ""
        while not line.startswith("gdb: "):
            line = emu.stderr.readline()
        port = line.strip().rsplit(":", 1)[1]
        if gdb_mode == "attached":
            gdb = subprocess.Popen(["gdb-multiarch", "-nx", "-batch", "-ex",
                                    f"target remote 127.0.0.1:{port}", "-ex", "continue", elf],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    emu.communicate(timeout=3600)
    wall = time.monotonic() - start
    if gdb:
        gdb.wait(timeout=60)
    if not valgrind:
        return wall
    with open(out_file) as f:
        return int(re.search(r"^summary: (\d+)", f.read(), re.M)[1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--duration", type=int, default=2000, help="virtual ms a run lasts")
    ap.add_argument("--build", default="build")
    a = ap.parse_args()
    h7emu = os.path.join(a.build, "host", "emu", "h7emu")
    elf = os.path.join(a.build, "target", "h7boot.elf")
    with tempfile.TemporaryDirectory() as tmp:
        base_ir = None
        for mode in ("none", "listening", "attached"):
            ir = run(h7emu, a.duration, mode, elf, True, tmp)
            wall = run(h7emu, a.duration, mode, elf, False, tmp)
            base_ir = base_ir or ir
            print(f"{mode:10} Ir {ir:>14,} ({(ir / base_ir - 1) * 100:+.1f}%)  wall {wall:.2f} s")


if __name__ == "__main__":
    main()
