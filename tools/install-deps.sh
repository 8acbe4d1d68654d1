#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that
# are missing, so it is cheap to run before every build.
set -euo pipefail
packages=(
  # configure and build: cmake and ninja drive clang (every role) and lld
  # (every freestanding link); binutils' ld merges modules, its objdump,
  # readelf and nm check freestanding links; llvm gives llvm-objcopy
  cmake ninja-build clang lld llvm binutils
  # the format check of every C++ source (.clang-format)
  clang-format
  # host code: the C and C++ libraries' headers, and clang's AddressSanitizer,
  # UBSan and libFuzzer runtimes
  libc6-dev libstdc++-12-dev libclang-rt-14-dev
  # unit tests
  libgtest-dev libgmock-dev
  # the payload packer and the reference decoder; the zstd tool in boot tests
  libzstd-dev zstd
  # module signing (the key, the certificate and the host kernel core's check)
  libssl-dev openssl
  # ./run and the boot tests: QEMU, OVMF and SeaBIOS (drives are QEMU's
  # own FAT folders); iPXE's ROM files give the NIC of the option-ROM cases
  qemu-system-x86 ovmf seabios ipxe-qemu
  # the measurement and Secure Boot boot cases: a software TPM 2.0, and
  # sbsign for the image signed with OVMF's snakeoil key
  swtpm swtpm-tools sbsigntool
  # 32-bit UEFI firmware for the IA-32 boot cases
  ovmf-ia32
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
