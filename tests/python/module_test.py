#!/usr/bin/env python3
"""The h7load Python module on the real bootloader in h7emu: its results, its errors, Ctrl-C, a
progress callback that raises, and the production-line example that flashes boards in parallel.

Usage: module_test.py MODULE_DIR H7EMU TARGET_DIR EXAMPLE CASE
"""
import csv
import io
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

MODULE_DIR, H7EMU, TARGET, EXAMPLE, CASE = sys.argv[1:6]
sys.path.insert(0, MODULE_DIR)
import h7load  # noqa: E402

APP = os.path.join(TARGET, "example-app.bin")
BANNER = "h7boot example application: running"


def check(ok, what):
    if not ok:
        sys.exit(f"module test {CASE}: {what}")


class Emu:
    """h7emu with UART7 on a pseudo-terminal, the bootloader resident until a host reboots it."""

    def __init__(self, tmp):
        self.proc = subprocess.Popen([H7EMU, "--firmware", os.path.join(TARGET, "h7boot.elf"),
                                      "--boot-flag", "stay", "--flash",
                                      os.path.join(tmp, f"flash-{id(self)}.bin")],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        check(line.startswith("uart7: /dev/pts/"), f"h7emu's first line: {line!r}")
        self.port = line.split(": ", 1)[1]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=30)


def app_image():
    with open(APP, "rb") as f:
        return f.read()


def big_image(size):
    """The example application followed by filler: startable, and long enough to interrupt."""
    app = app_image()
    return app + bytes((i * 7 + 3) & 0xFF for i in range(size - len(app)))


def update(tmp):
    with Emu(tmp) as emu:
        board = h7load.Board(emu.port, timeout=2.0)
        info = board.info()
        check(info["protocol_revision"] == h7load.protocol_revision, f"info: {info}")
        check(info["board_type"] == 1070 and info["area_size"] == 0x1A0000, f"info: {info}")
        check(info["chip_text"].startswith("STM32H743") and len(info["unique_id"]) == 3,
              f"info: {info}")
        phases = []
        done = board.flash(app_image(), reboot=False,
                           progress=lambda phase, d, t: phases.append((phase, d, t)))
        check(done["bytes"] == len(app_image()) and not done["rebooted"], f"flash: {done}")
        check(done["unique_id"] == info["unique_id"], "flash names another chip than info")
        check(done["file"] == "bytes" and done["format"] == "binary" and done["version"] and
              done["elapsed_s"] > 0, f"flash's result fields: {done}")
        program = [(d, t) for phase, d, t in phases if phase == "program"]
        check(program and program[-1] == (len(app_image()), len(app_image())),
              f"program progress: {program}")
        check({"checksum", "erase", "program", "verify"} <= {p for p, _, _ in phases},
              f"phases: {phases}")
        verified = board.verify(APP)
        check(verified["crc"] == verified["board_crc"] == done["crc"], f"verify: {verified}")
        check(verified["file"] == APP and verified["unique_id"] == info["unique_id"],
              f"verify's result fields: {verified}")
        area = board.read(offset=32, length=64)
        check(area == app_image()[32:96], "read gives other bytes than were flashed")
        # A reboot in a later session starts nothing, and says so: the first 32 bytes are written
        # only by a reboot after the checksum of the same session.
        try:
            board.reboot()
        except h7load.Error as e:
            check(e.exit_code == 1 and e.error_code == "failed" and "nothing was started" in str(e), f"reboot: {e}")
        else:
            sys.exit("module test update: a reboot of an unverified upload was answered ok")
        done = board.flash(APP)
        check(done["started"] and done["application_says"] == BANNER, f"flash: {done}")


