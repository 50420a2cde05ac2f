#!/usr/bin/python3
"""Every JSON line h7load writes in a representative set of runs (every command, successes and
failures, several ports, --version) validates against docs/h7load.schema.json, each run ends
with its result, and every board's result names its chip.

Usage: json_schema_test.py SCHEMA PATH_TO_H7SIM PATH_TO_H7LOAD
Runs with Debian's python3-jsonschema (scripts/setup installs it); without it the test fails.
"""
import json
import os
import random
import signal
import subprocess
import sys
import tempfile

try:
    import jsonschema
except ImportError:
    sys.exit("json schema test: the jsonschema module is missing (install python3-jsonschema: "
             "scripts/setup)")

APP_BASE = 0x08020000


def check(condition, what):
    if not condition:
        sys.exit(f"json schema test: {what}")


def app(size, seed):
    image = bytearray(random.Random(seed).randbytes(size))
    image[0:4] = (0x20020000).to_bytes(4, "little")
    image[4:8] = (APP_BASE + 0x201).to_bytes(4, "little")
    return bytes(image)


def main():
    schema_path, h7sim, h7load = sys.argv[1:4]
    with open(schema_path) as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    seen = set()  # (event, status, command) of every line

    with tempfile.TemporaryDirectory() as tmp:
        def file(name, content):
            path = os.path.join(tmp, name)
            with open(path, "wb") as f:
                f.write(content)
            return path

        good = file("app.bin", app(60000, 1))
        other = file("other.bin", app(3000, 2))
        unstartable = file("erased.bin", b"\xff" * 64)
        cut = file("cut.hex", b":020000040802F0\n:10000000")
        missing = os.path.join(tmp, "no-such-port")

        sim = subprocess.Popen([h7sim, "--flash", os.path.join(tmp, "flash.bin")],
                               stdout=subprocess.PIPE, text=True)
        try:
            line = sim.stdout.readline().strip()
            check(line.startswith("uart7: /dev/pts/"), f"h7sim's first line: {line!r}")
            port = line.split(": ", 1)[1]

            def run(args, status, last):
                r = subprocess.run([h7load, "--json", *args], capture_output=True, text=True,
                                   timeout=60)
                where = f"h7load {' '.join(args)}"
                check(r.returncode == status,
                      f"{where}: exit {r.returncode}, expected {status}\n{r.stdout}{r.stderr}")
                lines = r.stdout.splitlines()
                check(lines, f"{where}: no JSON line")
                for text in lines:
                    try:
                        event = json.loads(text)
                    except json.JSONDecodeError as e:
                        sys.exit(f"json schema test: {where}: not JSON ({e}): {text}")
                    errors = sorted(validator.iter_errors(event), key=lambda e: e.path)
                    check(not errors, f"{where}: {text}\n" +
                          "\n".join(f"  {list(e.path)}: {e.message}" for e in errors))
                    seen.add((event["event"], event.get("status"), event.get("command")))
                    # A board's result comes after its identification: it names the chip.
                    if event["event"] == "result" and event["status"] == "ok" and "port" in event:
                        check("chip_id" in event, f"{where}: a result without the chip: {text}")
                check(json.loads(lines[-1])["event"] == last, f"{where}: last line {lines[-1]}")

            run(["--version"], 0, "version")
            run(["list"], 0, "result")
            run(["image", good], 0, "result")
            run(["image", unstartable], 2, "result")
            run(["-p", port, "info"], 0, "result")
            run(["-p", port, "flash", good, "--verify", "readback"], 0, "result")
            sim.send_signal(signal.SIGHUP)  # a pin reset: the bootloader serves again
            run(["-p", port, "flash", good], 0, "result")  # up to date: only reboots
            sim.send_signal(signal.SIGHUP)
            run(["-p", port, "verify", good], 0, "result")
            run(["-p", port, "verify", other], 1, "result")
            run(["-p", port, "read", os.path.join(tmp, "out.bin"), "--length", "4096"], 0,
                "result")
            run(["-p", port, "read", os.path.join(tmp, "part.bin"), "--offset", "300",
                 "--length", "100"], 0, "result")
            run(["-p", port, "--board-type", "7", "info"], 1, "result")
            run(["-p", port, "-p", missing, "info"], 3, "summary")
            run(["-p", port, "erase"], 0, "result")
            run(["-p", port, "reboot"], 0, "result")
            run(["-p", port, "flash", unstartable], 2, "result")
            run(["-p", port, "flash", cut], 2, "result")
            run(["--timeout", "nan", "info"], 2, "result")
            run(["flahs"], 2, "result")
            run(["-p", missing, "info"], 3, "result")
        finally:
            sim.send_signal(signal.SIGTERM)
            sim.wait(timeout=30)

    commands = ["info", "flash", "verify", "read", "erase", "reboot", "image", "list"]
    for kind in ([(e, None, None) for e in ["version", "start", "end", "message", "summary"]] +
                 [("result", "ok", c) for c in commands] +
                 [("result", "error", c) for c in ["info", "flash", "verify", "image", None]]):
        check(kind in seen, f"no line of kind {kind} was written")
    print(f"json schema test: ok ({len(seen)} kinds of line)")


if __name__ == "__main__":
    main()
