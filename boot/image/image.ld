/*
 * Layout of the protected-mode image. Addresses are image offsets: the
 * image is linked at 0 (_head) and runs wherever it is loaded, so every
 * *_offset symbol below is an absolute value the start-up code adds to a
 * run address or copy target.
 *
 * Order: 32-bit entry at 0, 64-bit entry at 0x200, the compressed kernel
 * core straight after it, code, read-only data, the page-aligned
 * initialised data (GDT pointer and GDT first), then the zero-filled area:
 * boot stack, the loader's globals and arenas, page_table_area and
 * switch_top_page.
 */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(image_entry32)

PHDRS
{
    image PT_LOAD FLAGS(7);
}

SECTIONS
{
    . = 0;
    _head = .;

    .head : {
        KEEP(*(.head.entry32))
        . = 0x200;
        KEEP(*(.head.entry64))
    } :image

    /* Nothing may come between the 64-bit entry and the payload. */
    .payload : {
        KEEP(*(.core_payload))
    } :image

    .text ALIGN(16) : {
        KEEP(*(.text.post_copy))
        *(.text .text.*)
    } :image

    .rodata : {
        *(.rodata .rodata.*)
        *(.data.rel.ro .data.rel.ro.*)
    } :image

    . = ALIGN(4096);
    image_data_start = .;
    .data : {
        KEEP(*(.data.startup_gdt))
        *(.data .data.*)
        *(.got .got.plt)
        . = ALIGN(4096);
    } :image
    image_data_end = .;

    .bss (NOLOAD) : {
        image_bss_start = .;
        KEEP(*(.bss.boot_stack))
        boot_stack_top = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(4096);
        page_table_area = .;
        . += 0x20000;
        switch_top_page = .;
        . += 0x1000;
    } :image
    image_memory_end = .;

    /* Image offsets as absolute values for the start-up code. */
    image_memory_size = ABSOLUTE(image_memory_end - _head);
    image_file_size = ABSOLUTE(image_data_end - _head);
    startup_gdt_pointer_offset = ABSOLUTE(startup_gdt_pointer - _head);
    startup_gdt_offset = ABSOLUTE(startup_gdt - _head);
    boot_stack_top_offset = ABSOLUTE(boot_stack_top - _head);
    page_table_area_offset = ABSOLUTE(page_table_area - _head);
    switch_top_page_offset = ABSOLUTE(switch_top_page - _head);
    post_copy_start_offset = ABSOLUTE(post_copy_start - _head);
    guest_encryption_status_offset = ABSOLUTE(guest_encryption_status - _head);

    /* Position-independent code needs none of these at run time. */
    /DISCARD/ : {
        *(.note .note.*)
        *(.comment)
        *(.eh_frame .eh_frame_hdr)
        *(.interp)
        *(.dynsym .dynstr .hash .gnu.hash .dynamic)
    }
}

/* Fixed by the boot protocol. */
ASSERT(image_entry32 == 0, "image_entry32 must be the first byte of the image")
ASSERT(image_entry64 == 0x200, "image_entry64 must be at image offset 0x200")
ASSERT(core_payload == ADDR(.payload), "core_payload must follow the 64-bit entry")
ASSERT(post_copy_start == ADDR(.text), "post_copy_start must open the code")
ASSERT(startup_gdt_pointer == image_data_start, "the GDT pointer must open the initialised data")
ASSERT(startup_gdt == startup_gdt_pointer + 0x10, "the GDT must follow its pointer")
ASSERT(boot_stack == image_bss_start, "the boot stack must open the zero-filled area")
ASSERT(switch_top_page + 0x1000 == image_memory_end, "switch_top_page must be the last page")

/* Written by the start-up code before the self-copy, which carries only the
 * initialised data along (the zero-filled area is cleared after it). */
ASSERT(guest_encryption_status >= image_data_start && guest_encryption_status < image_data_end,
       "guest_encryption_status is written before the self-copy: it must lie in the initialised data")