def errors(tmp):
    cases = [
        (lambda: h7load.Board("/nonexistent/tty").info(), 3, "no_port", "no such port"),
        (lambda: h7load.Board("tcp:nohost").info(), 2, "bad_argument", "tcp:"),
    ]
    with Emu(tmp) as emu:
        board = h7load.Board(emu.port)
        cases += [
            (lambda: board.flash(b"\xff" * 64), 2, "image_not_startable", "would not start"),
            (lambda: board.flash(os.path.join(tmp, "missing.bin")), 2, "bad_image", "missing.bin"),
            (lambda: board.verify(big_image(4096)), 1, "did_not_verify", "CRC"),
            (lambda: h7load.Board(emu.port, board_type=7).info(), 1, "wrong_board", "not 7"),
        ]
        for run, exit_code, error_code, says in cases:
            try:
                run()
            except h7load.Error as e:
                check(e.exit_code == exit_code and e.error_code == error_code and says in str(e),
                      f"error {e!r} (exit {e.exit_code}, {e.error_code}, hint {e.hint!r}), "
                      f"expected {exit_code}, {error_code} naming {says!r}")
                check(isinstance(e.hint, str), "an error without a hint attribute")
            else:
                sys.exit(f"module test errors: no error, expected one naming {says!r}")
        try:
            board.flash(APP, verify="sometimes")
        except ValueError as e:
            check("sometimes" in str(e), f"bad verify word: {e}")
        else:
            sys.exit("module test errors: a bad verify word was taken")
        check(board.info()["board_type"] == 1070, "the board does not answer after the errors")


def callback_raises(tmp):
    class Stop(Exception):
        pass

    def progress(phase, done, total):
        if phase == "program" and done > 0:
            raise Stop(phase)

    with Emu(tmp) as emu:
        board = h7load.Board(emu.port)
        try:
            board.flash(big_image(64 * 1024), progress=progress)
        except Stop:
            pass
        else:
            sys.exit("module test callback_raises: the callback's exception was lost")
        check(board.info()["area_size"] == 0x1A0000, "the board does not answer afterwards")


def interrupt(tmp):
    """Ctrl-C during a flash raises KeyboardInterrupt at the next wait on the line, and Python's
    own Ctrl-C works again after the call."""
    image = os.path.join(tmp, "big.bin")
    with open(image, "wb") as f:
        f.write(big_image(400 * 1024))
    script = textwrap.dedent(f"""
        import sys, time
        sys.path.insert(0, {MODULE_DIR!r})
        import h7load
        board = h7load.Board(sys.argv[1])
        try:
            board.flash({image!r}, progress=lambda p, d, t: p == "program" and d > 0 and
                        print("programming", flush=True))
        except KeyboardInterrupt as e:
            print("interrupted:", e, flush=True)
        try:
            time.sleep(30)
        except KeyboardInterrupt:
            print("python's own", flush=True)
        """)
    with Emu(tmp) as emu:
        proc = subprocess.Popen([sys.executable, "-c", script, emu.port], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        out = []
        try:
            for line in proc.stdout:
                out.append(line)
                if line.startswith("programming") and len(out) == 1:
                    proc.send_signal(signal.SIGINT)
                elif line.startswith("interrupted:"):
                    time.sleep(0.2)
                    proc.send_signal(signal.SIGINT)
                elif line.startswith("python's own"):
                    break
            proc.wait(timeout=30)
        finally:
            proc.kill()
        text = "".join(out)
        check("interrupted: " in text and "during program" in text, f"output: {text!r}")
        check("python's own" in text, f"Ctrl-C after the call: {text!r} {proc.stderr.read()}")


def production(tmp):
    results = os.path.join(tmp, "results.csv")
    with Emu(tmp) as one, Emu(tmp) as two:
        env = dict(os.environ, PYTHONPATH=MODULE_DIR)
        done = subprocess.run([sys.executable, EXAMPLE, APP, one.port, two.port, "/dev/pts/999",
                               "--csv", results], env=env, capture_output=True, text=True,
                              timeout=120, check=False)
        check(done.returncode == 1, f"exit {done.returncode} with a missing board: {done.stderr}")
        with open(results, encoding="utf-8") as f:
            rows = {r["port"]: r for r in csv.DictReader(io.StringIO(f.read()))}
        check(rows[one.port]["result"] == rows[two.port]["result"] == "flashed", f"rows: {rows}")
        check(rows[one.port]["unique_id"] != rows[two.port]["unique_id"], f"rows: {rows}")
        check(rows["/dev/pts/999"]["result"] == "failed" and rows["/dev/pts/999"]["hint"],
              f"rows: {rows}")


CASES = {f.__name__: f for f in (update, errors, callback_raises, interrupt, production)}

if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as directory:
        CASES[CASE](directory)
    print(f"module test {CASE}: ok")
