#!/usr/bin/env python3
"""Starts h7sim, performs a whole update through its pseudo-terminal and checks the flash file.

Usage: update_over_pty.py PATH_TO_H7SIM
"""
import os
import random
import select
import signal
import subprocess
import sys
import tempfile
import time
import tty
import zlib

APP_BASE = 0x08020000
FLASH_BASE = 0x08000000
AREA_SIZE = 0x1A0000
OK = b"\x12\x10"


def crc32_small(data):
    # The bootloader's CRC: reflected CRC-32, start 0, no final XOR. zlib computes
    # ~update(~start, data), so starting zlib at 0xFFFFFFFF and inverting gives update(0, data).
    return zlib.crc32(data, 0xFFFFFFFF) ^ 0xFFFFFFFF


class Port:
    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)

    def send(self, data):
        view = memoryview(data)
        while view:
            n = os.write(self.fd, view)
            view = view[n:]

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
        return reply[:-2]


def word(b):
    return int.from_bytes(b, "little")


def main():
    h7sim = sys.argv[1]
    rng = random.Random(7)
    image = bytearray(rng.randbytes(20000))
    image[0:4] = (0x20020000).to_bytes(4, "little")
    image[4:8] = (APP_BASE + 0x201).to_bytes(4, "little")

    with tempfile.TemporaryDirectory() as tmp:
        flash_file = os.path.join(tmp, "flash.bin")
        proc = subprocess.Popen([h7sim, "--flash", flash_file], stdout=subprocess.PIPE, text=True)
        try:
            line = proc.stdout.readline().strip()
            assert line.startswith("uart7: /dev/pts/"), f"first line: {line!r}"
            port = Port(line.split(": ", 1)[1])

            port.command(b"\x21\x20")
            assert word(port.command(b"\x22\x01\x20", 4)) == 5
            assert word(port.command(b"\x22\x02\x20", 4)) == 1070
            assert word(port.command(b"\x22\x04\x20", 4)) == AREA_SIZE
            port.command(b"\x23\x20", timeout=60.0)
            for off in range(0, len(image), 252):
                chunk = bytes(image[off:off + 252])
                chunk += b"\xff" * (-len(chunk) % 4)
                port.command(bytes([0x27, len(chunk)]) + chunk + b"\x20")
            padded = bytes(image) + b"\xff" * (AREA_SIZE - len(image))
            crc = word(port.command(b"\x29\x20", 4, timeout=30.0))
            assert crc == crc32_small(padded), f"crc {crc:#x} != {crc32_small(padded):#x}"
            port.command(b"\x30\x20")
        finally:
            proc.send_signal(signal.SIGTERM)
            rc = proc.wait(timeout=30)
        assert rc == 0, f"h7sim exit status {rc}"

        with open(flash_file, "rb") as f:
            flash = f.read()
        start = APP_BASE - FLASH_BASE
        assert flash[start:start + len(image)] == bytes(image), "image not in the flash file"
        assert flash[start + len(image):start + AREA_SIZE] == b"\xff" * (AREA_SIZE - len(image))
    print("update over pty: ok")


if __name__ == "__main__":
    main()
