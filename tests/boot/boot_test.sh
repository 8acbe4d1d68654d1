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
#     !KEY&MASK none, and text:WORDS (underscores for blanks) must appear.
# A case that expects the loader to halt ends as soon as the halt message is
# on the serial port; every other case must end through isa-debug-exit with
# the kernel core's success code.
set -euo pipefail

# name | -cpu | boot loader options | kernel command line | expectations
# ("halts" among the expectations: the loader must halt with its message;
# "stops": the processor check must stop the 32-bit entry silently, so QEMU
# is still running, without a word from the image, when the case ends).
serial='earlyprintk=serial,ttyS0,115200'
cases=(
  "entry32_unaligned|qemu64|entry=32 load=0x1100000|$serial|phys_load=0x1200000 virt_offset=0x0 relocs_ok=1 long_mode=1 paging_levels=4 hdr_magic=HdrS hdr_version=0x020f type_of_loader=0xff !loadflags&0x02"
  "entry32_low|qemu64|entry=32 load=0x100000|$serial|phys_load=0x1000000 relocs_ok=1 paging_levels=4"
  "entry64_aligned|qemu64|entry=64 load=0x2200000|$serial|phys_load=0x2200000 virt_offset=0x0 relocs_ok=1 long_mode=1 paging_levels=4"
  "entry64_unaligned|qemu64|entry=64 load=0x2300000|$serial|phys_load=0x2400000 relocs_ok=1 paging_levels=4"
  "five_level_from_entry32|max|entry=32 load=0x1100000|$serial|paging_levels=5 la57=1 relocs_ok=1"
  "five_level_kept_entry64|max|entry=64 load=0x2200000 paging=5|$serial|paging_levels=5 relocs_ok=1"
  "no5lvl_keeps_four|max|entry=32 load=0x1100000|no5lvl $serial|paging_levels=4 la57=0 relocs_ok=1"
  "no5lvl_restores_four|max|entry=64 load=0x2200000 paging=5|$serial no5lvl|paging_levels=4 la57=0 relocs_ok=1"
  "no_command_line_four|max|entry=64 load=0x2200000 paging=5 nocmdline||paging_levels=4 cmdline_ptr=0x0"
  "sanitised_page|qemu64|entry=32 load=0x1100000 junk sentinel setup_data|$serial|!acpi_rsdp_addr=0xdead0000 !acpi_rsdp_addr=0x0 relocs_ok=1"
  "sanitised_page_entry64|qemu64|entry=64 load=0x2200000 junk sentinel setup_data initrd|$serial|!acpi_rsdp_addr=0xdead0000 relocs_ok=1"
  "unsanitised_junk_stays|qemu64|entry=64 load=0x2200000 junk|$serial|acpi_rsdp_addr=0xdead0000 relocs_ok=1"
  "mem_encrypt_last_on|qemu64|entry=32 load=0x1100000|mem_encrypt=off $serial mem_encrypt=on|xloadflags&0x80"
  "mem_encrypt_first_on|qemu64|entry=32 load=0x1100000|mem_encrypt=on mem_encrypt=off mem_encrypt=on $serial|!xloadflags&0x80"
  "intel_family6_entry32|Skylake-Client|entry=32 load=0x1100000|$serial|relocs_ok=1 paging_levels=4"
  "cpu_without_sse2_stops|qemu64,-sse2|entry=32 load=0x1100000|$serial|stops !kernel_core=begin !text:System_halted"
  "cpu_without_long_mode_stops|qemu64,-lm|entry=32 load=0x1100000|$serial|stops !kernel_core=begin !text:System_halted"
  "corrupt_payload_halts|qemu64|entry=32 load=0x1100000 corrupt|$serial|halts text:ZSTD-compressed_data_is_corrupt text:_--_System_halted !kernel_core=begin"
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
rm -f "$log"
append=$loader_options
if [ -n "$command_line" ]; then append="$append -- $command_line"; fi
modules=$bootimage
case " $loader_options " in *" initrd "*) modules="$bootimage,$initrd" ;; esac

# The RAM disk's CRC-32, from the trailer gzip writes after the data.
case " $loader_options " in
  *" initrd "*)
    crc=$(gzip -c "$initrd" | tail -c8 | head -c4 | od -An -tx4 | tr -d ' \n')
    expectations="$expectations initrd_crc32=0x$crc"
    ;;
esac

halts=0
case " $expectations " in *" halts "*) halts=1 ;; esac
stops=0
case " $expectations " in *" stops "*) stops=1 ;; esac

timeout_seconds=30
# A boot that reaches the kernel core takes well under a second under TCG.
stop_seconds=3
set +e
qemu_pid=""
"$qemu" -machine q35,accel=tcg -cpu "$cpu" -m 512M -smp 1 \
  -nic none -display none -monitor none -no-reboot \
  -serial "file:$log" -device isa-debug-exit,iobase=0xf4,iosize=0x04 \
  -kernel "$bootloader" -append "$append" -initrd "$modules" &
qemu_pid=$!
status=""
for ((i = 0; i < timeout_seconds * 10; i++)); do
  if ! kill -0 "$qemu_pid" 2>/dev/null; then
    wait "$qemu_pid"
    status=$?
    break
  fi
  if [ "$stops" = 1 ] && ((i >= stop_seconds * 10)); then
    kill "$qemu_pid" 2>/dev/null
    wait "$qemu_pid" 2>/dev/null
    status=stopped
    break
  fi
  if [ "$halts" = 1 ] && grep -q -- ' -- System halted' "$log" 2>/dev/null; then
    sleep 0.2
    kill "$qemu_pid" 2>/dev/null
    wait "$qemu_pid" 2>/dev/null
    status=halted
    break
  fi
  sleep 0.1
done
if [ -z "$status" ]; then
  kill "$qemu_pid" 2>/dev/null
  wait "$qemu_pid" 2>/dev/null
  status=timeout
fi
set -e

tr -d '\r' <"$log" >"$log.txt"
fail=0
say() { echo "boot_test $name: $*" >&2; fail=1; }

# isa-debug-exit: QEMU exits with (code << 1) | 1; the kernel core's success
# code is 0x10.
if [ "$halts" = 1 ]; then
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

if [ "$halts" = 0 ] && [ "$stops" = 0 ]; then
  while IFS= read -r line; do
    key=${line#given_}
    key=${key%%=*}
    value=${line#*=}
    case "$named_keys" in *" $key "*) continue ;; esac
    got=$(report_value "$key")
    [ "$got" = "$value" ] || say "$key handed over as '$value', kernel core saw '$got'"
  done < <(grep '^given_' "$log.txt")
fi

for e in $expectations; do
  negate=0
  case "$e" in '!'*) negate=1; e=${e#!} ;; esac
  case "$e" in
    halts | stops) ;;
    text:*)
      words=${e#text:}
      words=${words//_/ }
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
