#!/usr/bin/env python3
"""The h7emu executable as a user runs it: its flash file under kills, its option errors, where
it finds its firmware, its board identity, its events on standard output, the reset button and
its terminal.

Usage: h7emu_test.py H7EMU H7LOAD TARGET_DIR CASE
"""
import errno
import fcntl
import json
import os
import pty
import random
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from h7load_host import AREA_IN_FLASH, AREA_SIZE, BANNER, H7load, area_of, check  # noqa: E402

FLASH_SIZE = 2 * 1024 * 1024
ERASED = b"\xff"
PROGRAM = 252  # data bytes of one program command of h7load


class Emu:
    """h7emu with UART7 on a pseudo-terminal, paced to the real clock, and h7load on it."""

    def __init__(self, h7emu, *args, h7load, tmp, **popen):
        self.proc = subprocess.Popen([h7emu, *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, **popen)
        line = self.proc.stdout.readline().strip()
        check(line.startswith("uart7: /dev/pts/"), f"first line: {line!r}")
        self.host = H7load(h7load, line.split(": ", 1)[1], tmp)
        time.sleep(0.05)  # the bootloader starts serving

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        rc = self.proc.wait(timeout=30)
        check(rc == 0, f"h7emu exit status {rc}: {self.proc.stderr.read()}")

    def kill(self):
        self.proc.kill()
        self.proc.wait(timeout=30)


def random_image(size):
    return random.Random(5).randbytes(size)


def trace_of(path):
    """The program commands h7load sent and the ok pairs it received after the first of them,
    from its trace."""
    sent, received, programming = 0, [], False
    with open(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) < 4 or fields[2] not in "<>":
                continue
            if fields[2] == ">" and fields[3] == "27":
                sent, programming = sent + 1, True
            elif fields[2] == "<" and programming:
                received += fields[3:]
    return sent, " ".join(received).count("12 10")


def kill_during_update(h7emu, h7load, target, tmp):
    """A SIGKILL during h7load's update is a power cut: the flash file holds every flash word the
    board acknowledged and none of a command never sent, the held-back first flash word erased;
    the backup file the boot-flag word the bootloader cleared at start."""
    flash = os.path.join(tmp, "flash.bin")
    backup = os.path.join(tmp, "backup.bin")
    with open(backup, "wb") as f:
        f.write((0x12345678).to_bytes(4, "little") + (0xCAFEF00D).to_bytes(4, "little") * 31)
    emu = Emu(h7emu, "--firmware", os.path.join(target, "h7boot.elf"), "--flash", flash,
              "--backup", backup, h7load=h7load, tmp=tmp)
    # About a second of programming: h7load is still at it when the kill falls, however late
    # this process sees the 25th ok pair.
    image = random_image(400 * PROGRAM)
    image_file = os.path.join(tmp, "image.bin")
    with open(image_file, "wb") as f:
        f.write(image)
    flashing = emu.host.start("--trace", "flash", "--force", "--window", "1", image_file)
    try:
        deadline = time.monotonic() + 60
        while trace_of(emu.host.stderr_path)[1] < 25:
            check(time.monotonic() < deadline and flashing.poll() is None,
                  open(emu.host.stderr_path).read()[-2000:])
            time.sleep(0.002)
    finally:
        emu.kill()
    check(flashing.wait(timeout=30) == 3, "h7load did not report the line gone")
    sent, acknowledged = trace_of(emu.host.stderr_path)
    area = area_of(flash)
    # The flash words complete when the last acknowledged command was answered; the last of them
    # may still have been programming when the reply left.
    done = acknowledged * PROGRAM // 32 * 32 - 32
    # No word past the data of the commands sent.
    reached = sent * PROGRAM // 32 * 32
    check(area[:32] == ERASED * 32, "the held-back first flash word was written")
    check(area[32:done] == image[32:done], "acknowledged words missing from the file")
    check(any(area[done:reached] == image[done:k] + ERASED * (reached - k)
               for k in range(done, reached + 1, 32)), "the file holds a word out of order")
    check(area[reached:] == ERASED * (AREA_SIZE - reached), "the file holds words never sent")
    with open(backup, "rb") as f:
        registers = f.read()
    check(registers == b"\0" * 4 + (0xCAFEF00D).to_bytes(4, "little") * 31, registers.hex())


ECC_WORDS = FLASH_SIZE // 32  # the ECC file: a state byte a flash word, then a record a bank
BROKEN = 2
PROGRAMMING = 1


def ecc_file(flash):
    """The ECC states and the two banks' records (kind, target) of the flash file's side file."""
    with open(flash + ".ecc", "rb") as f:
        data = f.read()
    check(len(data) == ECC_WORDS + 16, f"an ECC file of {len(data)} bytes")
    records = [(data[at], int.from_bytes(data[at + 4:at + 8], "little"))
               for at in (ECC_WORDS, ECC_WORDS + 8)]
    return data[:ECC_WORDS], records


def kill_tears_the_program(h7emu, h7load, target, tmp):
    """A SIGKILL while a flash word programs leaves the program recorded in the ECC file; the
    next start tears it, the word broken, and the board still reaches
    the bootloader; the broken word's state survives the next restart, and the flash file stays
    the raw 2 MiB image."""
    flash = os.path.join(tmp, "flash.bin")
    firmware = ["--firmware", os.path.join(target, "h7boot.elf"), "--flash", flash]
    image_file = os.path.join(tmp, "image.bin")
    with open(image_file, "wb") as f:
        f.write(random_image(400 * PROGRAM))
    # The kill follows a look at the ECC file that found a program under way: a flash word
    # programs for 130 us, so the kill mostly falls inside it; one that falls after it is tried
    # again on a fresh file.
    for attempt in range(10):
        for name in (flash, flash + ".ecc"):
            if os.path.exists(name):
                os.remove(name)
        emu = Emu(h7emu, *firmware, h7load=h7load, tmp=tmp)
        flashing = emu.host.start("--trace", "flash", "--force", "--window", "1", image_file)
        try:
            deadline = time.monotonic() + 60
            while trace_of(emu.host.stderr_path)[1] < 10:
                check(time.monotonic() < deadline and flashing.poll() is None,
                      open(emu.host.stderr_path).read()[-2000:])
                time.sleep(0.002)
            while ecc_file(flash)[1][0][0] != PROGRAMMING:
                check(time.monotonic() < deadline and flashing.poll() is None, "no program")
        finally:
            emu.kill()
        flashing.wait(timeout=30)
        (kind, word), _ = ecc_file(flash)[1]
        if kind == PROGRAMMING:
            break
    check(kind == PROGRAMMING, "no kill fell inside a program in 10 attempts")
    # The file holds the word erased, or whole if the kill fell just as its program ended.
    with open(flash, "rb") as f:
        held = f.read()[word:word + 32]
    at = word - AREA_IN_FLASH
    check(held in (ERASED * 32, random_image(400 * PROGRAM)[at:at + 32]), f"the word: {held.hex()}")
    for restart in range(2):
        emu = Emu(h7emu, *firmware, h7load=h7load, tmp=tmp)
        try:
            emu.host.identify()
        finally:
            emu.stop()
        states, records = ecc_file(flash)
        check(states[word // 32] == BROKEN, f"restart {restart}: the torn word is not broken")
        check(states.count(BROKEN) == 1, f"restart {restart}: {states.count(BROKEN)} broken words")
        check(records == [(0, 0), (0, 0)], f"restart {restart}: records {records}")
        check(os.path.getsize(flash) == FLASH_SIZE, "the flash file is not the raw image")


def term_then_kill(h7emu, h7load, target, tmp):
    """However a kill falls (during start-up, after SIGTERM), the file stays whole."""
    flash = os.path.join(tmp, "flash.bin")
    firmware = ["--firmware", os.path.join(target, "h7boot.elf"), "--flash", flash]
    emu = Emu(h7emu, *firmware, h7load=h7load, tmp=tmp)
    image = random_image(8 * PROGRAM)
    try:
        emu.host.update(image)
    finally:
        emu.stop()
    with open(flash, "rb") as f:
        expected = f.read()
    for delay in (0, 0.001, 0.003, 0.01, 0.03, 0.1):
        for kill_after_term in (False, True):
            proc = subprocess.Popen([h7emu, *firmware, "--speed", "fast"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if kill_after_term:
                time.sleep(0.2)
                proc.send_signal(signal.SIGTERM)
            time.sleep(delay)
            proc.kill()
            proc.wait(timeout=30)
            with open(flash, "rb") as f:
                got = f.read()
            what = f"kill {delay}s after {'SIGTERM' if kill_after_term else 'start'}"
            check(len(got) == FLASH_SIZE, f"{what}: a file of {len(got)} bytes")
            check(got[AREA_IN_FLASH:] == expected[AREA_IN_FLASH:], f"{what}: the area changed")
    rc = subprocess.run([h7emu, *firmware, "--speed", "fast", "--duration", "1"],
                        capture_output=True).returncode
    check(rc == 0, f"h7emu refused the file it left: {rc}")


def shared_flash_file(h7emu, h7load, target, tmp):
    """A second board on a flash or backup file in use is refused; the first goes on."""
    flash = os.path.join(tmp, "flash.bin")
    backup = os.path.join(tmp, "backup.bin")
    firmware = ["--firmware", os.path.join(target, "h7boot.elf")]
    first = Emu(h7emu, *firmware, "--flash", flash, "--backup", backup, h7load=h7load, tmp=tmp)
    try:
        for args in (["--flash", flash], ["--backup", backup]):
            r = subprocess.run([h7emu, *firmware, "--speed", "fast", "--duration", "1", *args],
                               capture_output=True, text=True, timeout=30)
            check(r.returncode == 2, f"{args}: status {r.returncode}")
            check("in use by another h7emu" in r.stderr and len(r.stderr.splitlines()) == 2,
                  f"{args}: {r.stderr!r}")
        first.host.identify()
    finally:
        first.stop()
    r = subprocess.run([h7emu, *firmware, "--speed", "fast", "--duration", "1", "--flash", flash],
                       capture_output=True, text=True, timeout=30)
    check(r.returncode == 0, f"after the first ended: {r.returncode} {r.stderr!r}")


def option_errors(h7emu, h7load, target, tmp):
    """A bad option value is the two lines of every tool's errors on standard error and status 2;
    the range is named."""
    short = os.path.join(tmp, "short.bin")
    with open(short, "wb") as f:
        f.write(b"\xff" * 10)
    firmware = ["--firmware", os.path.join(target, "h7boot.elf")]
    bad = [
        (["--duration", "1e308"], "0 < MS <= 10000000000"),
        (["--duration", "0"], "0 < MS <= 10000000000"),
        (["--duration", "inf"], "0 < MS <= 10000000000"),
        (["--latency", "nan"], "0 <= US <= 1000000"),
        (["--latency", "1e12"], "0 <= US <= 1000000"),
        (["--latency", "-1"], "0 <= US <= 1000000"),
        (["--boot-flag", "bogus"], "--boot-flag: 'bogus'"),
        (["--boot-flag", "0x100000000"], "--boot-flag"),
        (["--uid", "1,2"], "--uid: '1,2'"),
        (["--uid", "1,2,3,4"], "--uid"),
        (["--uid", "1,,3"], "--uid"),
        (["--idcode", "zz"], "--idcode: 'zz'"),
        (["--flash", tmp], "a directory"),
        (["--flash", short], ("10 bytes, not a 2 MiB flash file", "h7load flash uploads one")),
        (["--backup", short], "10 bytes"),
        (["--speed", "bogus"], "--speed"),
        (["--hse", "bogus"], "--hse"),
        (["--uart7", "bogus"], "bogus"),
        (["--uart7", "tcp:70000"], "tcp:70000"),
        (["--frob"], "--frob"),
        (["--events", "-", "--uart7", "stdio"], "standard output"),
    ]
    for args, names in bad:
        r = subprocess.run([h7emu, *firmware, "--speed", "fast", *args], capture_output=True,
                           text=True, timeout=30)
        lines = r.stderr.splitlines()
        check(r.returncode == 2, f"{args}: status {r.returncode}")
        check(len(lines) == 2 and lines[0].startswith("h7emu: ") and \
            lines[1].startswith("  try: "), f"{args}: {r.stderr!r}")
        for name in (names,) if isinstance(names, str) else names:
            check(name in lines[0], f"{args}: {lines[0]!r} does not name {name!r}")
        check(r.stdout == "", f"{args}: stdout {r.stdout!r}")
    for args in (["--latency", "1000000", "--duration", "1"],
                 ["--latency", "0", "--duration", "1"]):
        r = subprocess.run([h7emu, *firmware, "--speed", "fast", "--uid", "1,2,3", *args],
                           capture_output=True, text=True, timeout=30)
        check(r.returncode == 0, f"{args}: status {r.returncode}: {r.stderr!r}")


def dead_crystal(h7emu, h7load, target, tmp):
    """--hse dead: the crystal never starts; the board comes up from HSI, and h7load identifies
    and updates it."""
    flash = os.path.join(tmp, "flash.bin")
    emu = Emu(h7emu, "--firmware", os.path.join(target, "h7boot.elf"), "--hse", "dead",
              "--flash", flash, h7load=h7load, tmp=tmp)
    try:
        time.sleep(0.2)  # the crystal's 100 ms time limit
        emu.host.identify()
        image = random_image(64 * PROGRAM)
        emu.host.update(image)
    finally:
        emu.stop()
    area = area_of(flash)
    check(area[:len(image)] == image, "the image is not in the flash file")


def chip_errors_on_stderr(h7emu, h7load, target, tmp):
    """A program that reads a reserved RCC offset over and over: the chip error is one line on
    standard error, without --events."""
    vectors = [0x20010000, 0x08000041] + [0x08000047] * 14  # every fault: the spin at 0x46
    code = [0x4801,  # ldr r0, [pc, #4]: the address below
            0x6801,  # ldr r1, [r0]
            0xE7FD,  # b the load
            0xE7FE]  # b . (the fault handler)
    image = struct.pack("<16I4HI", *vectors, *code, 0x58024414)  # RCC + 0x014, reserved
    path = os.path.join(tmp, "probe.bin")
    with open(path, "wb") as f:
        f.write(image)
    r = subprocess.run([h7emu, "--firmware", path, "--speed", "fast", "--duration", "5",
                        "--uid", "1,2,3"], capture_output=True, text=True, timeout=30)
    check(r.returncode == 0, f"status {r.returncode}: {r.stderr!r}")
    check(r.stderr.splitlines() == \
        ["h7emu: chip error: read of unknown offset 0x014 in RCC at 0x58024414"], repr(r.stderr))


def hal_style_uart(h7emu, h7load, target, tmp):
    """A program that opens UART7's clock as vendor HAL code does, through RCC_APB1LENR (the view
    of RCC_C1_APB1LENR), and sends one byte: the byte arrives, and no chip error is said."""
    vectors = [0x20010000, 0x08000041] + [0x0800005B] * 14  # every fault: the spin at 0x5A
    code = [0x4806,  # ldr r0, [pc, #24]: RCC_APB1LENR
            0x6801,  # ldr r1, [r0]
            0x2201,  # movs r2, #1
            0x0792,  # lsls r2, r2, #30: UART7EN
            0x4311,  # orrs r1, r2
            0x6001,  # str r1, [r0]
            0x4804,  # ldr r0, [pc, #16]: UART7
            0x2120,  # movs r1, #32: BRR, 2,000,000 baud from the 64 MHz APB1 clock at reset
            0x60C1,  # str r1, [r0, #12]
            0x2109,  # movs r1, #9: UE | TE
            0x6001,  # str r1, [r0]
            0x215A,  # movs r1, #0x5A
            0x6281,  # str r1, [r0, #40]: TDR
            0xE7FE]  # b .
    image = struct.pack("<16I14H2I", *vectors, *code, 0x580244E8, 0x40007800)
    path = os.path.join(tmp, "uart.bin")
    with open(path, "wb") as f:
        f.write(image)
    r = subprocess.run([h7emu, "--firmware", path, "--speed", "fast", "--duration", "5",
                        "--uid", "1,2,3", "--uart7", "stdio"], stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=30)
    check(r.returncode == 0, f"status {r.returncode}: {r.stderr!r}")
    check(r.stdout == b"\x5a", f"UART7 sent {r.stdout!r}")
    check(r.stderr == b"", repr(r.stderr))


def default_firmware(h7emu, h7load, target, tmp):
    """The firmware is found beside the executable in a build or install tree, or here."""
    elsewhere = os.path.join(tmp, "elsewhere")
    os.makedirs(elsewhere)
    run = ["--speed", "fast", "--duration", "1", "--uid", "1,2,3"]

    def status(exe, cwd):
        r = subprocess.run([exe, *run], cwd=cwd, capture_output=True, text=True, timeout=30)
        return r.returncode, r.stderr

    rc, err = status(h7emu, elsewhere)
    check(rc == 0, f"build tree: {rc} {err!r}")

    prefix = os.path.join(tmp, "prefix")
    os.makedirs(os.path.join(prefix, "bin"))
    os.makedirs(os.path.join(prefix, "share", "h7boot"))
    installed = os.path.join(prefix, "bin", "h7emu")
    shutil.copy2(h7emu, installed)
    installed_fw = os.path.join(prefix, "share", "h7boot", "h7boot.elf")
    shutil.copy2(os.path.join(target, "h7boot.elf"), installed_fw)
    rc, err = status(installed, elsewhere)
    check(rc == 0, f"install tree: {rc} {err!r}")

    os.remove(installed_fw)
    rc, err = status(installed, elsewhere)
    check(rc == 2 and "--firmware" in err and len(err.splitlines()) == 2, f"none: {rc} {err!r}")

    shutil.copy2(os.path.join(target, "h7boot.elf"), os.path.join(elsewhere, "h7boot.elf"))
    rc, err = status(installed, elsewhere)
    check(rc == 0, f"current folder: {rc} {err!r}")


def unique_ids(h7emu, h7load, target, tmp):
    """Boards started side by side without --uid differ; --uid fixes the identifier."""
    firmware = ["--firmware", os.path.join(target, "h7boot.elf")]
    emus = [Emu(h7emu, *firmware, h7load=h7load, tmp=tmp) for _ in range(3)]
    try:
        ids = [tuple(e.host.identify()["unique_id"]) for e in emus]
    finally:
        for e in emus:
            e.stop()
    check(len(set(ids)) == 3, f"the same identifier twice: {ids}")
    fixed = Emu(h7emu, *firmware, "--uid", "0x11,0x22,0x33", h7load=h7load, tmp=tmp)
    try:
        check(fixed.host.identify()["unique_id"] == [0x11, 0x22, 0x33],
              'failed: fixed.host.identify()["unique_id"] == [0x11, 0x22, 0x33]')
    finally:
        fixed.stop()


def events_on_stdout(h7emu, h7load, target, tmp):
    """With --events -, standard output is JSON lines only; the port goes to standard error."""
    r = subprocess.run([h7emu, "--firmware", os.path.join(target, "h7boot.elf"), "--events", "-",
                        "--speed", "fast", "--duration", "30"], capture_output=True, text=True,
                       timeout=60)
    check(r.returncode == 0, r.stderr)
    events = [json.loads(line) for line in r.stdout.splitlines()]
    check(events and events[0]["event"] == "reset", events[:1])
    check(any(line.startswith("uart7: /dev/pts/") for line in r.stderr.splitlines()), r.stderr)


def wait_for_event(path, want, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(path) as f:
            for line in f:
                e = json.loads(line)
                if all(e.get(k) == v for k, v in want.items()):
                    return e
        time.sleep(0.02)
    raise TimeoutError(f"no event {want}")


def sighup_resets(h7emu, h7load, target, tmp):
    """SIGHUP is the reset button: a pin reset, flash kept, the bootloader serves again."""
    flash = os.path.join(tmp, "flash.bin")
    events = os.path.join(tmp, "events.jsonl")
    with open(os.path.join(target, "example-app.bin"), "rb") as f:
        app = f.read()
    emu = Emu(h7emu, "--firmware", os.path.join(target, "h7boot.elf"), "--flash", flash,
              "--events", events, h7load=h7load, tmp=tmp)
    try:
        flashed = emu.host.update(app)
        check(flashed["started"] and flashed["application_says"] == BANNER, flashed)
        emu.proc.send_signal(signal.SIGHUP)
        wait_for_event(events, {"event": "reset", "cause": "pin"})
        time.sleep(0.05)
        emu.host.identify()  # resident: an ordinary start waits for a host
        rebooted = emu.host.run("reboot")
        check(rebooted["started"] and rebooted["application_says"] == BANNER,
              f"the kept image did not start: {rebooted}")
    finally:
        emu.stop()
    check(area_of(flash)[:len(app)] == app, 'failed: area_of(flash)[:len(app)] == app')


def read_until(fd, want, timeout=10.0):
    got = b""
    deadline = time.monotonic() + timeout
    while want not in got:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise TimeoutError(f"wanted {want!r}, got {got!r}")
        try:
            got += os.read(fd, 4096)
        except OSError as e:
            if e.errno != errno.EIO:
                raise
    return got


def stdio_terminal(h7emu, h7load, target, tmp):
    """On a terminal: the keys are shown, UART7 is the terminal, Ctrl-A R resets the board, and
    every way out leaves the terminal as it was."""
    endings = [
        ("quit key", lambda p, m: os.write(m, b"\x01x"), 0),
        ("SIGTERM", lambda p, m: p.send_signal(signal.SIGTERM), 0),
        ("SIGINT", lambda p, m: p.send_signal(signal.SIGINT), 0),
        ("SIGQUIT", lambda p, m: p.send_signal(signal.SIGQUIT), 0),
        ("SIGSEGV", lambda p, m: p.send_signal(signal.SIGSEGV), -signal.SIGSEGV),
        ("SIGABRT", lambda p, m: p.send_signal(signal.SIGABRT), -signal.SIGABRT),
    ]
    for name, end, status in endings:
        master, slave = pty.openpty()
        before = termios.tcgetattr(slave)
        events = os.path.join(tmp, f"events-{name}.jsonl")
        proc = subprocess.Popen([h7emu, "--firmware", os.path.join(target, "h7boot.elf"),
                                 "--uart7", "stdio", "--events", events, "--uid", "1,2,3"],
                                stdin=slave, stdout=slave, stderr=slave)
        try:
            read_until(master, b"Ctrl-A X quits")
            time.sleep(0.05)
            os.write(master, b"\x21\x20")
            read_until(master, b"\x12\x10")
            os.write(master, b"\x01r")
            read_until(master, b"reset button pressed")
            wait_for_event(events, {"event": "reset", "cause": "pin"})
            end(proc, master)
            rc = proc.wait(timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
        check(rc == status, f"{name}: status {rc}")
        check(termios.tcgetattr(slave) == before, f"{name}: the terminal was left changed")
        check(not fcntl.fcntl(slave, fcntl.F_GETFL) & os.O_NONBLOCK, f"{name}: left non-blocking")
        os.close(master)
        os.close(slave)


def second_tcp_client(h7emu, h7load, target, tmp):
    """--uart7 tcp:PORT serves one client: a second hears that the board is in use and is
    closed, and h7load says so (exit 3); once the first leaves, h7load reaches the board."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    proc = subprocess.Popen([h7emu, "--firmware", os.path.join(target, "h7boot.elf"),
                             "--boot-flag", "stay", "--uart7", f"tcp:{port}"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline().strip()
        check(line == f"uart7: tcp:127.0.0.1:{port}", f"first line: {line!r}")
        address = f"tcp:127.0.0.1:{port}"
        first = socket.create_connection(("127.0.0.1", port), timeout=10)
        refused = subprocess.run([h7load, "--port", address, "info"], capture_output=True,
                                 text=True, timeout=60, check=False)
        check(refused.returncode == 3 and "is in use" in refused.stderr,
              f"h7load beside another client: {refused.returncode} {refused.stderr}")
        first.close()
        served = subprocess.run([h7load, "--port", address, "info"], capture_output=True,
                                text=True, timeout=60, check=False)
        check(served.returncode == 0, f"h7load alone: {served.returncode} {served.stderr}")
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=30)

def read_vcd(path):
    """A Value Change Dump's signals by name: each a list of (time in ns, value) changes."""
    ids, changes, now = {}, {}, 0
    with open(path, encoding="ascii") as f:
        for line in f:
            words = line.split()
            if words[:1] == ["$var"]:
                ids[words[3]] = words[4]
                changes[words[4]] = []
            elif line.startswith("#"):
                now = int(line[1:])
            elif line[:1] in "01x" and line[1:].strip() in ids:
                changes[ids[line[1:].strip()]].append((now, line[0]))
    return changes


def level_at(changes, t):
    level = None
    for at, value in changes:
        if at > t:
            break
        level = value
    return level


def first_byte(changes, bit_ns):
    """The first UART frame on a line: its start and byte, sampled in the middle of each bit."""
    start = next(at for at, value in changes if value == "0" and at > 0)
    byte = 0
    for i in range(8):
        if level_at(changes, start + (i + 1) * bit_ns + bit_ns // 2) == "1":
            byte |= 1 << i
    check(level_at(changes, start + 9 * bit_ns + bit_ns // 2) == "1", "no stop bit")
    return start, byte


def vcd_waveform(h7emu, h7load, target, tmp):
    """--vcd: the waveform holds UART7's lines bit by bit at 2,000,000 baud (the host's sync 0x21
    in, its answer 0x12 0x10 out), the LED pin blinking every 50 ms while the bootloader waits,
    and the interrupts; GTKWave's converter reads it."""
    vcd = os.path.join(tmp, "board.vcd")
    emu = Emu(h7emu, "--firmware", os.path.join(target, "h7boot.elf"), "--vcd", vcd,
              h7load=h7load, tmp=tmp)
    try:
        time.sleep(0.5)  # the LED blinks while nobody talks to the board
        emu.host.identify()
    finally:
        emu.stop()
    waves = read_vcd(vcd)
    check(set(waves) == {"led_pin", "uart7_tx", "uart7_rx", "flash_bank1_busy",
                         "flash_bank2_busy", "uart7_irq_pending", "uart7_irq_active",
                         "tim5_irq_pending", "tim5_irq_active"}, f"signals: {sorted(waves)}")
    bit_ns = 500  # 2,000,000 baud
    rx_start, rx_byte = first_byte(waves["uart7_rx"], bit_ns)
    tx_start, tx_byte = first_byte(waves["uart7_tx"], bit_ns)
    check(rx_byte == 0x21, f"first byte in: 0x{rx_byte:02X}")
    check(tx_byte == 0x12 and tx_start > rx_start, f"first byte out: 0x{tx_byte:02X}")
    # The pin is set up, lit once, then blinks.
    led = [at for at, _ in waves["led_pin"] if at < rx_start][2:]
    gaps = [b - a for a, b in zip(led, led[1:])]
    check(len(gaps) >= 4 and all(abs(g - 50_000_000) < 1000 for g in gaps),
          f"LED changes {gaps[:8]} ns apart, expected 50 ms")
    check(any(v == "1" for _, v in waves["uart7_irq_active"]), "UART7's handler never ran")
    check(any(v == "1" for _, v in waves["tim5_irq_active"]), "TIM5's handler never ran")
    if shutil.which("vcd2fst"):
        converted = subprocess.run(["vcd2fst", vcd, os.path.join(tmp, "board.fst")],
                                   capture_output=True, text=True, timeout=60, check=False)
        check(converted.returncode == 0, f"vcd2fst: {converted.stderr}")

CASES = {f.__name__: f for f in (kill_during_update, kill_tears_the_program, term_then_kill, shared_flash_file,
                                 option_errors, dead_crystal, chip_errors_on_stderr,
                                 hal_style_uart, default_firmware, unique_ids, events_on_stdout,
                                 sighup_resets, stdio_terminal, second_tcp_client,
                                 vcd_waveform)}


def main():
    h7emu, h7load, target, case = sys.argv[1:5]
    with tempfile.TemporaryDirectory() as tmp:
        CASES[case](os.path.abspath(h7emu), os.path.abspath(h7load), os.path.abspath(target), tmp)
    print(f"{case}: ok")


if __name__ == "__main__":
    main()
