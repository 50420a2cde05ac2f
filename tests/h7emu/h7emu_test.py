#!/usr/bin/env python3
"""The h7emu executable as a user runs it: its flash file under kills, its option errors, where
it finds its firmware, its board identity, its events on standard output, the reset button and
its terminal.

Usage: h7emu_test.py H7EMU TARGET_DIR CASE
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
import subprocess
import sys
import tempfile
import termios
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from pty_host import AREA_IN_FLASH, AREA_SIZE, Port, area_of, identify, update  # noqa: E402

FLASH_SIZE = 2 * 1024 * 1024
BANNER = b"h7boot example application: running\r\n"
ERASED = b"\xff"


class Emu:
    """h7emu with UART7 on a pseudo-terminal, paced to the real clock."""

    def __init__(self, h7emu, *args, **popen):
        self.proc = subprocess.Popen([h7emu, *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, **popen)
        line = self.proc.stdout.readline().strip()
        assert line.startswith("uart7: /dev/pts/"), f"first line: {line!r}"
        self.port = Port(line.split(": ", 1)[1])
        time.sleep(0.05)  # the bootloader starts serving

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        rc = self.proc.wait(timeout=30)
        assert rc == 0, f"h7emu exit status {rc}: {self.proc.stderr.read()}"

    def kill(self):
        self.proc.kill()
        self.proc.wait(timeout=30)


def program(port, data):
    port.command(bytes([0x27, len(data)]) + data + b"\x20")


def random_image(size):
    return random.Random(5).randbytes(size)


def kill_during_update(h7emu, target, tmp):
    """A SIGKILL is a power cut: the flash file holds every flash word programmed before it, the
    backup file the boot-flag word the bootloader cleared at start."""
    flash = os.path.join(tmp, "flash.bin")
    backup = os.path.join(tmp, "backup.bin")
    with open(backup, "wb") as f:
        f.write((0x12345678).to_bytes(4, "little") + (0xCAFEF00D).to_bytes(4, "little") * 31)
    emu = Emu(h7emu, "--firmware", os.path.join(target, "h7boot.elf"), "--flash", flash,
              "--backup", backup)
    image = random_image(40 * 252)
    sent = 25 * 252
    try:
        identify(emu.port)
        emu.port.command(b"\x23\x20", timeout=60.0)
        for off in range(0, sent, 252):
            program(emu.port, image[off:off + 252])
    finally:
        emu.kill()
    area = area_of(flash)
    full = sent // 32 * 32  # the flash words complete when the last command was answered
    assert area[:32] == ERASED * 32, "the held-back first flash word was written"
    # The last full word may still have been programming when the reply left.
    assert area[32:full - 32] == image[32:full - 32], "programmed words missing from the file"
    assert area[full - 32:full] in (image[full - 32:full], ERASED * 32)
    assert area[full:] == ERASED * (AREA_SIZE - full), "the file holds words never programmed"
    with open(backup, "rb") as f:
        registers = f.read()
    assert registers == b"\0" * 4 + (0xCAFEF00D).to_bytes(4, "little") * 31, registers.hex()


def term_then_kill(h7emu, target, tmp):
    """However a kill falls (during start-up, after SIGTERM), the file stays whole."""
    flash = os.path.join(tmp, "flash.bin")
    firmware = ["--firmware", os.path.join(target, "h7boot.elf"), "--flash", flash]
    emu = Emu(h7emu, *firmware)
    image = random_image(8 * 252)
    try:
        update(emu.port, image)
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
            assert len(got) == FLASH_SIZE, f"{what}: a file of {len(got)} bytes"
            assert got[AREA_IN_FLASH:] == expected[AREA_IN_FLASH:], f"{what}: the area changed"
    rc = subprocess.run([h7emu, *firmware, "--speed", "fast", "--duration", "1"],
                        capture_output=True).returncode
    assert rc == 0, f"h7emu refused the file it left: {rc}"


def shared_flash_file(h7emu, target, tmp):
    """A second board on a flash or backup file in use is refused; the first goes on."""
    flash = os.path.join(tmp, "flash.bin")
    backup = os.path.join(tmp, "backup.bin")
    firmware = ["--firmware", os.path.join(target, "h7boot.elf")]
    first = Emu(h7emu, *firmware, "--flash", flash, "--backup", backup)
    try:
        for args in (["--flash", flash], ["--backup", backup]):
            r = subprocess.run([h7emu, *firmware, "--speed", "fast", "--duration", "1", *args],
                               capture_output=True, text=True, timeout=30)
            assert r.returncode == 2, f"{args}: status {r.returncode}"
            assert "in use by another h7emu" in r.stderr and len(r.stderr.splitlines()) == 1, \
                f"{args}: {r.stderr!r}"
        identify(first.port)
    finally:
        first.stop()
    r = subprocess.run([h7emu, *firmware, "--speed", "fast", "--duration", "1", "--flash", flash],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, f"after the first ended: {r.returncode} {r.stderr!r}"


def option_errors(h7emu, target, tmp):
    """A bad option value is one line on standard error and status 2; the range is named."""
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
        (["--uart7", "bogus"], "bogus"),
        (["--uart7", "tcp:70000"], "tcp:70000"),
        (["--frob"], "--frob"),
        (["--events", "-", "--uart7", "stdio"], "standard output"),
    ]
    for args, names in bad:
        r = subprocess.run([h7emu, *firmware, "--speed", "fast", *args], capture_output=True,
                           text=True, timeout=30)
        lines = r.stderr.splitlines()
        assert r.returncode == 2, f"{args}: status {r.returncode}"
        assert len(lines) == 1 and lines[0].startswith("h7emu: "), f"{args}: {r.stderr!r}"
        for name in (names,) if isinstance(names, str) else names:
            assert name in lines[0], f"{args}: {lines[0]!r} does not name {name!r}"
        assert r.stdout == "", f"{args}: stdout {r.stdout!r}"
    for args in (["--latency", "1000000", "--duration", "1"],
                 ["--latency", "0", "--duration", "1"]):
        r = subprocess.run([h7emu, *firmware, "--speed", "fast", "--uid", "1,2,3", *args],
                           capture_output=True, text=True, timeout=30)
        assert r.returncode == 0, f"{args}: status {r.returncode}: {r.stderr!r}"


def default_firmware(h7emu, target, tmp):
    """The firmware is found beside the executable in a build or install tree, or here."""
    elsewhere = os.path.join(tmp, "elsewhere")
    os.makedirs(elsewhere)
    run = ["--speed", "fast", "--duration", "1", "--uid", "1,2,3"]

    def status(exe, cwd):
        r = subprocess.run([exe, *run], cwd=cwd, capture_output=True, text=True, timeout=30)
        return r.returncode, r.stderr

    rc, err = status(h7emu, elsewhere)
    assert rc == 0, f"build tree: {rc} {err!r}"

    prefix = os.path.join(tmp, "prefix")
    os.makedirs(os.path.join(prefix, "bin"))
    os.makedirs(os.path.join(prefix, "share", "h7boot"))
    installed = os.path.join(prefix, "bin", "h7emu")
    shutil.copy2(h7emu, installed)
    installed_fw = os.path.join(prefix, "share", "h7boot", "h7boot.elf")
    shutil.copy2(os.path.join(target, "h7boot.elf"), installed_fw)
    rc, err = status(installed, elsewhere)
    assert rc == 0, f"install tree: {rc} {err!r}"

    os.remove(installed_fw)
    rc, err = status(installed, elsewhere)
    assert rc == 2 and "--firmware" in err and len(err.splitlines()) == 1, f"none: {rc} {err!r}"

    shutil.copy2(os.path.join(target, "h7boot.elf"), os.path.join(elsewhere, "h7boot.elf"))
    rc, err = status(installed, elsewhere)
    assert rc == 0, f"current folder: {rc} {err!r}"


def unique_words(port):
    identify(port)
    return [port.command(b"\x2b" + off.to_bytes(4, "little") + b"\x20", 4) for off in (0, 4, 8)]


def unique_ids(h7emu, target, tmp):
    """Boards started side by side without --uid differ; --uid fixes the identifier."""
    firmware = ["--firmware", os.path.join(target, "h7boot.elf")]
    emus = [Emu(h7emu, *firmware) for _ in range(3)]
    try:
        ids = [tuple(unique_words(e.port)) for e in emus]
    finally:
        for e in emus:
            e.stop()
    assert len(set(ids)) == 3, f"the same identifier twice: {ids}"
    fixed = Emu(h7emu, *firmware, "--uid", "0x11,0x22,0x33")
    try:
        assert unique_words(fixed.port) == [0x11, 0x22, 0x33]
    finally:
        fixed.stop()


def events_on_stdout(h7emu, target, tmp):
    """With --events -, standard output is JSON lines only; the port goes to standard error."""
    r = subprocess.run([h7emu, "--firmware", os.path.join(target, "h7boot.elf"), "--events", "-",
                        "--speed", "fast", "--duration", "30"], capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 0, r.stderr
    events = [json.loads(line) for line in r.stdout.splitlines()]
    assert events and events[0]["event"] == "reset", events[:1]
    assert any(line.startswith("uart7: /dev/pts/") for line in r.stderr.splitlines()), r.stderr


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


def sighup_resets(h7emu, target, tmp):
    """SIGHUP is the reset button: a pin reset, flash kept, the bootloader serves again."""
    flash = os.path.join(tmp, "flash.bin")
    events = os.path.join(tmp, "events.jsonl")
    with open(os.path.join(target, "example-app.bin"), "rb") as f:
        app = f.read()
    emu = Emu(h7emu, "--firmware", os.path.join(target, "h7boot.elf"), "--flash", flash,
              "--events", events)
    try:
        update(emu.port, app)
        assert emu.port.recv(len(BANNER), 5.0) == BANNER
        emu.proc.send_signal(signal.SIGHUP)
        wait_for_event(events, {"event": "reset", "cause": "pin"})
        time.sleep(0.05)
        identify(emu.port)  # resident: an ordinary start waits for a host
        emu.port.command(b"\x30\x20")
        assert emu.port.recv(len(BANNER), 5.0) == BANNER, "the kept image did not start"
    finally:
        emu.stop()
    assert area_of(flash)[:len(app)] == app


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


def stdio_terminal(h7emu, target, tmp):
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
        assert rc == status, f"{name}: status {rc}"
        assert termios.tcgetattr(slave) == before, f"{name}: the terminal was left changed"
        assert not fcntl.fcntl(slave, fcntl.F_GETFL) & os.O_NONBLOCK, f"{name}: left non-blocking"
        os.close(master)
        os.close(slave)


CASES = {f.__name__: f for f in (kill_during_update, term_then_kill, shared_flash_file,
                                 option_errors, default_firmware, unique_ids, events_on_stdout,
                                 sighup_resets, stdio_terminal)}


def main():
    h7emu, target, case = sys.argv[1:4]
    with tempfile.TemporaryDirectory() as tmp:
        CASES[case](os.path.abspath(h7emu), os.path.abspath(target), tmp)
    print(f"{case}: ok")


if __name__ == "__main__":
    main()
