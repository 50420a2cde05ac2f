#!/usr/bin/env python3
"""Wall time of a 1 MiB update through h7emu in realtime mode at 2,000,000 baud.

Runs h7load against a fresh emulated board for each case (default window and --window 1,
without and with 1000 us of adapter latency) and sets each program phase beside the two
limits it cannot beat: the line (bytes on the wire x 5 us) and flash programming (130 us a
32-byte flash word in the chip model). The emulator has to keep up with the line in real time, so
on a shared machine the figures vary from run to run: --repeat N runs each case N times, the
rounds interleaved, and prints the best and the median program phase.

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
BYTE_ON_WIRE_S = 10 / 2_000_000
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


def run_case(args, image, window, latency_us):
    with tempfile.TemporaryDirectory() as tmp:
        emu, port = start_emulator(args.h7emu, os.path.join(tmp, "flash.bin"), latency_us,
                                   args.uart7)
        try:
            cmd = [args.h7load, "--port", port, "--json", "flash", image, "--verify", "none",
                   "--no-reboot"]
            if window == 1:
                cmd += ["--window", "1"]
            start = time.monotonic()
            out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
            total = time.monotonic() - start
        finally:
            emu.terminate()
            emu.wait()
    program = next(e["elapsed_s"] for e in map(json.loads, out.splitlines())
                   if e.get("event") == "end" and e.get("phase") == "program")
    return program, total


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--h7emu", default="build/host/emu/h7emu")
    ap.add_argument("--h7load", default="build/host/tools/h7load")
    ap.add_argument("--size", type=int, default=1 << 20)
    ap.add_argument("--repeat", type=int, default=1, help="runs of each case (best and median)")
    ap.add_argument("--uart7", choices=("pty", "tcp"), default="pty", help="the emulator's port")
    args = ap.parse_args()
    if args.repeat < 1:
        ap.error("--repeat must be at least 1")

    commands = math.ceil(args.size / COMMAND_DATA)
    wire_bytes = args.size + 3 * commands
    line_limit = wire_bytes * BYTE_ON_WIRE_S
    flash_limit = args.size / 32 * FLASH_WORD_S
    limit = max(line_limit, flash_limit)
    print(f"image {args.size} bytes in {commands} program commands, {wire_bytes} bytes on the wire,"
          f" UART7 on {args.uart7}")
    print(f"limits: line {line_limit:.2f} s, flash programming {flash_limit:.2f} s")

    with tempfile.TemporaryDirectory() as tmp:
        image = os.path.join(tmp, "image.bin")
        make_image(args.size, image)
        cases = [(latency_us, window) for latency_us in (0, 1000) for window in (2, 1)]
        runs = {case: [] for case in cases}
        for _ in range(args.repeat):
            for latency_us, window in cases:
                runs[(latency_us, window)].append(run_case(args, image, window, latency_us))
        if args.repeat == 1:
            print(f"{'latency':>8} {'window':>6} {'program s':>10} {'x limit':>8} {'whole s':>8}")
            for (latency_us, window), [(program, total)] in runs.items():
                print(f"{latency_us:>6}us {window:>6} {program:>10.2f} {program / limit:>8.2f} "
                      f"{total:>8.2f}")
            return
        print(f"{'latency':>8} {'window':>6} {'best s':>8} {'x limit':>8} {'median s':>9} "
              f"{'x limit':>8}  (program phase, {args.repeat} runs)")
        for (latency_us, window), results in runs.items():
            programs = [program for program, _ in results]
            best, median = min(programs), statistics.median(programs)
            print(f"{latency_us:>6}us {window:>6} {best:>8.2f} {best / limit:>8.2f} "
                  f"{median:>9.2f} {median / limit:>8.2f}")


if __name__ == "__main__":
    main()
