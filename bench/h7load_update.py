#!/usr/bin/env python3
"""Wall time of a 1 MiB update and of a whole-area read through h7emu in realtime mode.

Runs h7load against a fresh emulated board for each case (at 2,000,000 baud with the default
window and --window 1, without and with 1000 us of adapter latency; with --fast-baud 4000000)
and sets each program phase beside the two limits it cannot beat: the line (bytes on the wire x
10 bit times) and flash programming (130 us a 32-byte flash word in the chip model). The read
case reads the whole firmware area with h7load read and sets it beside the line. The emulator has
to keep up with the line in real time, so on a shared machine the figures vary from run to run:
--repeat N runs each case N times, the rounds interleaved, and prints the best and the median.

--uart7 tcp runs the same cases with UART7 on a TCP port instead of the pseudo-terminal.

Usage: h7load_update.py [--h7emu PATH] [--h7load PATH] [--size BYTES] [--repeat N]
                        [--uart7 pty|tcp]
"""
import argparse
import json
import math
import os
import random
import socket
import statistics
import subprocess
import tempfile
import time

APP_BASE = 0x08020000
BOOT_BAUD = 2_000_000
FAST_BAUD = 4_000_000
AREA_SIZE = 0x1A0000
FLASH_WORD_S = 130e-6
COMMAND_DATA = 252


def make_image(size, path):
    rng = random.Random(1)
    image = bytearray(rng.randbytes(size))
    image[0:4] = (0x20020000).to_bytes(4, "little")
    image[4:8] = (APP_BASE + 0x201).to_bytes(4, "little")
    image[-4:] = b"\x00\x00\x00\x00"  # no trailing 0xFF bytes the tool could leave out
    with open(path, "wb") as f:
        f.write(image)


def free_tcp_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_emulator(h7emu, flash, latency_us, uart7):
    cmd = [h7emu, "--speed", "realtime", "--flash", flash, "--uid", "1,2,3"]
    if uart7 == "tcp":
        cmd += ["--uart7", f"tcp:{free_tcp_port()}"]
    if latency_us:
        cmd += ["--latency", str(latency_us)]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline().strip()
    if not line.startswith("uart7: "):
        proc.kill()
        raise RuntimeError(f"h7emu said {line!r}")
    return proc, line.split(": ", 1)[1]


def run_h7load(args, latency_us, h7load_args, phase):
    """h7load with `h7load_args` against a fresh emulated board: (`phase`, whole run) in s."""
    with tempfile.TemporaryDirectory() as tmp:
        emu, port = start_emulator(args.h7emu, os.path.join(tmp, "flash.bin"), latency_us,
                                   args.uart7)
        try:
            cmd = [args.h7load, "--port", port, "--json"] + h7load_args(tmp)
            start = time.monotonic()
            out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
            total = time.monotonic() - start
        finally:
            emu.terminate()
            emu.wait()
    elapsed = next(e["elapsed_s"] for e in map(json.loads, out.splitlines())
                   if e.get("event") == "end" and e.get("phase") == phase)
    return elapsed, total


def run_case(args, image, window, latency_us, baud):
    fast = ["--fast-baud", str(baud)] if baud != BOOT_BAUD else []
    flash = ["flash", image, "--verify", "none", "--no-reboot"]
    flash += ["--window", "1"] if window == 1 else []
    return run_h7load(args, latency_us, lambda tmp: fast + flash, "program")


def run_read(args):
    """The whole area read with h7load read."""
    return run_h7load(args, 0, lambda tmp: ["read", os.path.join(tmp, "area.bin")], "read")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--h7emu", default="build/host/emu/h7emu")
    ap.add_argument("--h7load", default="build/host/tools/h7load")
    ap.add_argument("--size", type=int, default=1 << 20)
    ap.add_argument("--uart7", choices=("pty", "tcp"), default="pty", help="the emulator's port")
    ap.add_argument("--repeat", type=int, default=1, help="runs of each case (best and median)")
    args = ap.parse_args()
    if args.repeat < 1:
        ap.error("--repeat must be at least 1")

    commands = math.ceil(args.size / COMMAND_DATA)
    wire_bytes = args.size + 3 * commands
    flash_limit = args.size / 32 * FLASH_WORD_S
    read_bytes = AREA_SIZE + 2 * math.ceil(AREA_SIZE / COMMAND_DATA)
    read_limit = read_bytes * 10 / BOOT_BAUD

    def limit(baud):
        return max(wire_bytes * 10 / baud, flash_limit)

    print(f"image {args.size} bytes in {commands} program commands, {wire_bytes} bytes on the wire")
    print(f"limits: line {wire_bytes * 10 / BOOT_BAUD:.2f} s at {BOOT_BAUD} baud, "
          f"{wire_bytes * 10 / FAST_BAUD:.2f} s at {FAST_BAUD}, flash programming "
          f"{flash_limit:.2f} s; read of the area: line {read_limit:.2f} s")

    with tempfile.TemporaryDirectory() as tmp:
        image = os.path.join(tmp, "image.bin")
        make_image(args.size, image)
        cases = [(latency_us, window, BOOT_BAUD) for latency_us in (0, 1000) for window in (2, 1)]
        cases.append((0, 2, FAST_BAUD))
        runs = {case: [] for case in cases}
        reads = []
        for _ in range(args.repeat):
            for latency_us, window, baud in cases:
                runs[(latency_us, window, baud)].append(
                    run_case(args, image, window, latency_us, baud))
            reads.append(run_read(args))
        print(f"{'latency':>8} {'window':>6} {'baud':>8} {'best s':>8} {'x limit':>8} "
              f"{'median s':>9} {'x limit':>8}  (program phase, {args.repeat} runs)")
        for (latency_us, window, baud), results in runs.items():
            programs = [program for program, _ in results]
            best, median = min(programs), statistics.median(programs)
            print(f"{latency_us:>6}us {window:>6} {baud:>8} {best:>8.2f} {best / limit(baud):>8.2f} "
                  f"{median:>9.2f} {median / limit(baud):>8.2f}")
        phases = [read for read, _ in reads]
        best, median = min(phases), statistics.median(phases)
        print(f"read of the whole area at {BOOT_BAUD} baud: best {best:.2f} s "
              f"({best / read_limit:.2f} x the line), median {median:.2f} s "
              f"({median / read_limit:.2f} x)")


if __name__ == "__main__":
    main()
