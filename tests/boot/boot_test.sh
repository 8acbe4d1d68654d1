#!/usr/bin/env bash
# QEMU boot tests of bootimage through the test boot loader.
#
#   boot_test.sh --list
#   boot_test.sh CASE QEMU BOOTLOADER BOOTIMAGE INITRD WORKDIR
#
# Each case boots QEMU under TCG (no network, no display, serial to a file,
# isa-debug-exit at 0xf4) with the test boot loader as the multiboot kernel
# and bootimage (and the RAM disk) as modules, then checks the serial log:
#   - every "given_KEY=VALUE" line the boot loader printed (what it handed
#     over) must come back as "KEY=VALUE" from the kernel core, unless the
#     case names KEY itself;
#   - each expectation of the case: KEY=VALUE must appear, !KEY=VALUE must
#     not, KEY&MASK must have a report value with a bit of MASK set and
#     !KEY&MASK none, text:WORDS (underscores for blanks, \_ for an
#     underscore itself) must appear, and order:WORDS/WORDS/... must appear
#     in that order in the serial log, each after the end of the one before.
# A case that expects the loader to halt ends as soon as the halt message is
# on the serial port; every other case must end through isa-debug-exit with
# the kernel core's success code.
#
# Cases whose boot loader options hold "ovmf=WAY" boot through OVMF instead
# (pflash code read-only, a fresh copy of the variable store per run), with
# no boot loader:
#   ovmf=kernel  -kernel bootimage -append COMMAND_LINE: OVMF starts the
#                image at its PE entry with the command line as load options;
#   ovmf=fat     \EFI\BOOT\BOOTX64.EFI on a FAT drive, started by the boot
#                manager (no arguments);
#   ovmf=shell   \velto.efi on a FAT drive, started from the UEFI shell by
#                startup.nsh with COMMAND_LINE as arguments;
#   ovmf=loader64, ovmf=loader32, ovmf=compat32
#                a test EFI loader of tests/efi-loaders as the drive's
#                \EFI\BOOT\BOOTX64.EFI or BOOTIA32.EFI, with bootimage as
#                \bootimage beside it; the loader enters it through the
#                64-bit or 32-bit handover entry (its own page and command
#                line) or maps it as a PE loader and calls the .compat
#                entry. loader32 and compat32 boot 32-bit OVMF (its Secure
#                Boot build, the only one there is, with SMM) on a 64-bit
#                processor. COMMAND_LINE is not used (the loaders bring
#                their own).
# "no_hdrs" clears the boot-protocol signature of the copy a test loader
# reads, "no_compat" its .compat table.
# "corrupt" among them damages the payload of the copy OVMF boots; "no_pe"
# clears its MZ magic, so that OVMF refuses it as a PE image and starts it
# through the 64-bit handover entry instead, with a page of its own. Further
# expectations: "returns" (the stub must hand control back to the firmware,
# whose shell then starts), "e820_sound" (the reported E820 list is sorted,
# non-overlapping and holds the kernel core's first 2 MiB and the page in
# RAM entries), KEY>=VALUE, line:KEY=WORDS (the whole line, underscores for
# blanks), and differs:KEYS / same:KEYS (the case boots a second time; one
# of the comma-separated keys must differ / all must agree).
#
# Placement expectations, checked on every boot of the case: "placed_sound"
# (the kernel core's physical address is 2 MiB aligned, its extent
# [phys_load, phys_end) lies inside one E820 RAM entry and clear of the RAM
# disk, the command line, the page, every setup_data record and what a
# record by reference points at; the virtual offset is 2 MiB aligned and the
# kernel core ends within the 1 GiB mapping area), "srat_sound" (when the
# reported SRAT has memory entries, the extent lies inside one that is not
# hot-pluggable), avoids:START+SIZE (the extent does not overlap that
# range); boots=N boots the case N times in all. On every road "m=SIZE"
# gives the machine that much memory and "numa" gives it two NUMA nodes of
# 512 MiB, two memory slots up to 8 GiB and a 2 GiB pc-dimm at 4 GiB, which
# the SRAT marks hot-pluggable; the boot loader is not handed these words.
#
# More options of the OVMF ways: "initrd" hands the RAM disk to OVMF with
# -initrd (which offers it on the RAM disk's media path); "initrd_files"
# puts it on the FAT drive cut in two, as \initrd-a.img and \sub\initrd-b.img,
# for "initrd=" options to join again; "tpm" starts swtpm for a TPM 2.0 on
# the TIS interface (the script stops it however it ends); "rng" adds a
# virtio RNG; "secboot" boots the firmware with Secure Boot enforced and the
# snakeoil keys enrolled, and the image signed with the snakeoil key
# ("unsigned" leaves it unsigned);
# "seedvar=N" has startup.nsh (ovmf=shell) store a "RandomSeed" variable of
# N bytes before it starts the image.
#
# Cases whose boot loader options hold "bios" boot bootimage itself under
# SeaBIOS, QEMU's default firmware, whose loader of the boot protocol runs
# the 16-bit setup program: -kernel bootimage -append COMMAND_LINE, with
# -initrd when "initrd" is among the options; "m=SIZE" gives the machine that
# much memory (512M otherwise); "setup_sects=N" boots a copy whose header
# asks the loader for only N setup sectors; "sga" shows the BIOS screen on the
# serial port too (the serial graphics adapter); "disk" adds a 1 MiB raw
# IDE disk whose first sector holds the disk signature 0x5645cafe and the
# boot signature; "menu=KEYS" answers the setup program's video menu
# through a QEMU monitor on a pipe: Enter once the menu's first prompt is on
# the serial port, then the comma-separated sendkey names KEYS and Enter
# once it asks for a mode ("menu=" alone: Enter on an empty entry). Further
# expectation: ram_mib=N (the RAM entries of the reported E820 list add up
# to N MiB, rounded up).
set -euo pipefail

