/*
 * The 16-bit setup program, linked to run from offset 0 of its real-mode
 * segment: every address here is a segment offset and a file offset of the
 * image. The image build tool writes the first sector, the setup_header
 * fields and the .compat table at 0x4000-0x4008 over or around these bytes.
 */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(setup_entry)

SECTIONS
{
    . = 0;
    .setup_head : { KEEP(*(.setup_head)) }
    ASSERT(. == 0x26c, "the real-mode code must begin at 0x26c, after setup_header")

    /*
     * The entry and what its "no signature" message needs come first, so
     * that they are loaded even when the loader loaded too few sectors.
     */
    .text : {
        KEEP(*(.entrytext))
        *(.text.bios_call)
        *(.text.setup_tty_string)
        *(.text.setup_tty_char)
        *(.text.*bios_put*)
        *(.text.int_register_frame_reset)
        *(.text.memset)
        *(.text.machine16)
        setup_early_end = .;
        *(EXCLUDE_FILE(*video16.cpp.o) .text EXCLUDE_FILE(*video16.cpp.o) .text.*)
    }
    /* Old loaders load 4 setup sectors when the header says 0. */
    ASSERT(setup_early_end <= 0xa00, "the no-signature path must lie in the first 4 setup sectors")
    .rodata : { *(.rodata .rodata.*) }
    ASSERT(. <= 0x4000, "the code and read-only data must end below the .compat table at 0x4000")

    /*
     * The program continues after the .compat bytes 0x4000-0x4008, up to
     * the end of its 39 setup sectors: the video selection's code, then the
     * initialised data.
     */
    . = MAX(., 0x4009);
    .text.after_compat : { *video16.cpp.o(.text .text.*) }
    .data : {
        *(.data .data.*)
        KEEP(*(.setup_end_marker))
    }
    ASSERT(setup_end_marker + 4 == ., "the end marker must be the last word of the initialised data")
    ASSERT(. <= 0x5000, "the initialised part must end within the 39 setup sectors (0x5000)")

    .init_array : { *(.init_array .init_array.* .ctors .ctors.*) }
    ASSERT(SIZEOF(.init_array) == 0, "the setup program has no static constructors")

    . = ALIGN(4);
    .bss (NOLOAD) : {
        __bss_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
    }
    _end = .;
    /* The heap and the stack must fit in the segment above the program. */
    ASSERT(_end <= 0xc000, "the setup program leaves too little of its segment to heap and stack")

    /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) }
}