ASSERT(encryption_bit_mask >= image_data_start && encryption_bit_mask < image_data_end,
       "encryption_bit_mask is written before the self-copy: it must lie in the initialised data")
ASSERT(five_level_active >= image_data_start && five_level_active < image_data_end,
       "five_level_active is written before the self-copy: it must lie in the initialised data")
ASSERT(top_level_shift >= image_data_start && top_level_shift < image_data_end,
       "top_level_shift is written before the self-copy: it must lie in the initialised data")
ASSERT(fourth_level_entries >= image_data_start && fourth_level_entries < image_data_end,
       "fourth_level_entries is written before the self-copy: it must lie in the initialised data")
ASSERT(low_trampoline_area >= image_data_start && low_trampoline_area < image_data_end,
       "low_trampoline_area is written before the self-copy: it must lie in the initialised data")
ASSERT(loader_idt >= image_data_start && loader_idt < image_data_end,
       "loader_idt is written before the self-copy: it must lie in the initialised data")
ASSERT(loader_idt_desc >= image_data_start && loader_idt_desc < image_data_end,
       "loader_idt_desc is written before the self-copy: it must lie in the initialised data")

/* The SEV state: sev_bringup and the 32-bit entry write it before the copy. */
ASSERT(ghcb_protocol_level >= image_data_start && ghcb_protocol_level < image_data_end,
       "ghcb_protocol_level is written before the self-copy: it must lie in the initialised data")
ASSERT(encryption_check_scratch >= image_data_start && encryption_check_scratch < image_data_end,
       "encryption_check_scratch is written before the self-copy: it must lie in the initialised data")
ASSERT(touch_after_validate >= image_data_start && touch_after_validate < image_data_end,
       "touch_after_validate is written before the self-copy: it must lie in the initialised data")
ASSERT(guest_privilege_level >= image_data_start && guest_privilege_level < image_data_end,
       "guest_privilege_level is written before the self-copy: it must lie in the initialised data")
ASSERT(svsm_area_address >= image_data_start && svsm_area_address < image_data_end,
       "svsm_area_address is written before the self-copy: it must lie in the initialised data")
ASSERT(snp_cpuid_mirror >= image_data_start && snp_cpuid_mirror + 3088 <= image_data_end,
       "snp_cpuid_mirror is written before the self-copy: it must lie in the initialised data")
ASSERT(cpuid_limit_std >= image_data_start && cpuid_limit_std < image_data_end,
       "cpuid_limit_std is written before the self-copy: it must lie in the initialised data")
ASSERT(cpuid_limit_hv >= image_data_start && cpuid_limit_hv < image_data_end,
       "cpuid_limit_hv is written before the self-copy: it must lie in the initialised data")
ASSERT(cpuid_limit_ext >= image_data_start && cpuid_limit_ext < image_data_end,
       "cpuid_limit_ext is written before the self-copy: it must lie in the initialised data")
ASSERT(active_ghcb >= image_data_start && active_ghcb < image_data_end,
       "active_ghcb is written before the self-copy: it must lie in the initialised data")
ASSERT(vc_gate_table32 >= image_data_start && vc_gate_table32 + 256 <= image_data_end,
       "vc_gate_table32 is written before the self-copy: it must lie in the initialised data")

/* Mixed mode: the tables rely on the zero-filled area for the high halves of
 * their entries (and the handover entries clear it up to the page-table
 * pool); the thunk's far pointer keeps its file value until fixed up. */
ASSERT(mixed_mode_tables >= image_data_end && mixed_mode_tables + 0x6000 <= page_table_area,
       "mixed_mode_tables must lie in the zero-filled area below page_table_area")
ASSERT(thunk_far_target >= image_data_start && thunk_far_target + 6 <= image_data_end,
       "thunk_far_target must lie in the initialised data")
ASSERT(fw_wordsize_64 >= image_data_start && fw_wordsize_64 < image_data_end,
       "fw_wordsize_64 must lie in the initialised data")
