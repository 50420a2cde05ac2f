#!/usr/bin/env python3
"""Checks an example application's image: what the bootloader needs to start it.

Usage: check_app.py CHECK PATH_TO_APPLICATION_ELF
CHECK is one of: layout, vectors, bin.
"""
import os
import struct
import sys

APP_BASE = 0x08020000
FIRMWARE_END = APP_BASE + 0x1A0000
DTCM_BASE = 0x20000000
DTCM_END = 0x20020000
ERASED = 0xFFFFFFFF
SYSTEM_VECTORS = 16
RESERVED_VECTORS = (7, 8, 9, 10, 13)
# The examples take under 4 KiB each; more means a library was dragged in.
MAX_IMAGE_BYTES = 4096

PT_LOAD = 1
SHT_SYMTAB = 2
SHT_NOBITS = 8
SHF_ALLOC = 0x2


class Failure(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise Failure(message)


class Elf:
    """The parts of a 32-bit little-endian ELF file these checks read."""

    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            self.data = f.read()
        expect(self.data[:6] == b"\x7fELF\x01\x01", "not a 32-bit little-endian ELF file")
        (self.entry, phoff, shoff, _, _, phentsize, phnum, shentsize, shnum,
         shstrndx) = struct.unpack_from("<IIIIHHHHHH", self.data, 24)
        self.segments = [struct.unpack_from("<8I", self.data, phoff + i * phentsize)
                         for i in range(phnum)]
        raw = [struct.unpack_from("<10I", self.data, shoff + i * shentsize) for i in range(shnum)]
        names = raw[shstrndx]
        self.sections = {}
        for name, kind, flags, addr, offset, size, link, *_ in raw:
            self.sections[self._string(names[4], name)] = {
                "type": kind, "alloc": bool(flags & SHF_ALLOC), "addr": addr,
                "offset": offset, "size": size, "link": link}
        self.symbols = {}
        for s in self.sections.values():
            if s["type"] == SHT_SYMTAB:
                strtab = raw[s["link"]][4]
                for i in range(s["offset"], s["offset"] + s["size"], 16):
                    name, value = struct.unpack_from("<II", self.data, i)
                    if name:
                        self.symbols[self._string(strtab, name)] = value

    def _string(self, table_offset, index):
        start = table_offset + index
        return self.data[start:self.data.index(b"\0", start)].decode()

    def section(self, name):
        expect(name in self.sections, f"section {name} is missing")
        return self.sections[name]

    def symbol(self, name):
        expect(name in self.symbols, f"symbol {name} is missing")
        return self.symbols[name]

    def words(self, name, count):
        s = self.section(name)
        expect(s["size"] >= 4 * count, f"{name} holds fewer than {count} words")
        return list(struct.unpack_from(f"<{count}I", self.data, s["offset"]))

    def flash_image(self):
        """The loadable bytes by load address, as the chip's flash would hold them."""
        loads = [(paddr, self.data[offset:offset + filesz])
                 for kind, offset, _, paddr, filesz, *_ in self.segments
                 if kind == PT_LOAD and filesz > 0]
        expect(loads, "no loadable bytes")
        base = min(addr for addr, _ in loads)
        image = bytearray(max(addr + len(b) for addr, b in loads) - base)
        for addr, contents in loads:
            image[addr - base:addr - base + len(contents)] = contents
        return base, bytes(image)


def check_layout(elf):
    expect(elf.section(".vectors")["addr"] == APP_BASE, "the vector table is not at 0x08020000")
    for name, s in elf.sections.items():
        if not s["alloc"] or s["size"] == 0:
            continue
        in_flash = APP_BASE <= s["addr"] and s["addr"] + s["size"] <= FIRMWARE_END
        in_ram = DTCM_BASE <= s["addr"] and s["addr"] + s["size"] <= DTCM_END
        expect(in_flash or (in_ram and name != ".vectors"),
               f"{name} at {s['addr']:#x} lies outside the firmware area and DTCM")
    base, image = elf.flash_image()
    expect(base == APP_BASE, f"the loadable bytes start at {base:#x}")
    expect(64 <= len(image) <= MAX_IMAGE_BYTES, f"the flash image is {len(image)} bytes")


def check_vectors(elf):
    vectors = elf.words(".vectors", SYSTEM_VECTORS)
    for i, word in enumerate(vectors[:8]):
        expect(word != ERASED, f"entry {i} reads as erased flash")
    sp = vectors[0]
    expect(DTCM_BASE < sp <= DTCM_END and sp % 8 == 0, f"initial stack pointer {sp:#x}")
    expect(sp == elf.symbol("__stack_end__"), "entry 0 is not the top of the stack")
    reset = vectors[1]
    expect(reset & 1, "the reset vector has no Thumb bit")
    expect(APP_BASE <= reset < FIRMWARE_END, f"reset vector {reset:#x} outside the firmware area")
    expect(reset == elf.symbol("Reset_Handler") | 1, "entry 1 is not Reset_Handler")
    expect(elf.entry == reset, "the ELF entry point is not the reset vector")
    text = elf.section(".text")
    for i in range(2, SYSTEM_VECTORS):
        if i in RESERVED_VECTORS:
            expect(vectors[i] == 0, f"reserved entry {i} is {vectors[i]:#x}, not 0")
        else:
            expect(vectors[i] & 1 and text["addr"] <= vectors[i] - 1 < text["addr"] + text["size"],
                   f"entry {i} is {vectors[i]:#x}, not a handler in .text")


def check_bin(elf):
    path = os.path.splitext(elf.path)[0] + ".bin"
    expect(os.path.isfile(path), f"{path} was not produced")
    with open(path, "rb") as f:
        contents = f.read()
    base, image = elf.flash_image()
    expect(base == APP_BASE, f"the loadable bytes start at {base:#x}")
    expect(len(contents) == len(image), f"the .bin is {len(contents)} bytes, the image {len(image)}")
    first = next((i for i, (a, b) in enumerate(zip(contents, image)) if a != b), None)
    expect(first is None, f"the .bin differs from the image at {APP_BASE + (first or 0):#x}")


CHECKS = {"layout": check_layout, "vectors": check_vectors, "bin": check_bin}


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in CHECKS:
        sys.exit(__doc__)
    path = sys.argv[2]
    if not os.path.isfile(path):
        sys.exit(f"FAIL: {path} does not exist; build the target preset first "
                 "(cmake --preset target && cmake --build --preset target)")
    try:
        CHECKS[sys.argv[1]](Elf(path))
    except Failure as e:
        sys.exit(f"FAIL: {e}")
    except (OSError, struct.error, ValueError) as e:
        sys.exit(f"FAIL: cannot read {path}: {e}")


if __name__ == "__main__":
    main()
