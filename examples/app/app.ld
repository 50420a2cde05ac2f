/* Memory map of the example application: flash from 0x08020000 (the bootloader owns the sector
   below), RAM in DTCM. The stack comes first in DTCM, so an overflow runs off the bottom of RAM
   into a fault instead of over .data and .bss. */

__stack_size__ = 0x800;

MEMORY
{
  flash (rx) : ORIGIN = 0x08020000, LENGTH = 0x1A0000
  dtcm (rwx) : ORIGIN = 0x20000000, LENGTH = 128K
}

ENTRY(Reset_Handler)

SECTIONS
{
  .vectors :
  {
    KEEP(*(.vectors))
  } > flash

  .text : ALIGN(4)
  {
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(4);
    __init_array_base__ = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end__ = .;
  } > flash

  .ARM.exidx : ALIGN(4)
  {
    *(.ARM.exidx* .gnu.linkonce.armexidx.*)
  } > flash

  .stack (NOLOAD) : ALIGN(8)
  {
    . += __stack_size__;
    __stack_end__ = .;
  } > dtcm

  .data : ALIGN(4)
  {
    __data_base__ = .;
    *(.data .data.*)
    . = ALIGN(4);
    __data_end__ = .;
  } > dtcm AT > flash
  __data_load__ = LOADADDR(.data);

  .bss (NOLOAD) : ALIGN(4)
  {
    __bss_base__ = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(4);
    __bss_end__ = .;
  } > dtcm
}

ASSERT(ADDR(.vectors) == ORIGIN(flash), "the vector table must start the image")
ASSERT(ADDR(.stack) == ORIGIN(dtcm), "the stack must start DTCM")