# name | -cpu | boot loader options | kernel command line | expectations
# ("halts" among the expectations: the loader must halt with its message;
# "stops": the processor check must stop the 32-bit entry silently, so QEMU
# is still running, without a word from the image, when the case ends).
serial='earlyprintk=serial,ttyS0,115200'
cases=(
  "entry32_unaligned|qemu64|entry=32 load=0x1100000|$serial nokaslr|phys_load=0x1200000 virt_offset=0x0 relocs_ok=1 long_mode=1 paging_levels=4 hdr_magic=HdrS hdr_version=0x020f type_of_loader=0xff !loadflags&0x02 text:KASLR_disabled:_'nokaslr'_on_cmdline."
  "entry32_low|qemu64|entry=32 load=0x100000|$serial nokaslr|phys_load=0x1000000 relocs_ok=1 paging_levels=4"
  "entry64_aligned|qemu64|entry=64 load=0x2200000|$serial nokaslr|phys_load=0x2200000 virt_offset=0x0 relocs_ok=1 long_mode=1 paging_levels=4 !loadflags&0x02 text:KASLR_disabled:_'nokaslr'_on_cmdline."
  "entry64_unaligned|qemu64|entry=64 load=0x2300000|$serial nokaslr|phys_load=0x2400000 relocs_ok=1 paging_levels=4"
  "entry32_randomized|qemu64|entry=32 load=0x1100000 setup_data initrd|$serial|loadflags&0x02 relocs_ok=1 placed_sound boots=3 differs:phys_load,virt_offset line:acpi\\_rsdp\\_signature=RSD_PTR_ !text:KASLR_disabled"
  "entry64_randomized|qemu64|entry=64 load=0x2200000 setup_data initrd|$serial|loadflags&0x02 relocs_ok=1 placed_sound boots=3 differs:phys_load,virt_offset line:acpi\\_rsdp\\_signature=RSD_PTR_ !text:KASLR_disabled"
  "entry32_above_4g_memmap|qemu64|entry=32 load=0x1100000 m=6G|$serial memmap=0x7ff00000\$0x100000|phys_load>=0x100000000 placed_sound avoids:0x100000+0x7ff00000 boots=2 relocs_ok=1"
  "entry64_above_4g_memmap|qemu64|entry=64 load=0x2200000 m=6G|$serial memmap=0x7ff00000\$0x100000|phys_load>=0x100000000 placed_sound avoids:0x100000+0x7ff00000 boots=2 relocs_ok=1"
  "numa_hotplug_kept_out|qemu64|entry=32 load=0x1100000 numa extra_ram=4,2|$serial|srat_4=0x100000000,0x240000000,0x3 placed_sound srat_sound avoids:0x100000000+0x80000000 boots=4 relocs_ok=1"
  "five_level_from_entry32|max|entry=32 load=0x1100000|$serial|paging_levels=5 la57=1 relocs_ok=1"
  "five_level_kept_entry64|max|entry=64 load=0x2200000 paging=5|$serial|paging_levels=5 relocs_ok=1"
  "five_level_switch_entry64|max|entry=64 load=0x2200000|$serial|paging_levels=5 la57=1 relocs_ok=1"
  "no5lvl_keeps_four|max|entry=32 load=0x1100000|no5lvl $serial|paging_levels=4 la57=0 relocs_ok=1"
  "no5lvl_restores_four|max|entry=64 load=0x2200000 paging=5|$serial no5lvl|paging_levels=4 la57=0 relocs_ok=1"
  "no_command_line_four|max|entry=64 load=0x2200000 paging=5 nocmdline||paging_levels=4 cmdline_ptr=0x0"
  "entry64_record_above_4g|qemu64|entry=64 load=0x2200000 high_record m=5G|$serial|relocs_ok=1 setup_data=0x7ff2"
  "sanitised_page|qemu64|entry=32 load=0x1100000 junk sentinel setup_data|$serial|!acpi_rsdp_addr=0xdead0000 !acpi_rsdp_addr=0x0 sentinel=0 kbd_status=0 relocs_ok=1 cc_blob_address=0x0"
  "sanitised_page_entry64|qemu64|entry=64 load=0x2200000 junk sentinel setup_data initrd|$serial|!acpi_rsdp_addr=0xdead0000 sentinel=0 kbd_status=0 relocs_ok=1 cc_blob_address=0x0"
  "unsanitised_junk_stays|qemu64|entry=64 load=0x2200000 junk|$serial|acpi_rsdp_addr=0xdead0000 kbd_status=5 sentinel=0 relocs_ok=1 cc_blob_address=0x0"
  "mem_encrypt_last_on|qemu64|entry=32 load=0x1100000|mem_encrypt=off $serial mem_encrypt=on|xloadflags&0x80"
  "mem_encrypt_first_on|qemu64|entry=32 load=0x1100000|mem_encrypt=on mem_encrypt=off mem_encrypt=on $serial|!xloadflags&0x80"
  "intel_family6_entry32|Skylake-Client|entry=32 load=0x1100000|$serial|relocs_ok=1 paging_levels=4"
  "cpu_without_sse2_stops|qemu64,-sse2|entry=32 load=0x1100000|$serial|stops !kernel_core=begin !text:System_halted"
  "cpu_without_long_mode_stops|qemu64,-lm|entry=32 load=0x1100000|$serial|stops !kernel_core=begin !text:System_halted"
  "corrupt_payload_halts|qemu64|entry=32 load=0x1100000 corrupt|$serial|halts text:ZSTD-compressed_data_is_corrupt text:_--_System_halted !kernel_core=begin"
  "unaccepted_memory_unknown_platform_halts|qemu64|entry=32 load=0x1100000 unaccepted|$serial nokaslr|halts text:Cannot_accept_memory:_unknown_platform text:_--_System_halted !kernel_core=begin"
  "uefi_kernel_report|qemu64|ovmf=kernel|console=ttyS0 velto.test=kernel|efi_signature=EL64 efi_memmap_table=1 efi_unaccepted_table=0 line:cmdline=console=ttyS0_velto.test=kernel type_of_loader=0x21 relocs_ok=1 long_mode=1 paging_levels=4 e820_sound phys_load>=0x1000000 !phys_load&0x1fffff"
  "uefi_kernel_randomized|qemu64|ovmf=kernel|quiet|loadflags&0x02 relocs_ok=1 differs:virt_offset,phys_load"
  "uefi_kernel_nokaslr|qemu64|ovmf=kernel|nokaslr|virt_offset=0x0 !loadflags&0x02 phys_load>=0x1000000 !phys_load&0x1fffff same:phys_load relocs_ok=1"
  "uefi_kernel_five_level|max|ovmf=kernel||paging_levels=5 la57=1 relocs_ok=1"
  "uefi_kernel_no5lvl|max|ovmf=kernel|no5lvl|paging_levels=4 la57=0 relocs_ok=1"
  "uefi_kernel_stub_messages|qemu64|ovmf=kernel|efi=debug memmap=1G!4G|text:EFI_stub:_memmap=_detected_on_the_kernel_command_line_-_disabling_physical_KASLR relocs_ok=1"
  "uefi_kernel_quiet_messages|qemu64|ovmf=kernel|memmap=1G!4G|!text:memmap=_detected relocs_ok=1"
  "uefi_kernel_corrupt_payload|qemu64|ovmf=kernel corrupt|nokaslr|returns text:EFI_stub:_WARNING:_Decompression_failed:_ZSTD text:EFI_stub:_ERROR:_Failed_to_decompress_kernel text:efi\\_stub\\_entry()_failed! order:Decompression_failed:_/Failed_to_decompress_kernel/efi\\_stub\\_entry()_failed! !kernel_core=begin"
  "uefi_kernel_handover64|qemu64|ovmf=kernel no_pe|nokaslr velto.test=handover|hdr_magic=HdrS hdr_version=0x020f type_of_loader=0xb0 xloadflags&0x08 xloadflags&0x04 line:cmdline=nokaslr_velto.test=handover efi_signature=EL64 virt_offset=0x0 relocs_ok=1 e820_sound"
  "uefi_loader64_handover|qemu64|ovmf=loader64||efi_signature=EL64 line:cmdline=velto.test=loader64_nokaslr type_of_loader=0xff initrd_addr_max=0x37ffffff secure_boot=0x2 xloadflags&0x08 virt_offset=0x0 relocs_ok=1 e820_sound"
  "uefi_loader64_bad_signature|qemu64|ovmf=loader64 no_hdrs||stops text:efi\_loader:_bootimage_has_no_boot-protocol_header_(no_HdrS) !kernel_core=begin"
  "uefi_ia32_handover32|qemu64|ovmf=loader32||efi_signature=EL32 line:cmdline=velto.test=loader32_nokaslr type_of_loader=0xff initrd_addr_max=0x37ffffff secure_boot=0x2 xloadflags&0x04 !boot_params&0xffffffff00000000 !cmdline_ptr&0xffffffff00000000 !phys_load&0xffffffff00000000 !efi_memmap=0x0 !efi_memmap_size=0x0 efi_memmap_table=1 long_mode=1 relocs_ok=1"
  "uefi_ia32_compat_entry|qemu64|ovmf=compat32||efi_signature=EL32 type_of_loader=0x21 !boot_params&0xffffffff00000000 !cmdline_ptr&0xffffffff00000000 !phys_load&0xffffffff00000000 !efi_memmap=0x0 !efi_memmap_size=0x0 efi_memmap_table=1 relocs_ok=1"
  "uefi_ia32_stays_four_level|max|ovmf=compat32||efi_signature=EL32 paging_levels=4 la57=0 relocs_ok=1"
  "uefi_ia32_compat_without_long_mode|qemu64,-lm|ovmf=compat32||stops text:efi\\_loader:_the_.compat_entry_returned_0x80000003 !kernel_core=begin"
  "uefi_ia32_no_compat_entry|qemu64|ovmf=compat32 no_compat||stops text:efi\_loader:_bootimage_has_no_.compat_entry_for_IA-32 !kernel_core=begin"
  "uefi_fat_boot_manager|qemu64|ovmf=fat||efi_signature=EL64 relocs_ok=1 e820_sound cmdline="
  "uefi_fat_shell_arguments|qemu64|ovmf=shell|nokaslr velto.test=shell|line:cmdline=fs0:\\velto.efi_nokaslr_velto.test=shell virt_offset=0x0 relocs_ok=1 efi_signature=EL64"
  "uefi_initrd_media_path|qemu64|ovmf=kernel initrd|efi=debug|!initrd_addr=0x0 text:Loaded_initrd_from_VELTO\\_EFI\\_INITRD\\_MEDIA\\_GUID_device_path relocs_ok=1"
  "uefi_initrd_media_path_beats_files|qemu64|ovmf=kernel initrd|initrd=nothing-here.img|!initrd_addr=0x0 relocs_ok=1"
  "uefi_initrd_handover64|qemu64|ovmf=kernel no_pe initrd|efi=debug|!initrd_addr=0x0 type_of_loader=0xb0 text:Loaded_initrd_from_VELTO\\_EFI\\_INITRD\\_MEDIA\\_GUID_device_path relocs_ok=1"
  "uefi_noinitrd|qemu64|ovmf=kernel initrd|noinitrd|initrd_size=0x0 initrd_crc32=none relocs_ok=1"
  "uefi_initrd_files|qemu64|ovmf=shell initrd_files|efi=debug initrd=\\initrd-a.img initrd=sub/initrd-b.img|!initrd_addr=0x0 text:Loaded_initrd_from_command_line_option relocs_ok=1"
  "uefi_initrd_files_nochunk|qemu64|ovmf=shell initrd_files|efi=nochunk initrd=initrd-a.img initrd=\\sub\\initrd-b.img|!initrd_addr=0x0 relocs_ok=1"
  "uefi_initrd_file_missing|qemu64|ovmf=shell|initrd=no-such.img|returns text:Failed_to_open_file:_no-such.img text:Failed_to_load_initrd:_0x800000000000000e !kernel_core=begin"
  "uefi_tpm_event_log|qemu64|ovmf=kernel initrd tpm|efi=debug velto.test=tpm|tpm_eventlog=present tpm_eventlog_version=2 tpm_eventlog_pcr9_tags=0x8f3b22ed,0x8f3b22ec text:Measured_initrd_data_into_PCR_9 relocs_ok=1"
  "uefi_without_tpm_no_event_log|qemu64|ovmf=kernel initrd|velto.test=notpm|tpm_eventlog=none relocs_ok=1"
  "uefi_rng_seed_table|qemu64|ovmf=kernel rng|quiet|seed_table=present seed_size=32 seed_nonzero=1 relocs_ok=1"
  "uefi_without_rng_no_seed_table|qemu64|ovmf=kernel|quiet|seed_table=none relocs_ok=1"
  "uefi_random_seed_variable|qemu64|ovmf=shell seedvar=48|quiet|seed_table=present seed_size=48 seed_nonzero=1 relocs_ok=1"
  "uefi_secure_boot_off|qemu64|ovmf=kernel|quiet|secure_boot=0x2 relocs_ok=1"
  "uefi_secure_boot_on|qemu64|ovmf=fat secboot|efi=debug|secure_boot=0x3 relocs_ok=1"
  "uefi_secure_boot_refuses_unsigned|qemu64|ovmf=fat secboot unsigned||stops text:Access_Denied text:No_bootable_option_or_device_was_found. !kernel_core=begin !text:EFI_stub"
  "bios_report|qemu64|bios|$serial velto.test=bios|hdr_magic=HdrS hdr_version=0x020f type_of_loader=0xb0 loadflags&0x80 line:cmdline=earlyprintk=serial,ttyS0,115200_velto.test=bios long_mode=1 relocs_ok=1 paging_levels=4 e820_sound ram_mib=512 screen_video_mode=0x03 screen_cols=80 screen_lines=25 initrd_crc32=none phys_load>=0x1000000 !phys_load&0x1fffff"
  "bios_randomized|qemu64|bios initrd|$serial|loadflags&0x02 relocs_ok=1 placed_sound boots=3 differs:phys_load,virt_offset line:acpi\\_rsdp\\_signature=RSD_PTR_"
  "bios_nokaslr|qemu64|bios|$serial nokaslr|phys_load=0x1000000 virt_offset=0x0 !loadflags&0x02 text:KASLR_disabled:_'nokaslr'_on_cmdline. relocs_ok=1"
  "bios_above_4g_memmap|qemu64|bios m=6G|$serial memmap=0x7ff00000\$0x100000|phys_load>=0x100000000 placed_sound avoids:0x100000+0x7ff00000 relocs_ok=1"
  "bios_initrd|qemu64|bios initrd|$serial|!initrd_addr=0x0 relocs_ok=1 e820_sound"
  "bios_memory_above_4g|qemu64|bios m=3G|$serial|ram_mib=3072 e820_sound relocs_ok=1"
  "bios_five_level|max|bios|$serial|paging_levels=5 la57=1 relocs_ok=1"
  "bios_setup_messages_on_serial|qemu64|bios|earlyprintk=serial,ttyS0,115200 debug|text:early_console_in_setup_code relocs_ok=1"
  "bios_earlyprintk_serial_alone|qemu64|bios|earlyprintk=serial debug|text:early_console_in_setup_code relocs_ok=1"
  "bios_console_uart_option|qemu64|bios|console=uart8250,io,0x3f8,115200n8 debug|text:early_console_in_setup_code relocs_ok=1"
  "bios_console_ttys0_stays_off|qemu64|bios|console=ttyS0 debug|!text:early_console_in_setup_code line:cmdline=console=ttyS0_debug relocs_ok=1"
  "bios_intel_family6|Skylake-Client|bios|$serial|relocs_ok=1 paging_levels=4 e820_sound"
  "bios_cpu_without_long_mode_stops|qemu32|bios|$serial|stops text:This_kernel_requires_an_x86-64_CPU,_but_only_detected_an_i686_CPU. text:Unable_to_boot_-_please_use_a_kernel_appropriate_for_your_CPU. !kernel_core=begin"
  "bios_missing_setup_sectors_stop|qemu64|bios setup_sects=10 sga|$serial|stops text:No_setup_signature_found... !text:early_console !kernel_core=begin"
  "bios_setup_messages_on_the_screen|qemu64|bios sga|debug|text:early_console_in_setup_code relocs_ok=1"
  "bios_cpu_without_sse2_stops|qemu64,-sse2|bios|$serial|stops text:This_kernel_requires_the_following_features_not_present_on_the_CPU: line:sse2_ text:Unable_to_boot !kernel_core=begin"
  "bios_edd_disk|qemu64|bios disk|$serial|edd_entries=1 edd_mbr_sig_entries=1 edd_mbr_sig_0=0x5645cafe text:Probing_EDD_(edd=off_to_disable)..._ok relocs_ok=1"
  "bios_edd_off|qemu64|bios disk|$serial edd=off|edd_entries=0 edd_mbr_sig_entries=0 !text:Probing_EDD relocs_ok=1"
  "bios_edd_skipmbr_quiet|qemu64|bios disk|$serial edd=skipmbr quiet|edd_entries=1 edd_mbr_sig_entries=0 !text:Probing_EDD relocs_ok=1"
  "bios_video_normal|qemu64|bios|$serial vga=normal|vid_mode=0xffff screen_video_mode=0x03 screen_cols=80 screen_lines=25 screen_is_vga=0x01 relocs_ok=1"
  "bios_video_extended|qemu64|bios|$serial vga=ext|vid_mode=0xfffe screen_video_mode=0x03 screen_cols=80 screen_lines=50 relocs_ok=1"
  "bios_video_explicit_60_lines|qemu64|bios|$serial vga=0x0f07|vid_mode=0x0f07 screen_cols=80 screen_lines=60 relocs_ok=1"
  "bios_video_vesa_framebuffer|qemu64|bios|$serial vga=0x301|vid_mode=0x0301 screen_is_vga=0x23 screen_lfb_width=640 screen_lfb_height=480 screen_lfb_depth=8 relocs_ok=1"
  "bios_video_menu|qemu64|bios menu=1|$serial vga=ask|vid_mode=0x0001 screen_cols=80 screen_lines=50 text:Enter_a_video_mode_or_\"scan\"_to_scan_for_additional_modes: relocs_ok=1"
  "bios_video_menu_keeps_the_mode|qemu64|bios menu=|$serial vga=ask|vid_mode=0x0f04 screen_video_mode=0x03 screen_cols=80 screen_lines=25 relocs_ok=1"
  "bios_video_undefined_asks|qemu64|bios menu=7|$serial vga=0x0f08|text:Undefined_video_mode_number:_f08 vid_mode=0x0007 screen_is_vga=0x23 screen_lfb_width=640 screen_lfb_height=400 relocs_ok=1"
  "bios_video_display_end_recalculated|qemu64|bios|$serial vga=0x8f01|vid_mode=0x8f01 screen_cols=80 screen_lines=50 relocs_ok=1"
  "uefi_gop_default_display|qemu64|ovmf=kernel||screen_is_vga=0x70 screen_lfb_depth=32 screen_capabilities=0x1 screen_lfb_bar=00:01.0/0 !screen_lfb_width=0 relocs_ok=1"
  "uefi_gop_requested_resolution|qemu64|ovmf=kernel|video=efifb:1024x768|screen_is_vga=0x70 screen_lfb_width=1024 screen_lfb_height=768 screen_lfb_depth=32 screen_lfb_linelength=4096 screen_lfb_size=0x300000 screen_lfb_bar=00:01.0/0 relocs_ok=1"
  "uefi_gop_virtio_auto|qemu64|ovmf=kernel vga=virtio|video=efifb:auto|screen_is_vga=0x70 screen_lfb_width=1920 screen_lfb_height=1080 screen_lfb_depth=32 screen_lfb_linelength=7680 screen_lfb_bar=00:01.0/0 relocs_ok=1"
  "uefi_gop_mode_list|qemu64|ovmf=kernel|video=efifb:list|text:Available_graphics_modes_are_0- text:*_=_current_mode text:Press_any_key_to_continue_(or_wait_10_seconds) order:Available_graphics/Press_any_key/kernel\\_core=begin !text:Unable_to_read_key screen_is_vga=0x70 relocs_ok=1"
  "uefi_gop_no_display|qemu64|ovmf=kernel vga=none|video=efifb:1024x768|screen_is_vga=0x00 screen_lfb_base=0x0 screen_lfb_width=0 screen_lfb_height=0 screen_capabilities=0x0 relocs_ok=1"
  "uefi_pci_option_rom|qemu64|ovmf=kernel rom_nic||pci_rom_count=2 pci_rom0_id=0x1234:0x1111 pci_rom1_id=0x8086:0x100e pci_rom1_size=0x3d000 pci_rom1_55aa=1 relocs_ok=1"
  "uefi_pci_bridge_keeps_bus_master|qemu64|ovmf=kernel bridge_nic|velto.pci_command=00:10.0|pci_command_00:10.0&0x4 relocs_ok=1"
  "uefi_pci_bus_master_stopped|qemu64|ovmf=kernel bridge_nic|efi=disable_early_pci_dma velto.pci_command=00:10.0|!pci_command_00:10.0&0x4 pci_command_00:10.0&0x2 relocs_ok=1"
)

