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
               "not yet modelled in h7emu: MVFR0..MVFR2 read 0; DDI 0403E B4 (the CPUID scheme: "
               "the media and FP feature registers) and the Cortex-M7's FPv5-D16 values "
               "0x10110221, 0x12000011, 0x00000040"),
    Difference("fp_absent/neon_v[ls][dt]1.32.*", "*", "*", "h7emu",
               "not yet modelled in h7emu: Advanced SIMD element loads and stores (VLD1/VST1) "
               "execute; DDI 0403E A5.1: ARMv7-M has no Advanced SIMD, the encoding space is "
               "UNDEFINED (UsageFault UNDEFINSTR at the instruction)"),
    # Exceptions.
    Difference("exceptions/*.iabr0", "0x00000000", "0x00000001", "h7emu",
               "not yet modelled in h7emu: NVIC_IABR0 reads 0 in the interrupt's own handler; "
               "DDI 0403E B3.4 (Interrupt Active Bit Registers): a bit reads 1 while its "
               "interrupt is active"),
    # Faults.
    Difference("faults/[su]div_zero_trap.*", "*", "*", "h7emu",
               "not yet modelled in h7emu: CCR.DIV_0_TRP has no effect; DDI 0403E B3.2 (CCR) "
               "and A7.7 SDIV/UDIV: with DIV_0_TRP set a zero divisor is a UsageFault DIVBYZERO"),
    Difference("faults/sdiv_zero_escalated.*", "*", "*", "h7emu",
               "not yet modelled in h7emu: CCR.DIV_0_TRP has no effect, so the disabled "
               "UsageFault does not escalate; DDI 0403E B1.5.14 (priority escalation: FORCED)"),
    Difference("faults/*_unaligned_trap.*", "*", "*", "h7emu",
               "not yet modelled in h7emu: CCR.UNALIGN_TRP has no effect; DDI 0403E A3.2.1 "
               "(unaligned data access): with UNALIGN_TRP set an unaligned single load or store "
               "is a UsageFault UNALIGNED"),
    Difference("faults/[ls][dt]rd_unaligned.*", "*", "*", "h7emu",
               "not yet modelled in h7emu: an unaligned LDRD/STRD completes; DDI 0403E A3.2.1: "
               "LDRD, STRD, LDM, STM and the other multiple accesses fault UNALIGNED whatever "
               "CCR says"),
    Difference("faults/[ls][dt]m_unaligned.*", "*", "*", "h7emu",
               "not yet modelled in h7emu: an unaligned LDM/STM completes; DDI 0403E A3.2.1: "
               "they fault UNALIGNED whatever CCR says"),
    Difference("faults/bx_even_word.cfsr", "0x00010000", "0x00020000", "h7emu",
               "not yet modelled in h7emu: BX to an even address gives UNDEFINSTR; DDI 0403E "
               "A2.3.1 BXWritePC and B1.4.2: EPSR.T = 0 makes the next instruction an INVSTATE "
               "UsageFault"),
    Difference("faults/bx_even_halfword.cfsr", "0x00010000", "0x01000000", "qemu",
               "BX to an address with bit 1 set and bit 0 clear: QEMU reports UNALIGNED (an ARM "
               "state PC alignment check), h7emu UNDEFINSTR; DDI 0403E A2.3.1 and B1.4.2 give "
               "INVSTATE (0x00020000), which neither does yet"),
    Difference("faults/fetch_xn_*.cfsr", "0x00010000", "0x00000001", "h7emu",
               "not yet modelled in h7emu: a fetch from an execute-never region of the default "
               "memory map is a UsageFault UNDEFINSTR; DDI 0403E B3.1.1 (default memory map, XN) "
               "and B3.5: MemManage IACCVIOL"),
    Difference("faults/fetch_xn_[ps][ey]*.exc", "0x00000006", "0x00000004", "h7emu",
               "not yet modelled in h7emu: the XN fetch is taken as UsageFault, not MemManage; "
               "DDI 0403E B3.1.1"),
    Difference("faults/shcsr.*pended", "0x00000000", "*", "h7emu",
               "not yet modelled in h7emu: SHCSR's pended bits ignore writes; DDI 0403E B3.2 "
               "(SHCSR): MEMFAULTPENDED, BUSFAULTPENDED, USGFAULTPENDED and SVCALLPENDED are "
               "read/write"),
    Difference("faults/vector_even.*", MISSING, "*", "h7emu",
               "not yet modelled in h7emu: a vector without bit 0 locks up; DDI 0403E B1.5.6 "
               "ExceptionTaken: EPSR.T takes bit 0 of the vector, so the handler's first "
               "instruction is an INVSTATE UsageFault (lockup is for priority -1 and -2 only)"),
    Difference("faults/end", "stop: Lockup: no Thumb vector *", "done", "h7emu",
               "not yet modelled in h7emu: the vector without bit 0 above ends the run in a "
               "lockup"),
    # Exception return.
    Difference("exc_return/*.active", "0x00000[04]88", "*", "h7emu",
               "not yet modelled in h7emu: an exception return refused with INVPC leaves the "
               "returning exception active; DDI 0403E B1.5.8 ExceptionReturn: DeActivate ends it "
               "before the UsageFault is taken"),
    Difference("exc_return/*.frame_pc", "*", "*", "h7emu",
               "not yet modelled in h7emu: the INVPC UsageFault pushes a frame of its own with the "
               "rejected EXC_RETURN as its PC; DDI 0403E B1.5.8 ExceptionReturn: ExceptionTaken "
               "without PushStack, on the returning exception's frame"),
    Difference("exc_return/*.lr", "0xfffffff1", "*", "h7emu",
               "not yet modelled in h7emu: the INVPC UsageFault's LR; DDI 0403E B1.5.8 "
               "ExceptionReturn: LR = 0xF0000000 + EXC_RETURN, the rejected value"),
    Difference("exc_return/faultmask_after_[sh][va]*", "0x00000001", "0x00000000", "h7emu",
               "not yet modelled in h7emu: FAULTMASK survives the return from SVCall and "
               "HardFault; DDI 0403E B1.5.8 DeActivate clears it for every exception but NMI"),
    Difference("exc_return/stacking_fault.*", MISSING, "*", "h7emu",
               "not yet modelled in h7emu: a stacking fault locks up; DDI 0403E B1.5.14 (faults "
               "on exception entry): a BusFault STKERR is taken, lockup is for priority -1 and -2"),
    Difference("exc_return/end", "stop: Lockup: stacking for SVCall *", "done", "h7emu",
               "not yet modelled in h7emu: the stacking fault above ends the run in a lockup"),
    # Privilege, CONTROL and the stack pointers.
    Difference("privilege/psp_unaligned_write", "0x20003001", "0x20003000", "h7emu",
               "not yet modelled in h7emu: PSP keeps bits 1:0; DDI 0403E B1.4.1 (the SP "
               "registers): bits 1:0 of SP_main and SP_process read as zero, writes ignored"),
    Difference("privilege/msp_unaligned_write_offset", "0x00000003", "0x00000000", "h7emu",
               "not yet modelled in h7emu: MSP keeps bits 1:0; DDI 0403E B1.4.1"),
    Difference("privilege/unprivileged_*.*", "*", "*", "h7emu",
               "not yet modelled in h7emu: unprivileged loads and stores of the System Control "
               "Space are carried out; DDI 0403E B3.2 (System Control Space: privileged access "
               "only, an unprivileged access is a precise BusFault), B3.4 (NVIC_STIR with "
               "CCR.USERSETMPEND the exception)"),
] + [
    Difference(f"privilege/{record}", MISSING, "*", "h7emu",
               "not yet modelled in h7emu: an exception taken from unprivileged Thread mode "
               "locks up, so the run ends before this record; DDI 0403E B1.5.6 PushStack and "
               "ExceptionTaken are the same whatever CONTROL.nPRIV")
    for record in ("svc_handler_saw_control", "control_after_svc", "primask_after_*",
                   "basepri_after_*", "ispr0_after_*")
] + [
    Difference("privilege/end", "stop: Lockup: stacking for SVCall at 0xFFFFFFE0 *", "done",
               "h7emu", "not yet modelled in h7emu: the SVC from unprivileged Thread mode ends "
               "the run in a lockup; DDI 0403E B1.5.6"),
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
    Difference("system/id_*", "0x00000000", "*", "h7emu",
               "not yet modelled in h7emu: the CPUID scheme's feature registers read 0; DDI "
               "0403E B4 (the CPUID scheme, ID_PFR0 to ID_ISAR4) and the Cortex-M7's values, which "
               "QEMU gives"),
] + [
    Difference(f"mpu/{case}.*", "*", "*", "h7emu",
               "not yet modelled in h7emu: the MPU is not enforced; DDI 0403E B3.5 (the region's "
               "AP and XN decide, the higher-numbered region wins; a violation is a MemManage "
               "DACCVIOL with MMFAR, or IACCVIOL for a fetch)")
    for case in ("no_access_*", "read_only_store", "higher_region_outside", "xn_fetch")
]
