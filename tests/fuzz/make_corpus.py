#!/usr/bin/env python3
"""Writes the fuzz target's seed corpus into tests/fuzz/corpus (a clean update, sessions that
use each command, the start modes and the flash faults) and the inputs of tests/fuzz/regressions,
each of which once started an image the host never verified. The layout of an input is described in
tests/fuzz/scenario.h."""
import os
import sys

# Header: old image (bits 0-1), boot flag (2-3), watchdog (4), fault (5-7).
NO_IMAGE, VALID, GARBAGE = 0, 1, 2
STAY, FAST, OTHER_FLAG = 1 << 2, 2 << 2, 3 << 2
WATCHDOG = 1 << 4
FAIL_PROGRAM, FAIL_ERASE, CUT_BEFORE, CUT_INSIDE = 1 << 5, 2 << 5, 3 << 5, 4 << 5
# No fault; a host that sends a reboot right behind every checksum and every faulted frame.
PIPELINING = 5 << 5

# Frames (low nibble) and their arguments.
SYNC = [0x00]
def info(p): return [0x01, p]
ERASE = [0x02]
ERASE_ALL = [0x03]
def program(data): return [0x04, len(data)] + list(data)
def program_image(words): return [0x05, words]
def read_back(n): return [0x06, n]
CHECKSUM = [0x07]
REBOOT = [0x08]
def chip(which, index=0): return [0x09, which, index]
def set_baud(rate_index): return [0x0A, rate_index]
def no_reply(which): return [0x0B, which]
def raw(data): return [0x0C, len(data) - 1] + list(data)
def wait(which): return [0x0D, which]
ESTABLISH = [0x0E]

# Line faults (high nibble of a frame's first byte) and their argument bytes.
def drop(frame, at): return [0xB0 | frame[0]] + [at] + frame[1:]
# The byte at `at` modulo the frame's length is XORed with `at | 1`.
def flip(frame, at): return [0xC0 | frame[0]] + [at] + frame[1:]
def stop(frame, at): return [0xE0 | frame[0]] + [at] + frame[1:]
def pause(frame, at, which): return [0xD0 | frame[0]] + [at, which] + frame[1:]
# A reboot sent right behind the frame.
def reboot_behind(frame): return [0xF0 | frame[0]] + frame[1:]

UPLOAD = ERASE + program_image(63) * 3 + program_image(20) + CHECKSUM

SEEDS = {
    "clean_update": [NO_IMAGE] + ESTABLISH + UPLOAD + REBOOT,
    "clean_update_over_old_image": [VALID] + ESTABLISH + UPLOAD + REBOOT,
    "update_then_read_back": [GARBAGE] + ESTABLISH + UPLOAD + info(5) + read_back(64) + REBOOT,
    "session_info": [NO_IMAGE] + SYNC + sum((info(p) for p in range(0, 8)), []),
    "session_identification": [NO_IMAGE] + SYNC + chip(0, 1) + chip(1, 2) + chip(2, 0)
                              + chip(3) + chip(4),
    "session_baud_noop_refused": [NO_IMAGE] + ESTABLISH + set_baud(0) + set_baud(4)
                                 + no_reply(0) + no_reply(1) + no_reply(2) + SYNC,
    "session_erase_all_program": [NO_IMAGE] + ESTABLISH + ERASE_ALL
                                 + program(bytes(range(0x40, 0x60))) + program(b"") + CHECKSUM,
    "session_raw_and_waits": [NO_IMAGE] + raw(b"\x21\x20\x22\x04\x20") + wait(0) + wait(1)
                             + SYNC,
    "program_before_erase": [NO_IMAGE] + ESTABLISH + program_image(8) + read_back(8),
    "timeout_starts_old_image": [VALID] + SYNC + wait(3),
    "stay_flag": [VALID | STAY] + ESTABLISH + REBOOT,
    "fast_flag": [VALID | FAST],
    "other_flag_no_image": [NO_IMAGE | OTHER_FLAG] + ESTABLISH,
    "watchdog_garbage": [GARBAGE | WATCHDOG] + SYNC,
    "failing_write": [NO_IMAGE | FAIL_PROGRAM, 3, 0] + ESTABLISH + UPLOAD + REBOOT,
    "failing_erase": [VALID | FAIL_ERASE, 0, 0] + ESTABLISH + UPLOAD + REBOOT,
    "power_cut_before": [VALID | CUT_BEFORE, 5, 0] + ESTABLISH + UPLOAD + REBOOT + ESTABLISH,
    "power_cut_inside": [VALID | CUT_INSIDE, 9, 0x33] + ESTABLISH + UPLOAD + REBOOT + ESTABLISH,
    "dropped_byte": [NO_IMAGE] + ESTABLISH + ERASE + drop(program_image(20), 0)
                    + program_image(20) + CHECKSUM,
    "host_stops_part_way": [NO_IMAGE] + ESTABLISH + ERASE + stop(program_image(40), 100) + SYNC,
    "slow_bytes": [NO_IMAGE] + ESTABLISH + pause(info(1), 2, 0) + pause(read_back(4), 1, 1),
    "pipelining_host": [NO_IMAGE | PIPELINING] + ESTABLISH + UPLOAD + REBOOT + CHECKSUM + REBOOT,
    "reboot_behind_commands": [VALID] + ESTABLISH + reboot_behind(info(1)) + ESTABLISH + ERASE
                              + program_image(63) + reboot_behind(program_image(8)) + CHECKSUM
                              + reboot_behind(read_back(8)),
}