if [ "${1:-}" = "--list" ]; then
  for c in "${cases[@]}"; do echo "${c%%|*}"; done
  exit 0
fi

name=$1 qemu=$2 bootloader=$3 bootimage=$4 initrd=$5 work=$6
row=""
for c in "${cases[@]}"; do
  if [ "${c%%|*}" = "$name" ]; then row=$c; fi
done
[ -n "$row" ] || { echo "boot_test: no case $name" >&2; exit 2; }
IFS='|' read -r _ cpu loader_options command_line expectations <<<"$row"

mkdir -p "$work"
log=$work/$name.serial
rm -f "$log" "$log.txt" "$log.second" "$log.second.txt"
# Everything a run writes besides its serial logs (image copies, the FAT
# directory, the variable store, QEMU's own temporary files) goes into a
# directory of this run alone, so that no two runs share a file even when
# the same case runs twice at once. QEMU is stopped whatever ends the script.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/velto-boot-$name.XXXXXX")
qemu_pid=""
key_sender_pid=""
swtpm_pid=""
cleanup() {
  if [ -n "$qemu_pid" ]; then kill "$qemu_pid" 2>/dev/null || true; fi
  if [ -n "$key_sender_pid" ]; then kill "$key_sender_pid" 2>/dev/null || true; fi
  if [ -n "$swtpm_pid" ]; then kill "$swtpm_pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 143' TERM INT
# Words for this script alone are not the boot loader's.
append=""
for w in $loader_options; do
  case "$w" in m=* | numa) ;; *) append="${append:+$append }$w" ;; esac
