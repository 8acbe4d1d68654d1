/* The test kernel core: linked at the kernel core's virtual base for its
 * physical base, with two loadable segments aligned to 2 MiB and a note
 * segment. The build links with -z max-page-size=0x200000, so each segment's
 * file offset is congruent to its address modulo 2 MiB and differs from its
 * offset from the physical base: the unpacker's segment moves are real. */
/* The ELF entry is the entry's physical address, as for every kernel core:
 * the unpacker returns e_entry - 0x1000000 as the entry offset. */
ENTRY(kernel_core_entry_physical)

KERNEL_VIRTUAL_BASE = 0xffffffff81000000;
KERNEL_PHYSICAL_BASE = 0x1000000;

PHDRS {
    text PT_LOAD FLAGS(5);
    data PT_LOAD FLAGS(6);
    note PT_NOTE;
}

SECTIONS {
    . = KERNEL_VIRTUAL_BASE;
    _text = .;
    .text : AT(ADDR(.text) - KERNEL_VIRTUAL_BASE + KERNEL_PHYSICAL_BASE) {
        /* A header block first, so the entry point is not the first byte. */
        KEEP(*(.text.head))
        *(.text.entry)
        *(.text .text.*)
    } :text
    _etext = .;
    .rodata : AT(ADDR(.rodata) - KERNEL_VIRTUAL_BASE + KERNEL_PHYSICAL_BASE) {
        *(.rodata .rodata.*)
    } :text
    .notes : AT(ADDR(.notes) - KERNEL_VIRTUAL_BASE + KERNEL_PHYSICAL_BASE) {
        KEEP(*(.note.kernel_core))
    } :text :note
    . = ALIGN(0x1000);
    _sinittext = .;
    .init.text : AT(ADDR(.init.text) - KERNEL_VIRTUAL_BASE + KERNEL_PHYSICAL_BASE) {
        KEEP(*(.init.text))
    } :text
    _einittext = .;

    . = ALIGN(0x200000);
    _sdata = .;
    .data : AT(ADDR(.data) - KERNEL_VIRTUAL_BASE + KERNEL_PHYSICAL_BASE) {
        *(.data .data.*)
    } :data
    . = ALIGN(0x1000);
    __bss_start = .;
    .bss (NOLOAD) : AT(ADDR(.bss) - KERNEL_VIRTUAL_BASE + KERNEL_PHYSICAL_BASE) {
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(0x1000);
    } :data
    _end = .;

    /* Link-time differences: absolute symbols, whose references must not be
     * relocated. */
    kc_text_to_data = kc_mark_data - _text;
    kc_text_to_bss = kc_mark_bss - _text;
    kernel_core_entry_physical = kernel_core_entry - KERNEL_VIRTUAL_BASE + KERNEL_PHYSICAL_BASE;

    /DISCARD/ : {
        *(.comment)
        *(.eh_frame)
        *(.note.GNU-stack)
    }
}
