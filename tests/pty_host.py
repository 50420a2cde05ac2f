"""A minimal host for the bootloader's protocol on a pseudo-terminal, shared by the tests that
drive h7sim and h7emu through the outside path."""
import os
import select
import time
import tty
import zlib

AREA_SIZE = 0x1A0000
AREA_IN_FLASH = 0x20000  # where the firmware area starts in a flash file
OK = b"\x12\x10"


def area_crc(image):
    """The bootloader's CRC of the area holding image: reflected CRC-32, start 0, no final XOR,
    over the image padded with 0xFF. zlib computes ~update(~start, data), so starting it at
    0xFFFFFFFF and inverting the result gives update(0, data)."""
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
        """Sends one command; returns its little-endian reply word, if it has one."""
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
    """Sync, identify, erase, program in 252-byte commands, check the CRC and reboot."""
    identify(port)
    port.command(b"\x23\x20", timeout=60.0)
    for off in range(0, len(image), 252):
        chunk = image[off:off + 252]
        chunk += b"\xff" * (-len(chunk) % 4)
        port.command(bytes([0x27, len(chunk)]) + chunk + b"\x20")
    crc = port.command(b"\x29\x20", 4, timeout=30.0)
    assert crc == area_crc(image), f"crc {crc:#x} != {area_crc(image):#x}"
    port.command(b"\x30\x20")


def area_of(flash_file):
    with open(flash_file, "rb") as f:
        return f.read()[AREA_IN_FLASH:AREA_IN_FLASH + AREA_SIZE]