done
if [ -n "$command_line" ]; then append="$append -- $command_line"; fi
modules=$bootimage
case " $loader_options " in *" initrd "*) modules="$bootimage,$initrd" ;; esac

# The RAM disk's CRC-32, from the trailer gzip writes after the data.
case " $loader_options " in
  *" initrd "* | *" initrd_files "*)
    case " $command_line " in
      *" noinitrd "*) ;;
      *)
        crc=$(gzip -c "$initrd" | tail -c8 | head -c4 | od -An -tx4 | tr -d ' \n')
        expectations="$expectations initrd_crc32=0x$crc"
        case " $loader_options " in
          *" ovmf="*) expectations="$expectations initrd_size=$(printf '0x%x' "$(stat -c %s "$initrd")")" ;;
        esac
        ;;
    esac
    ;;
esac

halts=0
case " $expectations " in *" halts "*) halts=1 ;; esac
stops=0
case " $expectations " in *" stops "*) stops=1 ;; esac

# Timeouts only bound a boot that hangs; a sound boot ends as soon as QEMU
# exits. They leave room for a loaded CI machine, where TCG may run many
# times slower than on an idle one; VELTO_BOOT_TIMEOUT overrides them.
timeout_seconds=${VELTO_BOOT_TIMEOUT:-60}
# A case that must stop silently has stopped once more than this many seconds
# have passed and the texts it expects are on the serial port.
stop_seconds=3

