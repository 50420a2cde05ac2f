#!/usr/bin/env python3
"""Runs h7emu in real time with UART7 on a pseudo-terminal and talks to the bootloader through it.

Usage: over_pty.py H7EMU TARGET_DIR identify|update
  identify: sync and the three identification requests.
  update:   the whole update of the example application, then its first line from the pty.
"""
import os
import select
import signal
import subprocess
import sys
import tempfile
import time
import tty
import zlib

AREA_SIZE = 0x1A0000
AREA_IN_FLASH = 0x20000
OK = b"\x12\x10"
BANNER = b"h7boot example application: running\r\n"


def area_crc(image):
    # Reflected CRC-32, start 0, no final XOR: zlib's CRC started at ~0 and inverted.
    padded = image + b"\xff" * (AREA_SIZE - len(image))
    return zlib.crc32(padded, 0xFFFFFFFF) ^ 0xFFFFFFFF


class Port:
    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)

    def send(self, data):
        view = memoryview(data)
        while view:
            view = view[os.write(self.fd, view):]

    def recv(self, n, timeout):
        out = b""
        deadline = time.monotonic() + timeout
        while len(out) < n:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                raise TimeoutError(f"wanted {n} bytes, got {out.hex()}")
            out += os.read(self.fd, n - len(out))
        return out

    def command(self, data, reply_len=0, timeout=5.0):
        self.send(data)
        reply = self.recv(reply_len + 2, timeout)
        if reply[-2:] != OK:
            raise RuntimeError(f"{data[:2].hex()}: reply {reply.hex()}")
        return int.from_bytes(reply[:-2], "little") if reply_len else None


def identify(port):
    port.command(b"\x21\x20")
    assert port.command(b"\x22\x01\x20", 4) == 5
    assert port.command(b"\x22\x02\x20", 4) == 1070
    assert port.command(b"\x22\x04\x20", 4) == AREA_SIZE


def update(port, image):
    identify(port)
    port.command(b"\x23\x20", timeout=60.0)
    for off in range(0, len(image), 252):
        chunk = image[off:off + 252]
        chunk += b"\xff" * (-len(chunk) % 4)
        port.command(bytes([0x27, len(chunk)]) + chunk + b"\x20")
    crc = port.command(b"\x29\x20", 4, timeout=30.0)
    assert crc == area_crc(image), f"crc {crc:#x} != {area_crc(image):#x}"
    port.command(b"\x30\x20")
    line = port.recv(len(BANNER), 5.0)
    assert line == BANNER, f"application line {line!r}"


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
            identify(port) if mode == "identify" else update(port, image)
        finally:
            proc.send_signal(signal.SIGTERM)
            rc = proc.wait(timeout=30)
        assert rc == 0, f"h7emu exit status {rc}"
        if mode == "update":
            with open(flash_file, "rb") as f:
                flash = f.read()
            area = flash[AREA_IN_FLASH:AREA_IN_FLASH + AREA_SIZE]
            assert area == image + b"\xff" * (AREA_SIZE - len(image)), "image not in the flash file"
    print(f"{mode} over pty: ok")


if __name__ == "__main__":
    main()
