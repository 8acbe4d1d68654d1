#!/usr/bin/env bash
# Runs the test kernel core under QEMU through the multiboot stub and checks
# its report: placed at PHYSICAL and relocated for VIRTUAL on the host, it
# must find every relocated field agreeing with the offset, report the page
# the placing tool wrote, and exit through isa-debug-exit with 0x10.
# Usage: run-under-qemu.sh PLACE_TOOL STUB PAYLOAD PHYSICAL VIRTUAL LEVELS WORK_DIR
set -euo pipefail
place=$1 stub=$2 payload=$3 physical=$4 virtual=$5 levels=$6 work=$7
rm -rf "$work"
mkdir -p "$work"
"$place" "$payload" "$physical" "$virtual" "$levels" "$work"
cpu=qemu64
if [ "$levels" -eq 5 ]; then
  cpu=qemu64,+la57
fi

set +e
timeout 60 qemu-system-x86_64 -nodefaults -display none -no-reboot -m 512 -cpu "$cpu" \
  -kernel "$stub" \
  -device loader,file="$work/placed.bin",addr="$physical",force-raw=on \
  -device loader,file="$work/page.bin",addr=0x90000,force-raw=on \
  -device loader,file="$work/initrd.bin",addr=0x3000000,force-raw=on \
  -device loader,file="$work/jump.bin",addr=0x93000,force-raw=on \
  -serial file:"$work/serial.log" \
  -device isa-debug-exit,iobase=0xf4,iosize=0x04
status=$?
set -e
cat "$work/serial.log"

failed=0
expect() {
  if ! grep -qxF -- "$1" "$work/serial.log"; then
    echo "missing report line: $1"
    failed=1
  fi
}
expect "kernel_core=begin"
expect "long_mode=1"
expect "interrupts=0"
expect "paging_levels=$levels"
expect "page_tables=own"
expect "phys_load=$(printf '0x%x' "$physical")"
expect "virt_offset=$(printf '0x%x' $((virtual - 0x1000000)))"
expect "relocs_checked=20"
expect "relocs_ok=1"
expect "hdr_magic=HdrS"
expect "hdr_version=0x020f"
expect "loadflags=0x81"
expect "xloadflags=0x7f"
expect "cmdline=console=ttyS0 kernel_core_test=1"
expect "e820_entries=2"
expect "e820_1=0x100000,0x1ff00000,1"
expect "efi_signature=EL64"
expect "efi_systab=0x7fe00000"
expect "acpi_rsdp_addr=0xf5a00"
expect "initrd_addr=0x3000000"
expect "initrd_size=0x1a"
expect "initrd_crc32=0xe44f6160"
expect "screen_cols=80"
expect "screen_lines=25"
expect "setup_data=0x1,0x80000000"
expect "exit_code=0x10"
expect "kernel_core=end"
# isa-debug-exit: QEMU exits with (0x10 << 1) | 1.
if [ "$status" -ne 33 ]; then
  echo "QEMU exit status $status, expected 33"
  failed=1
fi
exit $failed
