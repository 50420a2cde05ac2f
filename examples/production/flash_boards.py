#!/usr/bin/env python3
"""Flashes one image onto every board given, all at once, and writes a CSV line per board:
port, result, chip unique ID, CRC, seconds, and the error and hint of a board that failed.

    flash_boards.py IMAGE PORT... [--csv results.csv] [--baud N] [--fast-baud N] [--wait S]

Uses the h7load Python module (installed with the host tools; PYTHONPATH=build/host/python
from a build). Exits 0 when every board was flashed, 1 otherwise.
"""
import argparse
import concurrent.futures
import csv
import sys
import threading

import h7load

FIELDS = ["port", "result", "unique_id", "crc", "seconds", "error", "hint"]


def flash_one(port, image, args, show):
    board = h7load.Board(port, baud=args.baud, fast_baud=args.fast_baud, wait=args.wait)
    row = {"port": port}
    try:
        done = board.flash(image, progress=lambda phase, d, t: show(port, phase, d, t))
        row.update(result="up to date" if done["up_to_date"] else "flashed",
                   unique_id="-".join(f"{w:08X}" for w in done["unique_id"]),
                   crc=f"0x{done['crc']:08X}", seconds=f"{done['seconds']:.2f}")
    except h7load.Error as e:
        row.update(result="failed", error=str(e), hint=e.hint)
    return row


def write_rows(sink, rows):
    writer = csv.DictWriter(sink, fieldnames=FIELDS)
    writer.writeheader()
    writer.writerows(rows)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("image")
    p.add_argument("ports", nargs="+")
    p.add_argument("--csv", default="-", help="where the results go (default: standard output)")
    p.add_argument("--baud", type=int, default=2_000_000)
    p.add_argument("--fast-baud", type=int)
    p.add_argument("--wait", type=float, default=0.0)
    args = p.parse_args()
    with open(args.image, "rb") as f:
        image = f.read()

    lock = threading.Lock()
    last = {}

    def show(port, phase, done, total):
        # One line per board and phase, then each quarter of it.
        quarter = 4 * done // total if total else 0
        if last.get(port) != (phase, quarter):
            last[port] = (phase, quarter)
            with lock:
                print(f"{port}: {phase} {done}/{total or '?'}", file=sys.stderr)

    with concurrent.futures.ThreadPoolExecutor(max_workers=len(args.ports)) as pool:
        rows = list(pool.map(lambda port: flash_one(port, image, args, show), args.ports))

    if args.csv == "-":
        write_rows(sys.stdout, rows)
    else:
        with open(args.csv, "w", newline="", encoding="utf-8") as f:
            write_rows(f, rows)
    return 0 if all(r["result"] != "failed" for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