ovmf_way=""
machine_options=""
firmware_args=()
for w in $loader_options; do
  case "$w" in ovmf=*) ovmf_way=${w#ovmf=} ;; esac
done
returns=0
case " $expectations " in *" returns "*) returns=1 ;; esac
prompts_on_return=1
if [ "$ovmf_way" = shell ]; then prompts_on_return=2; fi

bios_road=0
case " $loader_options " in *" bios "*) bios_road=1 ;; esac
memory=512M
for w in $loader_options; do
  case "$w" in m=*) memory=${w#m=} ;; esac
done
memory_args=(-m "$memory")
case " $loader_options " in
  *" numa "*)
    memory_args=(-m 1G,slots=2,maxmem=8G
      -object memory-backend-ram,id=node0,size=512M -object memory-backend-ram,id=node1,size=512M
      -numa node,nodeid=0,memdev=node0 -numa node,nodeid=1,memdev=node1
      -object memory-backend-ram,id=dimm0,size=2G -device pc-dimm,id=dimm0,memdev=dimm0,node=1)
    ;;
esac

if [ "$bios_road" = 1 ]; then
  image=$bootimage
  for w in $loader_options; do
    case "$w" in
      setup_sects=*)
        image=$scratch/$name.img
        cp "$bootimage" "$image"
        printf "\\$(printf %03o "${w#setup_sects=}")" |
          dd of="$image" bs=1 seek=$((0x1f1)) conv=notrunc status=none
        ;;
    esac
  done
  qemu_args=(-kernel "$image" -append "$command_line")
  case " $loader_options " in *" initrd "*) qemu_args+=(-initrd "$initrd") ;; esac
  case " $loader_options " in *" sga "*) qemu_args+=(-device sga) ;; esac
  case " $loader_options " in
    *" disk "*)
      disk=$scratch/disk.img
      dd if=/dev/zero of="$disk" bs=1M count=1 status=none
      printf '\xfe\xca\x45\x56' | dd of="$disk" bs=1 seek=$((0x1b8)) conv=notrunc status=none
      printf '\x55\xaa' | dd of="$disk" bs=1 seek=$((0x1fe)) conv=notrunc status=none
      qemu_args+=(-drive "file=$disk,format=raw,if=ide")
      ;;
  esac
  for w in $loader_options; do
    case "$w" in
      menu=*)
        menu_keys=${w#menu=}
        mkfifo "$scratch/monitor.in" "$scratch/monitor.out"
        qemu_args+=(-chardev "pipe,id=keys,path=$scratch/monitor" -mon chardev=keys)
        ;;
    esac
  done
elif [ -z "$ovmf_way" ]; then
  qemu_args=(-kernel "$bootloader" -append "$append" -initrd "$modules")
else
  ovmf_dir=${VELTO_OVMF_DIR:-/usr/share/OVMF}
  ovmf_code=$ovmf_dir/OVMF_CODE_4M.fd
  ovmf_vars=$ovmf_dir/OVMF_VARS_4M.fd
  case " $loader_options " in
    *" secboot "*)
      ovmf_code=$ovmf_dir/OVMF_CODE_4M.snakeoil.fd
      ovmf_vars=$ovmf_dir/OVMF_VARS_4M.snakeoil.fd
      ;;
  esac
  case "$ovmf_way" in
    loader32 | compat32)
      ovmf_code=$ovmf_dir/OVMF32_CODE_4M.secboot.fd
      ovmf_vars=$ovmf_dir/OVMF32_VARS_4M.fd
      machine_options=,smm=on
      firmware_args=(-global driver=cfi.pflash01,property=secure,value=on)
      ;;
  esac
  [ -r "$ovmf_code" ] && [ -r "$ovmf_vars" ] || { echo "boot_test $name: no OVMF in $ovmf_dir" >&2; exit 1; }
  # OVMF itself takes a few seconds under TCG, the shell's startup.nsh
  # countdown five more.
  timeout_seconds=${VELTO_BOOT_TIMEOUT:-150}
  image=$scratch/$name.efi
  cp "$bootimage" "$image"
  case " $loader_options " in
    *" corrupt "*)
      # 64 zero bytes into the middle of the zstd frame; its offset from
      # the protected-mode start (file offset 0x5000) and its length are
      # setup_header.payload_offset and payload_length.
      payload_offset=$(od -An -tu4 -j $((0x248)) -N4 "$image" | tr -d ' ')
      payload_length=$(od -An -tu4 -j $((0x24c)) -N4 "$image" | tr -d ' ')
      dd if=/dev/zero of="$image" bs=1 count=64 conv=notrunc status=none \
        seek=$((0x5000 + payload_offset + payload_length / 2))
      ;;
  esac
  case " $loader_options " in
    *" no_pe "*) printf '\0\0' | dd of="$image" bs=1 count=2 conv=notrunc status=none ;;
  esac
  case " $loader_options " in
    *" unsigned "*) ;;
    *" secboot "*)
      # The ovmf package's test key; its documented pass phrase is
      # "snakeoil". sbsign cannot take a pass phrase, so it gets an
      # unprotected copy that lives only in the scratch directory.
      snakeoil=${VELTO_SNAKEOIL_DIR:-/usr/share/ovmf}/PkKek-1-snakeoil
      (umask 077 && openssl pkey -in "$snakeoil.key" -passin pass:snakeoil -out "$scratch/sign.key")
      sbsign --key "$scratch/sign.key" --cert "$snakeoil.pem" --output "$image.signed" "$image" \
        >"$scratch/sbsign.log" 2>&1 || { cat "$scratch/sbsign.log" >&2; exit 1; }
      rm -f "$scratch/sign.key"
      mv "$image.signed" "$image"
      ;;
  esac
  case " $loader_options " in
    *" no_hdrs "*) printf '\0\0\0\0' | dd of="$image" bs=1 seek=$((0x202)) conv=notrunc status=none ;;
  esac
  case " $loader_options " in
    *" no_compat "*) dd if=/dev/zero of="$image" bs=1 count=8 seek=$((0x4000)) conv=notrunc status=none ;;
  esac
  efi_loaders=${VELTO_EFI_LOADERS:-$(dirname "$bootimage")/tests/efi-loaders}
  fat=$scratch/fat
  mkdir -p "$fat"
  case " $loader_options " in
    *" initrd "*) qemu_extra=(-initrd "$initrd") ;;
    *) qemu_extra=() ;;
  esac
  case " $loader_options " in
    *" initrd_files "*)
      half=$(($(stat -c %s "$initrd") / 2))
      mkdir -p "$fat/sub"
      head -c "$half" "$initrd" >"$fat/initrd-a.img"
      tail -c +$((half + 1)) "$initrd" >"$fat/sub/initrd-b.img"
      ;;
  esac
  case " $loader_options " in *" rng "*) qemu_extra+=(-device virtio-rng-pci) ;; esac
  seed_bytes=0
  for w in $loader_options; do
    case "$w" in seedvar=*) seed_bytes=${w#seedvar=} ;; esac
  done
  case "$ovmf_way" in
    kernel) qemu_args=(-kernel "$image" -append "$command_line" "${qemu_extra[@]}") ;;
    fat)
      mkdir -p "$fat/EFI/BOOT"
      cp "$image" "$fat/EFI/BOOT/BOOTX64.EFI"
      qemu_args=(-drive "file=fat:rw:$fat,format=raw" "${qemu_extra[@]}")
      ;;
    shell)
      # No BOOTX64.EFI, so the boot manager falls through to the shell.
      cp "$image" "$fat/velto.efi"
      : >"$fat/startup.nsh"
      if [ "$seed_bytes" != 0 ]; then
        # Bytes 1, 2, 3, ...: never all zero. The shell takes them as hex;
        # "@" keeps it from echoing them to the console (and so the log).
        seed_hex=""
        for ((i = 1; i <= seed_bytes; i++)); do seed_hex=$seed_hex$(printf '%02x' $((i & 0xff))); done
        printf '@setvar RandomSeed -guid 1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b -bs -rt -nv =%s\r\n' \
          "$seed_hex" >>"$fat/startup.nsh"
      fi
      printf 'fs0:\\velto.efi %s\r\n' "$command_line" >>"$fat/startup.nsh"
      qemu_args=(-drive "file=fat:rw:$fat,format=raw" "${qemu_extra[@]}")
      ;;
    loader64 | loader32 | compat32)
      case "$ovmf_way" in
        loader64) loader=loader64-handover.efi boot_name=BOOTX64.EFI ;;
        loader32) loader=loader32-handover.efi boot_name=BOOTIA32.EFI ;;
        compat32) loader=loader32-compat.efi boot_name=BOOTIA32.EFI ;;
      esac
      [ -r "$efi_loaders/$loader" ] || { echo "boot_test $name: no test EFI loader $efi_loaders/$loader" >&2; exit 1; }
      [ -r "$ovmf_code" ] || { echo "boot_test $name: no $ovmf_code (package ovmf-ia32)" >&2; exit 1; }
      mkdir -p "$fat/EFI/BOOT"
      cp "$efi_loaders/$loader" "$fat/EFI/BOOT/$boot_name"
      cp "$image" "$fat/bootimage"
      qemu_args=(-drive "file=fat:rw:$fat,format=raw")
      ;;
    *) echo "boot_test $name: unknown OVMF way $ovmf_way" >&2; exit 2 ;;
  esac
