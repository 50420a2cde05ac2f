"""h7load as the host for the tests that drive h7sim and h7emu through a pseudo-terminal, and the
firmware area as a flash file holds it."""
import json
import os
import subprocess

AREA_SIZE = 0x1A0000
AREA_IN_FLASH = 0x20000  # where the firmware area starts in a flash file
BANNER = "h7boot example application: running"  # the example application's first line


class H7load:
    """h7load on one port; every run is JSON lines, and its result is returned."""

    def __init__(self, path, port, tmp):
        self.path, self.port, self.tmp = path, port, tmp

    def start(self, *args):
        """h7load running in the background, standard error (the trace) in a file."""
        self.stderr_path = os.path.join(self.tmp, "h7load.err")
        with open(self.stderr_path, "w") as err:
            return subprocess.Popen([self.path, "--port", self.port, "--json", *args],
                                    stdout=subprocess.DEVNULL, stderr=err)

    def run(self, *args, status=0, timeout=120):
        r = subprocess.run([self.path, "--port", self.port, "--json", *args],
                           capture_output=True, text=True, timeout=timeout)
        results = [e for e in map(json.loads, r.stdout.splitlines()) if e["event"] == "result"]
        check(r.returncode == status and len(results) == 1,
              f"h7load {' '.join(args)}: status {r.returncode}: {r.stdout}{r.stderr}")
        return results[0]

    def identify(self):
        """Sync and the identification: the board is this bootloader."""
        info = self.run("info")
        check((info["protocol_revision"], info["board_type"], info["area_size"]) == \
            (5, 1070, AREA_SIZE), info)
        return info

    def update(self, image):
        """The whole update: erase, program, the CRC checked, reboot. Returns the result."""
        path = os.path.join(self.tmp, "image.bin")
        with open(path, "wb") as f:
            f.write(image)
        return self.run("flash", "--force", path)


def check(ok, what):
    """A test's check: fails with `what` when `ok` is false, also under python3 -O."""
    if not ok:
        raise AssertionError(what)


def area_of(flash_file):
    with open(flash_file, "rb") as f:
        return f.read()[AREA_IN_FLASH:AREA_IN_FLASH + AREA_SIZE]
