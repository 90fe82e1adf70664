/* The QEMU firmware is one flat binary loaded at 1 MiB by the Multiboot
   header's address fields: the file holds .multiboot (first, so the loader
   finds the header in the first 8 KiB) through .data; .bss follows and is
   zeroed by the entry code. */
ENTRY(Start32)

SECTIONS
{
  . = 0x100000;
  __FirmwareLoadStart = .;
  .multiboot : { KEEP(*(.multiboot)) }
  .text : { *(.text.start) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  . = ALIGN(16);
  __FirmwareLoadEnd = .;
  .bss (NOLOAD) : ALIGN(4096)
  {
    __FirmwareBssStart = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(16);
    __FirmwareBssEnd = .;
  }
  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) }
}