fi

# "vga=KIND" picks QEMU's display adapter (-vga KIND: "none", "virtio").
# "rom_nic" adds an e1000 NIC with iPXE's option
# ROM on bus 0, "bridge_nic" an e1000e NIC with its ROM behind a PCI Express
# root port at 00:10.0. Either NIC's network backend is a hub port with no
# other port on its hub: nothing it sends leaves the machine.
ipxe_dir=${VELTO_IPXE_DIR:-/usr/lib/ipxe/qemu}
for w in $loader_options; do
  case "$w" in
    vga=*) qemu_args+=(-vga "${w#vga=}") ;;
    rom_nic | bridge_nic)
      rom=$ipxe_dir/efi-e1000.rom
      [ "$w" = bridge_nic ] && rom=$ipxe_dir/efi-e1000e.rom
      [ -r "$rom" ] || { echo "boot_test $name: no option ROM $rom (package ipxe-qemu)" >&2; exit 1; }
      qemu_args+=(-netdev hubport,id=nic0,hubid=0)
      if [ "$w" = rom_nic ]; then
        qemu_args+=(-device "e1000,netdev=nic0,romfile=$rom")
      else
        qemu_args+=(-device pcie-root-port,id=rp0,bus=pcie.0,chassis=1,addr=0x10
          -device "e1000e,netdev=nic0,bus=rp0,romfile=$rom")
      fi
      ;;
  esac
done

# The text WORDS stand for: underscores are blanks, "\_" an underscore.
spelled() {
  local words=${1//\\_/$'\1'}
  words=${words//_/ }
  printf '%s' "${words//$'\1'/_}"
}

# True when every text:WORDS the case expects is in the serial log $1, read
# as the checks below read it.
stop_texts_seen() {
  local e words text
  text=$(tr -d '\r' <"$1" 2>/dev/null | sed 's/\x1b\[[0-9;=?]*[a-zA-Z]//g')
  for e in $expectations; do
    case "$e" in
      text:*)
        words=$(spelled "${e#text:}")
        grep -qF -- "$words" <<<"$text" || return 1
        ;;
    esac
  done
  return 0
}

# Boots once with the serial log in $1; sets status.
boot_once() {
  local serial_log=$1
  rm -f "$serial_log"
  local firmware=()
  if [ -n "$ovmf_way" ]; then
    rm -f "$scratch/vars.fd"
    cp "$ovmf_vars" "$scratch/vars.fd"
    firmware=(-drive "if=pflash,format=raw,unit=0,readonly=on,file=$ovmf_code"
      -drive "if=pflash,format=raw,unit=1,file=$scratch/vars.fd" "${firmware_args[@]}")
  fi
  local tpm=()
  case " $loader_options " in
    *" tpm "*)
      rm -rf "$scratch/tpm"
      mkdir -p "$scratch/tpm"
      swtpm socket --tpm2 --tpmstate dir="$scratch/tpm" \
        --ctrl type=unixio,path="$scratch/tpm/ctrl.sock" \
        --flags not-need-init,startup-clear >"$scratch/swtpm.log" 2>&1 &
      swtpm_pid=$!
      local waited=0
      while [ ! -S "$scratch/tpm/ctrl.sock" ] && ((waited < 50)); do
        sleep 0.1
        waited=$((waited + 1))
      done
      tpm=(-chardev "socket,id=tpmchar,path=$scratch/tpm/ctrl.sock"
        -tpmdev emulator,id=tpm0,chardev=tpmchar -device tpm-tis,tpmdev=tpm0)
      ;;
  esac
  set +e
  qemu_pid=""
  TMPDIR=$scratch "$qemu" -machine "q35,accel=tcg$machine_options" -cpu "$cpu" "${memory_args[@]}" -smp 1 \
    -nic none -display none -monitor none -no-reboot \
    -serial "file:$serial_log" -device isa-debug-exit,iobase=0xf4,iosize=0x04 \
    "${firmware[@]}" "${tpm[@]}" "${qemu_args[@]}" &
  qemu_pid=$!
  status=""
  # Wall-clock limits: under load one round of this loop takes longer than
  # its sleep.
  local started=$SECONDS
  while ((SECONDS - started < timeout_seconds)); do
    if ! kill -0 "$qemu_pid" 2>/dev/null; then
      wait "$qemu_pid"
      status=$?
      qemu_pid=""
      break
    fi
    if [ "$stops" = 1 ] && ((SECONDS - started > stop_seconds)) && stop_texts_seen "$serial_log"; then
      kill "$qemu_pid" 2>/dev/null
      wait "$qemu_pid" 2>/dev/null
      status=stopped
      break
    fi
    if [ "$halts" = 1 ] && grep -q -- ' -- System halted' "$serial_log" 2>/dev/null; then
      sleep 0.2
      kill "$qemu_pid" 2>/dev/null
      wait "$qemu_pid" 2>/dev/null
      status=halted
      break
    fi
    # Back in the firmware: its boot manager went on to the shell (through
    # the shell, whose prompt before the image does not count, a second
    # prompt).
    if [ "$returns" = 1 ] &&
      (($(grep -ao -- 'Shell> ' "$serial_log" 2>/dev/null | wc -l) >= prompts_on_return)); then
      kill "$qemu_pid" 2>/dev/null
      wait "$qemu_pid" 2>/dev/null
      status=returned
      break
    fi
    sleep 0.1
  done
  if [ -z "$status" ]; then
    kill "$qemu_pid" 2>/dev/null
    wait "$qemu_pid" 2>/dev/null
    status=timeout
  fi
  qemu_pid=""
  if [ -n "$swtpm_pid" ]; then
    kill "$swtpm_pid" 2>/dev/null
    wait "$swtpm_pid" 2>/dev/null
    swtpm_pid=""
  fi
  set -e
}

