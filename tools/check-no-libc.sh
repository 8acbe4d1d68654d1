#!/usr/bin/env bash
# Checks that one freestanding role's compile flags see no C library: the
# compiler's own freestanding headers compile, and each C library header
# fails as not found.
#
#   check-no-libc.sh ROLE COMPILER FLAGS...
set -euo pipefail
role=$1
compiler=$2
shift 2
fail=0

if ! out=$(printf '#include <stddef.h>\n#include <stdint.h>\n#include <stdarg.h>\n#include <limits.h>\n#include "boot/base/string_routines.h"\n' |
    "$compiler" "$@" -x c++ -fsyntax-only - 2>&1); then
  echo "check-no-libc: $role: the compiler's freestanding headers do not compile:" >&2
  echo "$out" >&2
  fail=1
fi
for header in string.h stdlib.h stdio.h cstring; do
  if out=$(printf '#include <%s>\n' "$header" | "$compiler" "$@" -x c++ -fsyntax-only - 2>&1); then
    echo "check-no-libc: $role: <$header> compiles: the role sees a C library" >&2
    fail=1
  elif ! grep -q "'$header' file not found" <<<"$out"; then
    echo "check-no-libc: $role: <$header> failed for another reason:" >&2
    echo "$out" >&2
    fail=1
  fi
done
exit $fail
