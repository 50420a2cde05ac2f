#!/usr/bin/env python3
"""`cmake --install` of the host build into a fresh prefix makes a working system: the installed
h7emu starts the installed firmware by default, the installed h7load updates it with the installed
example application, the Python module imports, the man pages and h7load's bash completion are in
place.

Usage: install_test.py BUILD_DIR
"""
import os
import signal
import subprocess
import sys
import tempfile


def check(ok, what):
    if not ok:
        sys.exit(f"install test: {what}")


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=600, check=False, **kw)


def main():
    build = sys.argv[1]
    with tempfile.TemporaryDirectory() as prefix:
        done = run(["cmake", "--install", build, "--prefix", prefix])
        check(done.returncode == 0, f"cmake --install failed: {done.stdout}{done.stderr}")
        for path in ["bin/h7load", "bin/h7emu", "bin/h7sim", "share/h7boot/h7boot.elf",
                     "share/h7boot/example-app.bin", "share/man/man1/h7load.1",
                     "share/man/man1/h7emu.1", "share/man/man1/h7sim.1",
                     "share/bash-completion/completions/h7load"]:
            check(os.path.isfile(os.path.join(prefix, path)), f"{path} was not installed")
        site = os.path.join(prefix, f"lib/python{sys.version_info.major}.{sys.version_info.minor}",
                            "site-packages")
        imported = run([sys.executable, "-c", "import h7load; print(h7load.Board.__doc__)"],
                       env=dict(os.environ, PYTHONPATH=site))
        check(imported.returncode == 0 and "bootloader" in imported.stdout,
              f"the installed Python module: {imported.stdout}{imported.stderr}")
        with open(os.path.join(prefix, "share/man/man1/h7load.1"), encoding="utf-8") as f:
            page = f.read()
        check(r"\-\-fast\-baud" in page and ".SH NAME" in page, "h7load.1 lacks its options")
        check(".SS flash" in page and r"\-\-window" in page and ".SS image" in page,
              "h7load.1 lacks its commands' options")

        completion = os.path.join(prefix, "share/bash-completion/completions/h7load")
        words = run(["bash", "-c", f'source "{completion}"; COMP_WORDS=(h7load fl); COMP_CWORD=1;'
                     ' _h7load; echo "${COMPREPLY[@]}";'
                     ' COMP_WORDS=(h7load flash --ver); COMP_CWORD=2; _h7load;'
                     ' echo "${COMPREPLY[@]}"'])
        lines = words.stdout.split("\n")
        check(lines[0] == "flash" and sorted(lines[1].split()) == ["--verify", "--version"],
              f"completion of 'fl' and 'flash --ver': {words.stdout!r} {words.stderr}")

        # Started away from the source tree, so that only the installed firmware can be found.
        emu = subprocess.Popen([os.path.join(prefix, "bin/h7emu")], cwd=prefix,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            line = emu.stdout.readline().strip()
            check(line.startswith("uart7: /dev/pts/"), f"h7emu's first line: {line!r} "
                  f"{emu.stderr.read() if emu.poll() is not None else ''}")
            port = line.split(": ", 1)[1]
            flash = run([os.path.join(prefix, "bin/h7load"), "--port", port, "flash",
                         os.path.join(prefix, "share/h7boot/example-app.bin")], cwd=prefix)
            check(flash.returncode == 0, f"h7load flash: {flash.stdout}{flash.stderr}")
            check("the application says: h7boot example application" in flash.stdout,
                  f"the application did not start: {flash.stdout}")
        finally:
            emu.send_signal(signal.SIGTERM)
            emu.wait(timeout=30)
    print("install test: the installed h7emu and h7load updated the board")


if __name__ == "__main__":
    main()
