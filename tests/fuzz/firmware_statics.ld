/* Gathers the writable statics of the firmware and of the host kit beneath it into one output
   section between two symbols, so that the fuzz target can put them back to their state at
   process start before every input. Read-only data after relocation (.data.rel.ro) stays where
   it is: it never changes. */
SECTIONS
{
  .h7_firmware_statics : ALIGN(64)
  {
    h7_firmware_statics_begin = .;
    *libh7_bootloader.a:*(.data .data.[!r]* .data.r[!e]* .data.rel .data.rel.[!r]* .bss .bss.*)
    *libh7_common.a:*(.data .data.[!r]* .data.r[!e]* .data.rel .data.rel.[!r]* .bss .bss.*)
    *libh7_kit_host.a:*(.data .data.[!r]* .data.r[!e]* .data.rel .data.rel.[!r]* .bss .bss.*)
    . = ALIGN(8);
    h7_firmware_statics_end = .;
  }
}
INSERT AFTER .data;
