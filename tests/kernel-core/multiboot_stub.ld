ENTRY(_start)
SECTIONS {
    . = 0x100000;
    .text : { *(.multiboot) *(.text) }
    /DISCARD/ : { *(.note.GNU-stack) *(.comment) }
}
