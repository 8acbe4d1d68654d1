#!/usr/bin/env bash
# Checks one freestanding link (an executable or relocatable object):
#  - no SSE/AVX/MMX instruction and no x87 instruction except those named in
#    the comma-separated allow list (for example "fninit,fnstsw,fnstcw");
#  - no dynamic or data relocations (the image is position independent);
#  - no .init_array/.ctors/.fini_array/.dtors sections;
#  - no weak symbols;
#  - no undefined symbol.
set -euo pipefail
file=$1
allow=${2:-}
fail=0
say() { echo "check-freestanding: $file: $*" >&2; fail=1; }

dis=$(objdump -d --no-show-raw-insn -M att "$file" | awk -F'\t' 'NF >= 2 && $1 ~ /^ *[0-9a-f]+:$/ { print $2 }')

simd=$(printf '%s\n' "$dis" | grep -E '%(x|y|z)mm[0-9]|%mm[0-7]|\b(ldmxcsr|stmxcsr|emms|fxsave|fxrstor|xsave|xrstor)' | head -n 5 || true)
[ -z "$simd" ] || say "SIMD instructions emitted: $simd"

x87=$(printf '%s\n' "$dis" | awk '{ print $1 }' | grep -E '^f' | sort -u || true)
for insn in $x87; do
  case ",$allow," in
    *",$insn,"*) ;;
    *) say "x87 instruction emitted: $insn" ;;
  esac
done

# One definition per routine: a weak symbol would let link order choose.
weak=$(nm "$file" | awk '$(NF-1) ~ /^[wWvV]$/ { print $NF }' | head -n 5 || true)
[ -z "$weak" ] || say "weak symbols: $weak"

relocs=$(readelf -W -r "$file" | grep -E '^[0-9a-f]{8,}' | head -n 5 || true)
if readelf -h "$file" | grep -q 'REL (Relocatable'; then
  # Relocatable objects carry relocations by nature; only look for ctors.
  relocs=""
fi
[ -z "$relocs" ] || say "dynamic or data relocations present: $relocs"

ctors=$(readelf -W -S "$file" | grep -E '\.(init_array|fini_array|ctors|dtors)' || true)
[ -z "$ctors" ] || say "constructor sections present: $ctors"

if ! readelf -h "$file" | grep -q 'REL (Relocatable'; then
  undef=$(nm -u "$file" | grep -v ' w ' || true)
  [ -z "$undef" ] || say "undefined symbols: $undef"
fi

exit $fail
