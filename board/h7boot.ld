/* Memory map of the bootloader: flash sector 0 (its image, then the reserved crash-log area up
   to the application at 0x08020000), ITCM (the copy of the vector table VTOR points at and the
   code the interrupts run, copied from flash at start-up, so that neither is read from flash
   while a bank programs or erases) and DTCM (main stack, process stack, .data, .bss, heap). */

__main_stack_size__ = 0x600;
__process_stack_size__ = 0x1C00;

MEMORY
{
  flash0 (rx) : ORIGIN = 0x08000000, LENGTH = 128K
  /* ITCM from 4 KiB up: nothing lives at the null pointer, and the linker keeps the ELF headers
     out of the table's segment. */
  itcm (rwx)  : ORIGIN = 0x00001000, LENGTH = 60K
  ram0 (rwx)  : ORIGIN = 0x20000000, LENGTH = 128K
}

__ram0_start__ = ORIGIN(ram0);
__ram0_size__ = LENGTH(ram0);
__ram0_end__ = __ram0_start__ + __ram0_size__;

ENTRY(Reset_Handler)

SECTIONS
{
  startup : ALIGN(4)
  {
    KEEP(*(startup))
  } > flash0

  .text : ALIGN(4)
  {
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(4);
    __init_array_base__ = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end__ = .;
    __fini_array_base__ = .;
    KEEP(*(.fini_array))
    KEEP(*(SORT(.fini_array.*)))
    __fini_array_end__ = .;
  } > flash0

  .ARM.exidx : ALIGN(4)
  {
    *(.ARM.exidx* .gnu.linkonce.armexidx.*)
  } > flash0

  /* The vector table's copy, aligned for VTOR by its definition. */
  .ram_vectors (NOLOAD) :
  {
    KEEP(*(.ram_vectors))
  } > itcm

  .itcm : ALIGN(4)
  {
    __itcm_base__ = .;
    *(.itcm_text)
    . = ALIGN(4);
    __itcm_end__ = .;
  } > itcm AT > flash0
  __itcm_load__ = LOADADDR(.itcm);
  __flash_vectors__ = ADDR(startup);

  .mstack (NOLOAD) : ALIGN(8)
  {
    __main_stack_base__ = .;
    . += __main_stack_size__;
    __main_stack_end__ = .;
  } > ram0

  .pstack (NOLOAD) : ALIGN(8)
  {
    __process_stack_base__ = .;
    . += __process_stack_size__;
    __process_stack_end__ = .;
  } > ram0

  .data : ALIGN(8)
  {
    __data_base__ = .;
    *(.data .data.*)
    . = ALIGN(4);
    __data_end__ = .;
  } > ram0 AT > flash0
  __textdata_base__ = LOADADDR(.data);

  .bss (NOLOAD) : ALIGN(4)
  {
    __bss_base__ = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(4);
    __bss_end__ = .;
  } > ram0

  .heap (NOLOAD) : ALIGN(8)
  {
    __heap_base__ = .;
    . = ORIGIN(ram0) + LENGTH(ram0);
    __heap_end__ = .;
  } > ram0

  /* Reserved to the end of sector 0; not loaded. A larger image moves its start, never its end;
     an image past the sector overflows flash0 and fails the link. */
  .crash_log (NOLOAD) : ALIGN(4)
  {
    __crash_log_base__ = .;
    . = MAX(ABSOLUTE(.), ORIGIN(flash0) + LENGTH(flash0));
    __crash_log_end__ = .;
  } > flash0
}

ASSERT(_vectors == ORIGIN(flash0), "the vector table must start the flash image")
ASSERT(__main_stack_base__ == __ram0_start__, "the main stack must start DTCM")
ASSERT(__main_stack_end__ == __process_stack_base__, "the stacks must be adjacent")
ASSERT(__textdata_base__ % 8 == 0, "the .data load image must be 8-byte aligned")
ASSERT(__crash_log_base__ >= __textdata_base__ + SIZEOF(.data), "the image overlaps .crash_log")
ASSERT(__crash_log_end__ == 0x08020000, "the bootloader image must fit its 128 KiB sector")
