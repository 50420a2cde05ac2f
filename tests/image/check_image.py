#!/usr/bin/env python3
"""Checks the layout of the firmware image with the arm-none-eabi binutils.

Usage: check_image.py CHECK PATH_TO_H7BOOT_ELF
CHECK is one of: vectors, flash, ram, runtime, budget, interrupts.
"""
import os
import re
import subprocess
import sys

FLASH_BASE = 0x08000000
SECTOR0_END = 0x08020000
DTCM_BASE = 0x20000000
DTCM_END = 0x20020000
ITCM_BASE = 0x00000000
ITCM_END = 0x00010000
MAIN_STACK_SIZE = 0x600
PROCESS_STACK_SIZE = 0x1C00
VECTOR_COUNT = 184
# The vector table's ITCM copy ends at the highest interrupt line the firmware enables (MDMA).
HIGHEST_ENABLED_IRQ = 122
RAM_VECTOR_COUNT = 16 + HIGHEST_ENABLED_IRQ + 1

# Vector entries with a handler of their own; every other one is _unhandled_exception.
LISTED_HANDLERS = {
    1: "Reset_Handler",
    11: "SVC_Handler",
    22: "EXTI0_IRQHandler",
    23: "EXTI1_IRQHandler",
    24: "EXTI2_IRQHandler",
    25: "EXTI3_IRQHandler",
    26: "EXTI4_IRQHandler",
    39: "EXTI9_5_IRQHandler",
    56: "EXTI15_10_IRQHandler",
    66: "TIM5_IRQHandler",
    98: "UART7_IRQHandler",
    99: "UART8_IRQHandler",
}

# Pieces of the C and C++ runtimes the firmware must not pull in.
FORBIDDEN_SYMBOLS = re.compile(
    r"^(malloc|free|_malloc_r|_free_r|_sbrk|_sbrk_r|abort|exit|_exit|__cxa_\w+|_Unwind_\w+|"
    r"__gxx_personality_v0|__aeabi_unwind_cpp_pr\d|printf|_printf_r|_vfprintf_r)$")

# The stated goals: flash image (text + data) and static RAM (data + bss, stacks aside).
FLASH_IMAGE_GOAL = 8 * 1024 + 256  # the README's figure: 8 KiB and a quarter at most
STATIC_RAM_GOAL = 3 * 1024


class Image:
    def __init__(self, path):
        self.path = path
        self.sections = self._sections()
        self.symbols = self._symbols()

    def tool(self, name, *args):
        return subprocess.run([f"arm-none-eabi-{name}", *args, self.path], check=True,
                              capture_output=True, text=True).stdout

    def _sections(self):
        # [Nr] Name Type Addr Off Size ES Flg Lk Inf Al, in file order.
        sections = {}
        pattern = re.compile(r"^\s*\[\s*\d+\]\s+(\S+)\s+(\S+)\s+([0-9a-f]{8})\s+[0-9a-f]+\s+"
                             r"([0-9a-f]+)\s+[0-9a-f]+\s+(\S*)\s")
        for line in self.tool("readelf", "-SW").splitlines():
            m = pattern.match(line)
            if m and m.group(1) != "NULL":
                name, kind, addr, size, flags = m.groups()
                sections[name] = {"type": kind, "addr": int(addr, 16), "size": int(size, 16),
                                  "alloc": "A" in flags}
        return sections

    def _symbols(self):
        symbols = {}
        for line in self.tool("nm").splitlines():
            parts = line.split()
            if len(parts) == 3:
                symbols[parts[2]] = int(parts[0], 16)
        return symbols

    def section(self, name):
        if name not in self.sections:
            raise Failure(f"section {name} is missing")
        return self.sections[name]

    def symbol(self, name):
        if name not in self.symbols:
            raise Failure(f"symbol {name} is missing")
        return self.symbols[name]

    def words(self, section):
        """The section's contents as little-endian 32-bit words."""
        data = bytearray()
        for line in self.tool("objdump", "-s", "-j", section).splitlines():
            m = re.match(r"^ ([0-9a-f]{7,8}) ((?:[0-9a-f]{2,8} ?){1,4})", line)
            if m:
                data += bytes.fromhex(m.group(2).replace(" ", ""))
        return [int.from_bytes(data[i:i + 4], "little") for i in range(0, len(data), 4)]

    def load_segments(self):
        """(physical address, file size) of each PT_LOAD segment with contents."""
        out = []
        for line in self.tool("readelf", "-lW").splitlines():
            parts = line.split()
            if parts and parts[0] == "LOAD" and int(parts[4], 16) > 0:
                out.append((int(parts[3], 16), int(parts[4], 16)))
        return out


