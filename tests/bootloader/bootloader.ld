/* The test boot loader: a multiboot ELF32 loaded at 8 MiB, out of the way of
 * an image loaded at 1 MiB and of the working areas from 16 MiB on. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(loader_start)

SECTIONS
{
    . = 0x800000;
    .text : {
        KEEP(*(.multiboot))
        *(.text .text.*)
    }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    .bss (NOLOAD) : {
        *(.bss .bss.*)
        *(COMMON)
    }
    loader_end = .;
    /DISCARD/ : { *(.note .note.*) *(.comment) *(.eh_frame) }
}