# Program data holding a reboot command, for a frame whose command byte is lost.
HIDDEN_REBOOT = bytes(range(0x40, 0x48)) + b"\x30\x20" + bytes(range(0x50, 0x56))

REGRESSIONS = {
    "interrupted_upload_then_reboot": [NO_IMAGE] + ESTABLISH + ERASE + program_image(63) + REBOOT,
    "lost_program_byte_hides_a_reboot": [NO_IMAGE] + ESTABLISH + ERASE + program_image(8)
                                        + drop(program(HIDDEN_REBOOT), 0),
    "failed_program_short_resend_reboot": [NO_IMAGE | FAIL_PROGRAM, 3, 0] + ESTABLISH + ERASE
                                          + program_image(63) + program_image(8) + REBOOT,
    # An image whose first word is erased: nothing is held back, and the checksum counts the
    # first 32 bytes as erased, as the board leaves them.
    "erased_first_word_checksum": [0x00, 0x0E, 0x02, 0x04, 0x08, 0xFF, 0xFF, 0xFF, 0xFF,
                                   0x01, 0x02, 0x03, 0x04, 0x07],
    # A program command refused at its length byte, before any erase: its data is parsed as
    # commands, and the erase in it answers after the refusal, while the host's next frame waits.
    "refused_program_data_erases": [NO_IMAGE] + ESTABLISH + program(b"\x23\x20\x00\x00")
                                   + ERASE_ALL + SYNC,
    # A command byte turned into the checksum's (40, 2C or 2E into 29): the board answers a
    # checksum and takes the partial image as verified; the host, which cannot match the answer
    # to its command, must sync again before its reboot.
    "flipped_erase_reads_as_checksum": [NO_IMAGE] + ESTABLISH + ERASE + program_image(63)
                                       + flip(ERASE_ALL, 0x68) + REBOOT,
    "flipped_chip_id_reads_as_checksum": [NO_IMAGE] + ESTABLISH + ERASE + program_image(63)
                                         + flip([0x09, 3], 0x04) + REBOOT,
    "flipped_chip_text_reads_as_checksum": [NO_IMAGE] + ESTABLISH + ERASE + program_image(63)
                                           + flip([0x09, 4], 0x06) + REBOOT,
    # Raw bytes 28 20 30 20 with 28 flipped into 29: a checksum with a reboot right behind it,
    # sent before the host could see the answer. The reboot arrives before the answer has left,
    # so that answer verifies nothing.
    "flipped_raw_burst_reads_as_checksum": [NO_IMAGE] + ESTABLISH + ERASE + program_image(63)
                                           + flip(raw([0x28, 0x20, 0x30, 0x20]), 0x00),
    # A sync after the checksum reopens the upload: the reboot behind it starts nothing until a
    # new checksum has verified the image.
    "sync_after_checksum_then_reboot": [NO_IMAGE] + ESTABLISH + ERASE + program_image(63)
                                       + CHECKSUM + SYNC + REBOOT,
    # A pipelining host whose data a line fault changed: its checksum gets the CRC of the changed
    # image, and the reboot right behind it must not start that image.
    "pipelined_reboot_after_changed_data": [NO_IMAGE | PIPELINING] + ESTABLISH + ERASE
                                           + flip(program_image(63), 100) + program_image(20)
                                           + CHECKSUM,
}


def write(folder, inputs):
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), folder)
    os.makedirs(out, exist_ok=True)
    for name in os.listdir(out):
        os.remove(os.path.join(out, name))
    for name, data in inputs.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(bytes(data))
    print(f"make_corpus: {len(inputs)} inputs in {out}", file=sys.stderr)


def main():
    write("corpus", SEEDS)
    write("regressions", REGRESSIONS)


if __name__ == "__main__":
    main()
