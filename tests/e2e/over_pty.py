#!/usr/bin/env python3
"""Runs h7emu in real time with UART7 on a pseudo-terminal and talks to the bootloader through it.

Usage: over_pty.py H7EMU TARGET_DIR identify|update
  identify: sync and the three identification requests.
  update:   the whole update of the example application, then its first line from the pty.
"""
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from pty_host import AREA_SIZE, Port, area_of, identify, update  # noqa: E402

BANNER = b"h7boot example application: running\r\n"


def main():
    h7emu, target_dir, mode = sys.argv[1:4]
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
            assert line.startswith("uart7: /dev/pts/"), f"first line: {line!r}"
            port = Port(line.split(": ", 1)[1])
            time.sleep(0.05)  # the bootloader starts serving
            if mode == "identify":
                identify(port)
            else:
                update(port, image)
                line = port.recv(len(BANNER), 5.0)
                assert line == BANNER, f"application line {line!r}"
        finally:
            proc.send_signal(signal.SIGTERM)
            rc = proc.wait(timeout=30)
        assert rc == 0, f"h7emu exit status {rc}"
        if mode == "update":
            assert area_of(flash_file) == image + b"\xff" * (AREA_SIZE - len(image)), "image not in the flash file"
    print(f"{mode} over pty: ok")


if __name__ == "__main__":
    main()
