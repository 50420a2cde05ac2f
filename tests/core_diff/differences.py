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
    Difference("fp_absent/neon_v[ls][dt]1.32.*", "*", "*", "h7emu",
               "not yet modelled in h7emu: Advanced SIMD element loads and stores (VLD1/VST1) "
               "execute; DDI 0403E A5.1: ARMv7-M has no Advanced SIMD, the encoding space is "
               "UNDEFINED (UsageFault UNDEFINSTR at the instruction)"),
    # Exceptions.
    # Faults.
    Difference("faults/[ls][dt]rd_unaligned.*", "*", "*", "h7emu",
               "not yet modelled in h7emu: an unaligned LDRD/STRD completes; DDI 0403E A3.2.1: "
               "LDRD, STRD, LDM, STM and the other multiple accesses fault UNALIGNED whatever "
               "CCR says"),
    Difference("faults/[ls][dt]m_unaligned.*", "*", "*", "h7emu",
               "not yet modelled in h7emu: an unaligned LDM/STM completes; DDI 0403E A3.2.1: "
               "they fault UNALIGNED whatever CCR says"),
    # Exception return.
    Difference("exc_return/*.frame_pc", "*", "*", "h7emu",
               "not yet modelled in h7emu: the INVPC UsageFault pushes a frame of its own with the "
               "rejected EXC_RETURN as its PC; DDI 0403E B1.5.8 ExceptionReturn: ExceptionTaken "
               "without PushStack, on the returning exception's frame"),
    Difference("exc_return/*.lr", "0xfffffff1", "*", "h7emu",
               "not yet modelled in h7emu: the INVPC UsageFault's LR; DDI 0403E B1.5.8 "
               "ExceptionReturn: LR = 0xF0000000 + EXC_RETURN, the rejected value"),
    # Privilege, CONTROL and the stack pointers.
] + [
    # The FP context.
    Difference("fp_context/lazy.fpccr*", "0xc000007[89]", "0xc000047[89]", "qemu",
               "FPCCR after a lazy entry: QEMU also sets bit 10, an ARMv8-M bit "
               "that ARMv7-M reserves; DDI 0403E B3.2.20 (FPCCR: bits 29:9 reserved)"),
    # SysTick.
    Difference("systick/calib", "0x4000c350", "0x0000270f", "map",
               "SYST_CALIB is the chip's own: the STM32H743 wires SKEW with TENMS the 1 ms count "
               "of its reference clock (core / 8 at 400 MHz), QEMU's mps2-an500 gives TENMS 9999; "
               "DDI 0403E B3.3.6 (SYST_CALIB)"),
    # Debug.
    Difference("system/ccr", "0x00040200", "0x00000200", "qemu",
               "SCB_CCR at reset: the Cortex-M7's branch prediction bit BP reads as one (Arm's "
               "Cortex-M7 Devices Generic User Guide, 4.3.7), QEMU's reads 0; DDI 0403E B3.2.8 "
               "(CCR: bits the implementation fixes)"),
    Difference("faults/bx_even_halfword.cfsr", "0x00020000", "0x01000000", "qemu",
               "BX to an address with bit 0 clear and bit 1 set: QEMU reports UNALIGNED; DDI 0403E "
               "A2.3.1 (BXWritePC: EPSR.T takes bit 0) and B1.4.2 (executing with EPSR.T clear is "
               "an INVSTATE UsageFault)"),
    Difference("bkpt/bkpt.hfsr", "0x80000000", "0x40000000", "qemu",
               "BKPT with no debugger: QEMU escalates with HFSR.FORCED; DDI 0403E C1.4 and "
               "B1.5.14: the debug event escalates to HardFault with HFSR.DEBUGEVT"),
    # The implementation's constants.
    Difference("system/cpuid", "0x411fc271", "0x411fc272", "map",
               "CPUID revision: the STM32H743's Cortex-M7 is r1p1, QEMU's cortex-m7 is r1p2"),
    Difference("system/mpu_type", "0x00001000", "0x00000800", "map",
               "MPU_TYPE.DREGION: the STM32H743's Cortex-M7 has 16 MPU regions, QEMU's 8"),
    Difference("system/*_all_ones", "0x000000f0", "0x000000ff", "map",
               "priority bits: the STM32H743 implements 4, QEMU's mps2-an500 NVIC 8"),
    Difference("system/nvic_iser[1-4]_implemented", "*", "0x00000000", "map",
               "interrupt lines: the STM32H743 has 150, QEMU's mps2-an500 32"),
]