# The serial log as text: no CR, and none of the firmware console's escape
# sequences.
log_text() { tr -d '\r' <"$1" | sed 's/\x1b\[[0-9;=?]*[a-zA-Z]//g' >"$1.txt"; }

second_boot=0
case " $expectations " in *" differs:"* | *" same:"*) second_boot=1 ;; esac
if [ "$second_boot" = 1 ]; then
  boot_once "$log.second"
  second_status=$status
  log_text "$log.second"
fi
# boots=N: the boots beyond the first (and beyond a second one above).
extra_boots=0
for e in $expectations; do
  case "$e" in boots=*) extra_boots=$((${e#boots=} - 1 - second_boot)) ;; esac
done
extra_statuses=()
for ((k = 1; k <= extra_boots; k++)); do
  boot_once "$log.boot$k"
  extra_statuses+=("$status")
  log_text "$log.boot$k"
done
# The video menu's keys: Enter at the first prompt (after the setup program
# has dropped the keys already waiting), then the mode and Enter at the
# second. The monitor's answers are drained so that QEMU never blocks.
send_menu_keys() {
  local serial_log=$1 monitor=$scratch/monitor k
  cat "$monitor.out" >/dev/null &
  until grep -q 'Press <ENTER> to see video modes' "$serial_log" 2>/dev/null; do sleep 0.1; done
  sleep 1
  echo "sendkey ret" >"$monitor.in"
  until grep -q 'Enter a video mode or' "$serial_log" 2>/dev/null; do sleep 0.1; done
  for k in ${menu_keys//,/ }; do
    echo "sendkey $k" >"$monitor.in"
    sleep 0.2
  done
  echo "sendkey ret" >"$monitor.in"
}
if [ -n "${menu_keys+set}" ]; then
  send_menu_keys "$log" &
  key_sender_pid=$!
fi
boot_once "$log"

log_text "$log"
fail=0
say() { echo "boot_test $name: $*" >&2; fail=1; }

# isa-debug-exit: QEMU exits with (code << 1) | 1; the kernel core's success
# code is 0x10.
if [ "$second_boot" = 1 ] && [ "$second_status" != 33 ]; then
  say "the second boot ended with status $second_status"
fi
for k in "${!extra_statuses[@]}"; do
  [ "${extra_statuses[$k]}" = 33 ] || say "boot $((k + 2)) ended with status ${extra_statuses[$k]}"
done
if [ "$returns" = 1 ]; then
  [ "$status" = returned ] || say "expected the firmware to get control back, got status $status"
elif [ "$halts" = 1 ]; then
  [ "$status" = halted ] || say "expected a halt in the loader, got status $status"
elif [ "$stops" = 1 ]; then
  [ "$status" = stopped ] || say "expected the image to stop silently, got status $status"
else
  [ "$status" = 33 ] || say "expected the kernel core's success exit (33), got status $status"
fi

report_value() { grep -m1 "^$1=" "$log.txt" | cut -d= -f2- || true; }
named_keys=" "
for e in $expectations; do
  e=${e#!}
  case "$e" in *=*) named_keys="$named_keys${e%%=*} " ;; *'&'*) named_keys="$named_keys${e%%&*} " ;; esac
done

if [ "$halts" = 0 ] && [ "$stops" = 0 ] && [ "$returns" = 0 ]; then
  while IFS= read -r line; do
    key=${line#given_}
    key=${key%%=*}
    value=${line#*=}
    case "$named_keys" in *" $key "*) continue ;; esac
    got=$(report_value "$key")
    [ "$got" = "$value" ] || say "$key handed over as '$value', kernel core saw '$got'"
  done < <(grep '^given_' "$log.txt")
fi

# What is wrong with the reported E820 list, or nothing: entries sorted and
# non-overlapping; [phys_load, +2 MiB) and the page inside RAM entries.
e820_faults() {
  local text=$1 previous_end=-1 addr size type kernel page kernel_in=0 page_in=0
  kernel=$(report_value phys_load)
  page=$(report_value boot_params)
  [ -n "$kernel" ] && [ -n "$page" ] || { echo "no phys_load or boot_params"; return; }
  while IFS=, read -r addr size type; do
    if ((addr < previous_end)); then echo "entry at $addr not after the one before"; fi
    previous_end=$((addr + size))
    if [ "$type" = 1 ]; then
      if ((addr <= kernel && kernel + 0x200000 <= addr + size)); then kernel_in=1; fi
      if ((addr <= page && page + 0x1000 <= addr + size)); then page_in=1; fi
    fi
  done < <(grep '^e820_[0-9]*=' "$text" | cut -d= -f2)
  [ "$kernel_in" = 1 ] || echo "the kernel core at $kernel is not in a RAM entry"
  [ "$page_in" = 1 ] || echo "the page at $page is not in a RAM entry"
}

# Every serial log of the case, as text: the per-boot placement checks run
# on each.
boot_logs=("$log.txt")
if [ "$second_boot" = 1 ]; then boot_logs+=("$log.second.txt"); fi
for ((k = 1; k <= extra_boots; k++)); do boot_logs+=("$log.boot$k.txt"); done

# What is wrong with where the kernel core was placed in the report $1, or
# nothing (see "placed_sound").
placement_faults() {
  local text=$1 addr size type start end in_ram=0 virt
  value() { grep -m1 "^$1=" "$text" | cut -d= -f2- || true; }
  start=$(value phys_load)
  end=$(value phys_end)
  virt=$(value virt_addr)
  [ -n "$start" ] && [ -n "$end" ] && [ -n "$virt" ] || { echo "no phys_load, phys_end or virt_addr"; return; }
  ((start % 0x200000 == 0)) || echo "phys_load $start not 2 MiB aligned"
  ((virt % 0x200000 == 0)) || echo "virtual address $virt not 2 MiB aligned"
  ((virt + end - start <= 0x40000000)) || echo "virtual address $virt ends past 1 GiB"
  while IFS=, read -r addr size type; do
    if [ "$type" = 1 ] && ((addr <= start && end <= addr + size)); then in_ram=1; fi
  done < <(grep '^e820_[0-9]*=' "$text" | cut -d= -f2)
  [ "$in_ram" = 1 ] || echo "[$start, $end) is not inside one RAM entry"
  clear_of() {
    if (($2 != 0 && $1 < end && start < $1 + $2)); then echo "[$start, $end) overlaps $3 at $1+$2"; fi
  }
  clear_of "$(value initrd_addr)" "$(value initrd_size)" "the RAM disk"
  local cmdline
  cmdline=$(value cmdline_ptr)
  if ((cmdline != 0)); then clear_of "$cmdline" $(($(value cmdline_size) + 1)) "the command line"; fi
  clear_of "$(value boot_params)" 4096 "the page"
  while IFS=, read -r addr size type; do
    clear_of "$addr" "$size" "a setup_data record"
  done < <(grep '^setup_data_[0-9]*\(_target\)\?=' "$text" | cut -d= -f2)
}

# Inside a memory range of the SRAT that is not hot-pluggable, when the
# SRAT has any (see "srat_sound").
srat_faults() {
  local text=$1 base length flags start end inside=0 any=0
  start=$(grep -m1 '^phys_load=' "$text" | cut -d= -f2)
  end=$(grep -m1 '^phys_end=' "$text" | cut -d= -f2)
  while IFS=, read -r base length flags; do
    if ((length != 0 && (flags & 2) == 0)); then
      any=1
      if ((base <= start && end <= base + length)); then inside=1; fi
    fi
  done < <(grep '^srat_[0-9]*=' "$text" | cut -d= -f2)
  [ "$any" = 1 ] || { echo "no SRAT memory that is not hot-pluggable"; return; }
  [ "$inside" = 1 ] || echo "[$start, $end) is not inside memory the SRAT does not mark hot-pluggable"
}

for e in $expectations; do
  negate=0
  case "$e" in '!'*) negate=1; e=${e#!} ;; esac
  case "$e" in
    halts | stops | returns | boots=*) ;;
    placed_sound | srat_sound)
      for t in "${boot_logs[@]}"; do
        if [ "$e" = placed_sound ]; then faults=$(placement_faults "$t"); else faults=$(srat_faults "$t"); fi
        [ -z "$faults" ] || say "placement in ${t##*/}: $faults"
      done
      ;;
    avoids:*)
      range=${e#avoids:}
      for t in "${boot_logs[@]}"; do
        start=$(grep -m1 '^phys_load=' "$t" | cut -d= -f2)
        end=$(grep -m1 '^phys_end=' "$t" | cut -d= -f2)
        [ -n "$start" ] && [ -n "$end" ] || { say "no phys_load or phys_end in ${t##*/}"; continue; }
        if ((${range%+*} < end && start < ${range%+*} + ${range#*+})); then
          say "[$start, $end) in ${t##*/} overlaps $range"
        fi
      done
      ;;
    e820_sound)
      faults=$(e820_faults "$log.txt")
      [ -z "$faults" ] || say "E820 list: $faults"
      ;;
    ram_mib=*)
      wanted=${e#ram_mib=}
      ram=0
      while IFS=, read -r addr size type; do
        if [ "$type" = 1 ]; then ram=$((ram + size)); fi
      done < <(grep '^e820_[0-9]*=' "$log.txt" | cut -d= -f2)
      mib=$(((ram + 0xfffff) >> 20))
      [ "$mib" = "$wanted" ] || say "RAM entries add up to $mib MiB, not $wanted"
      ;;
    line:*)
      wanted=$(spelled "${e#line:}")
      if grep -qxF -- "$wanted" "$log.txt"; then found=1; else found=0; fi
      [ "$found" != "$negate" ] ||
        say "$([ $negate = 1 ] && echo unwanted || echo missing) line '$wanted' (report: $(report_value "${wanted%%=*}"))"
      ;;
    differs:* | same:*)
      # differs:KEY1,KEY2: at least one of the keys differs (two random
      # draws may agree by chance in one of them).
      differing=0
      seen=""
      keys=${e#*:}
      for key in ${keys//,/ }; do
        first=$(report_value "$key")
        second=$(grep -m1 "^$key=" "$log.second.txt" | cut -d= -f2- || true)
        [ -n "$first" ] && [ -n "$second" ] || { say "no $key in both reports"; continue 2; }
        [ "$first" = "$second" ] || differing=1
        seen="$seen $key=$first/$second"
      done
      if [ "${e%%:*}" = differs ]; then
        [ "$differing" = 1 ] || say "the same in both boots:$seen"
      else
        [ "$differing" = 0 ] || say "not the same in both boots:$seen"
      fi
      ;;
    order:*)
      # Each text must begin at or after the end of the one before it.
      from=0
      seen=""
      parts=${e#order:}
      IFS=/ read -r -a texts <<<"$parts"
      for t in "${texts[@]}"; do
        words=$(spelled "$t")
        at=""
        while IFS=: read -r offset _; do
          if ((offset >= from)); then at=$offset; break; fi
        done < <(grep -boF -- "$words" "$log.txt" || true)
        if [ -z "$at" ]; then
          say "text '$words' missing$([ -n "$seen" ] && echo " after$seen")"
          break
        fi
        from=$((at + ${#words}))
        seen="$seen '$words'"
      done
      ;;
    *'>='*)
      key=${e%%>=*}
      least=${e#*>=}
      got=$(report_value "$key")
      [ -n "$got" ] || { say "no $key in the report"; continue; }
      (( got >= least )) || say "$key=$got below $least"
      ;;
    text:*)
      words=$(spelled "${e#text:}")
      if grep -qF -- "$words" "$log.txt"; then found=1; else found=0; fi
      [ "$found" != "$negate" ] || say "text '$words' $([ $negate = 1 ] && echo present || echo missing)"
      ;;
    *'&'*)
      key=${e%%&*}
      mask=${e#*&}
      got=$(report_value "$key")
      [ -n "$got" ] || { say "no $key in the report"; continue; }
      if (( (got & mask) != 0 )); then found=1; else found=0; fi
      [ "$found" != "$negate" ] || say "$key=$got against mask $mask"
      ;;
    *=*)
      if grep -qx -- "$e" "$log.txt"; then found=1; else found=0; fi
      [ "$found" != "$negate" ] ||
        say "$([ $negate = 1 ] && echo unwanted || echo missing) $e (report: $(report_value "${e%%=*}"))"
      ;;
  esac
done

if [ "$fail" != 0 ]; then
  echo "---- serial log ($log) ----" >&2
  cat "$log.txt" >&2
  exit 1
fi
echo "boot_test $name: ok"
