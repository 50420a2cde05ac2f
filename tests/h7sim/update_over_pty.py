#!/usr/bin/env python3
"""Starts h7sim, performs a whole update with h7load through its pseudo-terminal and checks the
flash file.

Usage: update_over_pty.py PATH_TO_H7SIM PATH_TO_H7LOAD
"""
import os
import random
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from h7load_host import AREA_SIZE, H7load, area_of, check  # noqa: E402

APP_BASE = 0x08020000


def main():
    h7sim, h7load = sys.argv[1:3]
    rng = random.Random(7)
    image = bytearray(rng.randbytes(20000))
    image[0:4] = (0x20020000).to_bytes(4, "little")
    image[4:8] = (APP_BASE + 0x201).to_bytes(4, "little")
    image = bytes(image)

    with tempfile.TemporaryDirectory() as tmp:
        flash_file = os.path.join(tmp, "flash.bin")
        proc = subprocess.Popen([h7sim, "--flash", flash_file], stdout=subprocess.PIPE, text=True)
        try:
            line = proc.stdout.readline().strip()
            check(line.startswith("uart7: /dev/pts/"), f"first line: {line!r}")
            H7load(h7load, line.split(": ", 1)[1], tmp).update(image)
        finally:
            proc.send_signal(signal.SIGTERM)
            rc = proc.wait(timeout=30)
        check(rc == 0, f"h7sim exit status {rc}")
        check(area_of(flash_file) == image + b"\xff" * (AREA_SIZE - len(image)),
              "image not in the flash file")
    print("update over pty: ok")


if __name__ == "__main__":
    main()
