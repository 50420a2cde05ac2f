"""Every difference between h7emu and QEMU's mps2-an500 that the differential test expects, with
its reason. A record is "AREA/NAME"; values are as the programs print them, MISSING for a record
one side does not have; record and values are shell-style patterns.

kind:
  map    the two machines differ: memory map, peripherals, the chip's configuration
  qemu   QEMU departs from the ARMv7-M Architecture Reference Manual (DDI 0403E); h7emu follows it
  h7emu  not yet modelled in h7emu: the manual's rule, which QEMU follows, is cited
"""
from typing import NamedTuple

MISSING = "missing"


class Difference(NamedTuple):
    record: str
    h7emu: str
    qemu: str
    kind: str
    reason: str


DIFFERENCES = [
    # The FP instruction set.
    Difference("fp_convert/vcvt.f32.[su]32#*/*/r[mpz]", "*", "*", "h7emu",
               "not yet modelled in h7emu: VCVT from fixed point to single precision rounds by "
               "FPSCR.RMode; DDI 0403E A7.7 VCVT (between floating-point and fixed-point): the "
               "fixed-point to floating-point conversion rounds to nearest (FixedToFP with "
               "round_to_nearest TRUE) whatever FPSCR.RMode says"),
    Difference("fp_move/mvfr[012]", "0x00000000", "*", "h7emu",
               "not yet modelled in h7emu: MVFR0..MVFR2 read 0; DDI 0403E B4.1.3 (the media and "
               "FP feature registers) and the Cortex-M7's FPv5-D16 values 0x10110221, 0x12000011, "
               "0x00000040"),
    Difference("fp_absent/neon_v[ls][dt]1.32.*", "*", "*", "h7emu",
               "not yet modelled in h7emu: Advanced SIMD element loads and stores (VLD1/VST1) "
               "execute; DDI 0403E A5.1: ARMv7-M has no Advanced SIMD, the encoding space is "
               "UNDEFINED (UsageFault UNDEFINSTR at the instruction)"),
]
