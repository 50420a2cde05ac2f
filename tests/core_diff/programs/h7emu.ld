/* h7emu's map (the STM32H743's): code in flash sector 0, data in DTCM, the records in AXI SRAM. */
MEMORY
{
  CODE (rx) : ORIGIN = 0x08000000, LENGTH = 128K
  RAM (rwx) : ORIGIN = 0x20000000, LENGTH = 128K
  OUT (rw)  : ORIGIN = 0x24000000, LENGTH = 512K
}

SECTIONS
{
  .out_area (NOLOAD) :
  {
    __out_area__ = .;
    . = ORIGIN(OUT) + LENGTH(OUT);
    __out_area_end__ = .;
  } > OUT
}

INCLUDE sections.ld
