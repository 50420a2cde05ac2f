#!/usr/bin/env python3
"""The differential test's judgement (core_diff.compare) on made-up records: a difference passes
only when the table names it with both values, and a named difference must still occur."""
import contextlib
import io
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import core_diff  # noqa: E402
from differences import MISSING, Difference  # noqa: E402

TABLE = [
    Difference("area/named", "0x00000000", "0x00000001", "h7emu", "a rule"),
    Difference("area/gone_*", MISSING, "*", "h7emu", "a lockup"),
]

# (name, h7emu's records, QEMU's records, expected (agree, named, unnamed, stale))
CASES = [
    ("all_agree_but_stale", {"x": "1"}, {"x": "1"}, (1, 0, 0, 2)),
    ("named_both", {"named": "0x00000000", "gone_a": "0x1"}, {"named": "0x00000001"},
     (0, 1, 1, 1)),
    ("named_and_missing", {"named": "0x00000000"},
     {"named": "0x00000001", "gone_a": "0x5", "gone_b": "0x6"}, (0, 3, 0, 0)),
    ("values_not_as_named", {"named": "0x00000002"}, {"named": "0x00000001", "gone_a": "0"},
     (0, 1, 1, 1)),
    ("unnamed", {"other": "1"}, {"other": "2", "named": "0x00000001"}, (0, 0, 2, 2)),
]


class Compare(unittest.TestCase):
    def test_cases(self):
        saved = core_diff.DIFFERENCES
        core_diff.DIFFERENCES = TABLE
        try:
            for name, ours, theirs, expected in CASES:
                with self.subTest(name), contextlib.redirect_stdout(io.StringIO()):
                    self.assertEqual(core_diff.compare("area", ours, theirs)[:4], expected)
        finally:
            core_diff.DIFFERENCES = saved


if __name__ == "__main__":
    unittest.main()
