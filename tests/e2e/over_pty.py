#!/usr/bin/env python3
"""Runs h7emu in real time with UART7 on a pseudo-terminal and h7load on the bootloader through it.

Usage: over_pty.py H7EMU H7LOAD TARGET_DIR identify|update
  identify: sync and the identification requests.
  update:   the whole update of the example application, which then says its first line.
"""
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from h7load_host import AREA_SIZE, BANNER, H7load, area_of, check  # noqa: E402


def main():
    h7emu, h7load, target_dir, mode = sys.argv[1:5]
    with open(os.path.join(target_dir, "example-app.bin"), "rb") as f:
        image = f.read()
    with tempfile.TemporaryDirectory() as tmp:
        flash_file = os.path.join(tmp, "flash.bin")
        proc = subprocess.Popen(
            [h7emu, "--firmware", os.path.join(target_dir, "h7boot.elf"), "--flash", flash_file,
             "--uart7", "pty", "--speed", "realtime"],
            stdout=subprocess.PIPE, text=True)
        try:
            line = proc.stdout.readline().strip()
            check(line.startswith("uart7: /dev/pts/"), f"first line: {line!r}")
            host = H7load(h7load, line.split(": ", 1)[1], tmp)
            time.sleep(0.05)  # the bootloader starts serving
            if mode == "identify":
                host.identify()
            else:
                flashed = host.update(image)
                check(flashed["started"] and flashed["application_says"] == BANNER, flashed)
        finally:
            proc.send_signal(signal.SIGTERM)
            rc = proc.wait(timeout=30)
        check(rc == 0, f"h7emu exit status {rc}")
        if mode == "update":
            check(area_of(flash_file) == image + b"\xff" * (AREA_SIZE - len(image)),
                  "image not in the flash file")
    print(f"{mode} over pty: ok")


if __name__ == "__main__":
    main()