class Failure(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise Failure(message)


def check_vectors(img):
    startup = img.section("startup")
    expect(startup["addr"] == FLASH_BASE, f"vector table at {startup['addr']:#x}")
    expect(img.symbol("_vectors") == FLASH_BASE, "_vectors is not at the start of flash")
    expect(startup["size"] == VECTOR_COUNT * 4, f"vector table is {startup['size']:#x} bytes")
    vectors = img.words("startup")
    expect(len(vectors) == VECTOR_COUNT, f"{len(vectors)} vector entries")

    expect(vectors[0] == DTCM_BASE + MAIN_STACK_SIZE, f"entry 0 is {vectors[0]:#x}")
    expect(vectors[0] == img.symbol("__main_stack_end__"), "entry 0 is not the main stack top")
    text = img.section(".text")
    expect(vectors[1] & 1, "entry 1 has no Thumb bit")
    expect(text["addr"] <= vectors[1] - 1 < text["addr"] + text["size"], "entry 1 is outside .text")

    unhandled = img.symbol("_unhandled_exception") | 1
    for entry, name in LISTED_HANDLERS.items():
        handler = img.symbol(name) | 1
        expect(handler != unhandled, f"{name} is _unhandled_exception")
        expect(vectors[entry] == handler, f"entry {entry} is {vectors[entry]:#x}, not {name}")
    for entry in range(2, VECTOR_COUNT):
        if entry not in LISTED_HANDLERS:
            expect(vectors[entry] == unhandled,
                   f"entry {entry} is {vectors[entry]:#x}, not _unhandled_exception")

    # An endless loop: its one instruction branches to itself.
    addr = unhandled - 1
    listing = img.tool("objdump", "-d", f"--start-address={addr:#x}", f"--stop-address={addr + 2:#x}")
    expect(re.search(rf"\bb(\.n)?\s+{addr:x}\b", listing), "_unhandled_exception is not a loop")


def check_flash(img):
    expect(img.section(".text")["addr"] == FLASH_BASE + VECTOR_COUNT * 4,
           ".text does not follow the vector table")
    textdata = img.symbol("__textdata_base__")
    crash_base = img.symbol("__crash_log_base__")
    crash_end = img.symbol("__crash_log_end__")
    expect(crash_end == SECTOR0_END, f"__crash_log_end__ is {crash_end:#x}")
    expect(textdata % 8 == 0, f"__textdata_base__ {textdata:#x} is not 8-byte aligned")
    code_end = max(s["addr"] + s["size"] for n, s in img.sections.items()
                   if s["alloc"] and FLASH_BASE <= s["addr"] < SECTOR0_END and n != ".crash_log")
    expect(code_end <= textdata, ".data load image overlaps the code")
    expect(crash_base == textdata + img.section(".data")["size"],
           ".crash_log does not start right after the image")

    crash = img.section(".crash_log")
    expect(crash["type"] == "NOBITS", ".crash_log has contents")
    expect(crash["addr"] == crash_base and crash["addr"] + crash["size"] == SECTOR0_END,
           ".crash_log does not run to the end of sector 0")

    for addr, size in img.load_segments():
        expect(FLASH_BASE <= addr and addr + size <= crash_base,
               f"loaded bytes at {addr:#x}..{addr + size:#x} outside the image's flash")

    stem = os.path.splitext(img.path)[0]
    for ext in (".bin", ".hex", ".map"):
        expect(os.path.isfile(stem + ext), f"{stem + ext} was not produced")
    expect(os.path.getsize(stem + ".bin") == crash_base - FLASH_BASE,
           "h7boot.bin does not run from 0x08000000 to the end of the image")


def check_ram(img):
    order = [".mstack", ".pstack", ".data", ".bss", ".heap"]
    layout = [img.section(n) for n in order]
    expect(layout[0]["addr"] == DTCM_BASE, ".mstack does not start DTCM")
    expect(layout[0]["size"] == MAIN_STACK_SIZE, f".mstack is {layout[0]['size']:#x} bytes")
    expect(layout[1]["size"] == PROCESS_STACK_SIZE, f".pstack is {layout[1]['size']:#x} bytes")
    for (name_a, a), (name_b, b) in zip(zip(order, layout), zip(order[1:], layout[1:])):
        gap = b["addr"] - (a["addr"] + a["size"])
        expect(0 <= gap < 8, f"{name_b} does not follow {name_a}")
    expect(layout[2]["addr"] == DTCM_BASE + MAIN_STACK_SIZE + PROCESS_STACK_SIZE,
           ".data does not start at 0x20002200")
    expect(layout[4]["addr"] + layout[4]["size"] == DTCM_END, ".heap does not run to the end of DTCM")
    for name, s in zip(order, layout):
        expect((s["type"] == "PROGBITS") == (name == ".data"), f"{name} is {s['type']}")

    for name, s in img.sections.items():
        if s["alloc"] and s["size"] > 0:
            in_flash = FLASH_BASE <= s["addr"] and s["addr"] + s["size"] <= SECTOR0_END
            in_dtcm = DTCM_BASE <= s["addr"] and s["addr"] + s["size"] <= DTCM_END
            in_itcm = ITCM_BASE <= s["addr"] and s["addr"] + s["size"] <= ITCM_END
            expect(in_flash or in_dtcm or in_itcm,
                   f"{name} lies outside flash sector 0, DTCM and ITCM")


def check_runtime(img):
    found = sorted(n for n in img.symbols if FORBIDDEN_SYMBOLS.match(n))
    expect(not found, f"runtime pieces linked in: {', '.join(found)}")


def check_budget(img):
    # The ITCM code is loaded from flash, so its bytes count toward the flash image.
    text = sum(img.section(n)["size"] for n in ("startup", ".text", ".itcm"))
    text += img.sections.get(".ARM.exidx", {"size": 0})["size"]
    data = img.section(".data")["size"]
    bss = img.section(".bss")["size"]
    expect(text + data < FLASH_IMAGE_GOAL, f"flash image {text + data} bytes")
    expect(data + bss < STATIC_RAM_GOAL, f"static RAM {data + bss} bytes")


# The interrupts that keep running while a flash bank programs or erases, whose code must not be
# read from flash then.
FLASH_FREE_HANDLERS = ("TIM5_IRQHandler", "UART7_IRQHandler", "UART8_IRQHandler")
BRANCH = re.compile(r"^\s*[0-9a-f]+:\s+(?:[0-9a-f]{4}\s){1,2}\s*"
                    r"(?:b|bl|b\.n|b\.w|b(?:eq|ne|cs|cc|hs|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le)(?:\.n|\.w)?"
                    r"|cbz|cbnz)\s+(?:r\d+,\s*)?([0-9a-f]+)\b")


def check_interrupts(img):
    itcm = img.section(".itcm")
    lo, hi = itcm["addr"], itcm["addr"] + itcm["size"]
    expect(ITCM_BASE <= lo and hi <= ITCM_END, f".itcm at {lo:#x}..{hi:#x} is not in ITCM")
    table = img.section(".ram_vectors")
    expect(table["type"] == "NOBITS" and table["size"] == RAM_VECTOR_COUNT * 4,
           f".ram_vectors is {table['size']} bytes, not the {RAM_VECTOR_COUNT} entries up to "
           f"IRQ {HIGHEST_ENABLED_IRQ}")
    # VTOR takes a table aligned to its size rounded up to a power of two.
    alignment = 1 << (table["size"] - 1).bit_length()
    expect(ITCM_BASE <= table["addr"] and table["addr"] % alignment == 0,
           f".ram_vectors at {table['addr']:#x} is not an ITCM address aligned to {alignment}")
    for name in FLASH_FREE_HANDLERS:
        expect(lo <= img.symbol(name) < hi, f"{name} is not in ITCM")
    listing = img.tool("objdump", "-d", "-j", ".itcm")
    for line in listing.splitlines():
        m = BRANCH.match(line)
        if m:
            target = int(m.group(1), 16)
            expect(lo <= target < hi, f"ITCM code branches out of ITCM: {line.strip()}")
    # Nor does it load an address in flash (data there, or code it would call through it).
    for word in img.words(".itcm"):
        expect(not (FLASH_BASE <= word < SECTOR0_END), f"ITCM code refers to flash at {word:#x}")


CHECKS = {"vectors": check_vectors, "flash": check_flash, "ram": check_ram,
          "runtime": check_runtime, "budget": check_budget, "interrupts": check_interrupts}


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in CHECKS:
        sys.exit(__doc__)
    path = sys.argv[2]
    if not os.path.isfile(path):
        sys.exit(f"FAIL: {path} does not exist; build the target preset first "
                 "(cmake --preset target && cmake --build --preset target)")
    try:
        CHECKS[sys.argv[1]](Image(path))
    except Failure as e:
        sys.exit(f"FAIL: {e}")
    except (OSError, subprocess.CalledProcessError) as e:
        sys.exit(f"FAIL: cannot inspect {path}: {e}")


if __name__ == "__main__":
    main()
