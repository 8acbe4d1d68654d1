#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that
# are missing, so it is cheap to run before every build.
set -euo pipefail
packages=(
  cmake ninja-build clang lld llvm binutils
  libgtest-dev libgmock-dev
  libzstd-dev zstd
  libssl-dev openssl
  qemu-system-x86 ovmf ovmf-ia32 seabios
  # the measurement and Secure Boot boot cases: a software TPM 2.0, and
  # sbsign for the image signed with OVMF's snakeoil key
  swtpm swtpm-tools sbsigntool
)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
