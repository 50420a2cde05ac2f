#!/usr/bin/env python3
"""GDB sessions on h7emu's remote server, with Debian's gdb-multiarch in batch mode: the firmware
and the example application debugged as on a board under a probe.

Usage: gdb_session_test.py H7EMU H7LOAD TARGET_DIR CASE
"""
import atexit
import os
import re
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from h7load_host import check  # noqa: E402

FLASH_SIZE = 2 * 1024 * 1024
APP_BASE = 0x08020000
IDCODE = 0x10016450  # DBGMCU_IDC as --idcode sets it
GDB_TIMEOUT = 240  # seconds; a slow, shared machine


STARTED = []  # every process started, ended when the test ends however it ends


def end_all():
    for p in STARTED:
        if p.poll() is None:
            p.kill()
            p.wait()


atexit.register(end_all)


class Emu:
    """h7emu with its GDB server on a free port of 127.0.0.1."""

    def __init__(self, h7emu, *args):
        self.proc = subprocess.Popen(
            [h7emu, "--gdb", "0", "--uid", "1,2,3", "--idcode", hex(IDCODE), *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        STARTED.append(self.proc)
        self.uart7 = self.proc.stdout.readline().split(": ", 1)[1].strip()
        line = self.proc.stderr.readline().strip()
        check(line.startswith("gdb: tcp:127.0.0.1:"), f"first line on stderr: {line!r}")
        self.port = int(line.rsplit(":", 1)[1])

    def running(self):
        return self.proc.poll() is None

    def stop(self):
        self.proc.terminate()
        return self.proc.wait(timeout=60)


def gdb(emu, elf, commands, extra=()):
    """gdb-multiarch -batch on elf, attached to emu, started: (Popen, its output by communicate)."""
    args = ["gdb-multiarch", "-nx", "-batch", "-ex", "set pagination off",
            "-ex", "set confirm off", *extra, "-ex", f"target remote 127.0.0.1:{emu.port}"]
    for c in commands:
        args += ["-ex", c]
    proc = subprocess.Popen(args + [elf], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True)
    STARTED.append(proc)
    return proc


def finish(proc):
    out, _ = proc.communicate(timeout=GDB_TIMEOUT)
    print(out)
    return out


def values(out):
    """NAME=0xVALUE pairs the commands printed."""
    return {m[0]: int(m[1], 16) for m in re.findall(r"^(\w+)=(0x[0-9a-f]+)$", out, re.M)}


def show(*names):
    return [f'printf "{n}=0x%x\\n", ${n}' for n in names]


def symbol(elf, name):
    out = subprocess.run(["arm-none-eabi-nm", elf], capture_output=True, text=True, check=True)
    for line in out.stdout.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] == name:
            return int(parts[0], 16)
    raise AssertionError(f"{name} not in {elf}")


def h7load(h7load_exe, port, image):
    # It keeps trying while the debugger attaches and sets the CPU going.
    r = subprocess.run([h7load_exe, "--port", port, "--quiet", "--wait", "120", "flash", image],
                       capture_output=True, text=True, timeout=GDB_TIMEOUT)
    check(r.returncode == 0, f"h7load: {r.returncode} {r.stdout} {r.stderr}")


def flash_file(tmp, app=b""):
    path = os.path.join(tmp, "flash.bin")
    data = bytearray(b"\xff" * FLASH_SIZE)
    data[APP_BASE - 0x08000000:APP_BASE - 0x08000000 + len(app)] = app
    with open(path, "wb") as f:
        f.write(data)
    return path


def break_main(env):
    """break main on h7boot.elf: the registers, a .bss variable and a peripheral register."""
    emu = Emu(env.h7emu, "--speed", "fast", "--gdb-wait")
    out = finish(gdb(emu, env.boot_elf, [
        "break main", "continue", *show("pc", "sp", "basepri"),
        'printf "timer_at=0x%x\\n", &timer', 'printf "timer0=0x%x\\n", timer[0]',
        'printf "idcode=0x%x\\n", *(unsigned int *)0x5C001000']))
    v = values(out)
    check("Breakpoint 1, main ()" in out, 'failed: "Breakpoint 1, main ()" in out')
    check(v["pc"] == symbol(env.boot_elf, "main"),
          'failed: v["pc"] == symbol(env.boot_elf, "main")')
    check(0x20000000 <= v["sp"] < 0x20020000, "the main thread's stack lies in DTCM")
    check(v["basepri"] == 0, 'failed: v["basepri"] == 0')
    check(v["timer_at"] == symbol(env.boot_elf, "timer") and v["timer0"] == 0,
          'failed: v["timer_at"] == symbol(env.boot_elf, "timer") and v["timer0"] == 0')
    check(v["idcode"] == IDCODE, 'failed: v["idcode"] == IDCODE')
    check(emu.stop() == 0, 'failed: emu.stop() == 0')


def reset_boots_again(env):
    """monitor reset, then continue: the bootloader starts again and meets main once more."""
    emu = Emu(env.h7emu, "--speed", "fast", "--gdb-wait")
    out = finish(gdb(emu, env.boot_elf, [
        "break main", "continue", "monitor reset", "flushregs", *show("pc"), "continue",
        *show("sp")]))
    v = values(out)
    check(out.count("Breakpoint 1, main ()") == 2, "main is met after the reset too")
    check(v["pc"] == symbol(env.boot_elf, "Reset_Handler"), "the reset halts at the vector")
    check(emu.stop() == 0, 'failed: emu.stop() == 0')


def app_after_update(env):
    """A breakpoint at the application's reset handler, the image flashed through h7load: the
    registers hold the promised hand-off state."""
    with tempfile.TemporaryDirectory() as tmp:
        emu = Emu(env.h7emu, "--flash", flash_file(tmp))
        session = gdb(emu, env.app_elf, [
            "break Reset_Handler", "continue", *show("pc", "msp", "psp", "primask", "basepri"),
            'printf "vtor=0x%x\\n", *(unsigned int *)0xE000ED08',
            'printf "sp0=0x%x\\n", *(unsigned int *)0x08020000'])
        h7load(env.h7load, emu.uart7, env.app_elf)
        v = values(finish(session))
        check(v["pc"] == symbol(env.app_elf, "Reset_Handler") & ~1,
              'failed: v["pc"] == symbol(env.app_elf, "Reset_Handler") & ~1')
        check(v["msp"] == v["psp"] == v["sp0"], "both stacks at the image's initial one")
        check((v["primask"], v["basepri"], v["vtor"]) == (1, 0x30, APP_BASE),
              'failed: (v["primask"], v["basepri"], v["vtor"]) == (1, 0x30, APP_BASE)')
        check(emu.stop() == 0, 'failed: emu.stop() == 0')


def watch_held_back(env):
    """A watchpoint on the image's first word, held back by the bootloader: it changes at the
    reboot command's write."""
    with tempfile.TemporaryDirectory() as tmp:
        emu = Emu(env.h7emu, "--flash", flash_file(tmp))
        session = gdb(emu, env.boot_elf, ["watch *(unsigned int *)0x08020000", "continue", "bt"])
        h7load(env.h7load, emu.uart7, env.app_elf)
        out = finish(session)
        with open(env.app_bin, "rb") as f:
            first = struct.unpack("<I", f.read(4))[0]
        check("Old value = 4294967295" in out and f"New value = {first}" in out,
              'failed: "Old value = 4294967295" in out and f"New value = {first}" in out')
        check("cmd_reboot" in out, "the write is the reboot command's")
        check(emu.stop() == 0, 'failed: emu.stop() == 0')


def step_into_app(env):
    """load puts the application in flash as a probe does; single steps through jump_to_app's
    last instructions end at the application's reset handler with the hand-off state."""
    with tempfile.TemporaryDirectory() as tmp:
        emu = Emu(env.h7emu, "--speed", "fast", "--gdb-wait", "--boot-flag", "fast",
                  "--flash", flash_file(tmp))
        entry = symbol(env.app_elf, "Reset_Handler") & ~1
        step = ('printf "step pc=0x%x msp=0x%x psp=0x%x primask=0x%x basepri=0x%x\\n", '
                '$pc, $msp, $psp, $primask, $basepri')
        out = finish(gdb(emu, env.boot_elf, [
            f"load {env.app_elf}", "monitor reset", "flushregs", "break cpu_start_image",
            "continue", *["stepi", step] * 8], extra=["-ex", f"add-symbol-file {env.app_elf}"]))
        steps = [dict((k, int(v, 16)) for k, v in re.findall(r"(\w+)=(0x[0-9a-f]+)", line))
                 for line in re.findall(r"^step (.*)$", out, re.M)]
        pcs = [s["pc"] for s in steps]
        check("Breakpoint 1, cpu_start_image" in out,
              'failed: "Breakpoint 1, cpu_start_image" in out')
        check(entry in pcs, f"the steps reach the reset handler at {entry:#x}: {pcs}")
        at = steps[pcs.index(entry)]
        check(pcs.index(entry) > 0 and all(p < APP_BASE for p in pcs[:pcs.index(entry)]),
              'failed: pcs.index(entry) > 0 and all(p < APP_BASE for p in pcs[:pcs.index(entry)])')
        with open(env.app_bin, "rb") as f:
            sp0 = struct.unpack("<I", f.read(4))[0]
        check((at["msp"], at["psp"], at["primask"], at["basepri"]) == (sp0, sp0, 1, 0x30),
              'failed: (at["msp"], at["psp"], at["primask"], at["basepri"]) == (sp0, sp0, 1, 0x30)')
        check(emu.stop() == 0, 'failed: emu.stop() == 0')


# A minimal application that faults: its reset handler loads from 0x60000000, where nothing is
# mapped (a precise BusFault, escalated to HardFault), and its HardFault handler spins. The load
# begins a block of code of its own (a branch leads to it).
FAULT_APP_LOAD = APP_BASE + 0x44


def fault_app():
    vectors = [0x20001000, APP_BASE + 0x41, 0, APP_BASE + 0x49] + [0] * 12
    code = bytes([
        0x02, 0x48,  # 0x40: ldr r0, [pc, #8] (the literal at 0x4C)
        0xFF, 0xE7,  # 0x42: b.n 0x44
        0x01, 0x68,  # 0x44: ldr r1, [r0]
        0xFE, 0xE7,  # 0x46: b .
        0xFE, 0xE7,  # 0x48: b . (HardFault)
        0x00, 0xBF,  # 0x4A: nop
    ]) + struct.pack("<I", 0x60000000)
    return struct.pack("<16I", *vectors) + code


def app_fault(env):
    """An application that faults: GDB gets SIGSEGV and shows the faulting PC from the stacked
    frame; the run goes on."""
    with tempfile.TemporaryDirectory() as tmp:
        emu = Emu(env.h7emu, "--speed", "fast", "--boot-flag", "fast", "--gdb-wait",
                  "--flash", flash_file(tmp, fault_app()))
        out = finish(gdb(emu, env.boot_elf, ["continue", *show("pc", "lr"), "bt"]))
        v = values(out)
        check("Program received signal SIGSEGV" in out,
              'failed: "Program received signal SIGSEGV" in out')
        check(v["pc"] == APP_BASE + 0x48, "halted in the spinning HardFault handler")
        check(v["lr"] >= 0xFFFFFFE0, "an exception return value")
        check("<signal handler called>" in out and f"{FAULT_APP_LOAD:#010x}" in out,
              "the backtrace goes through the stacked frame to the faulting load")
        check(emu.running(), "the fault did not end the run")
        check(emu.stop() == 0, 'failed: emu.stop() == 0')


class Env:
    def __init__(self, h7emu, h7load_exe, target):
        self.h7emu = h7emu
        self.h7load = h7load_exe
        self.boot_elf = os.path.join(target, "h7boot.elf")
        self.app_elf = os.path.join(target, "example-app.elf")
        self.app_bin = os.path.join(target, "example-app.bin")


if __name__ == "__main__":
    h7emu, h7load_exe, target, case = sys.argv[1:5]
    globals()[case](Env(h7emu, h7load_exe, target))
