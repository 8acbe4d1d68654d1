// The SEV state. Everything here but snp_seen is written before the image's
// self-copy (by the 32-bit entry or sev_bringup on the 64-bit entry), so it
// lies in the initialised data; the image's link checks each symbol.
#include "boot/machine/loader_data.h"
#include "boot/machine/sev.h"
#include "boot/machine/sev_guest.h"

uint64_t guest_encryption_status LOADER_INIT_DATA = 0;
uint64_t encryption_bit_mask LOADER_INIT_DATA = 0;
uint16_t ghcb_protocol_level LOADER_INIT_DATA = 0;
uint64_t encryption_check_scratch LOADER_INIT_DATA = 0;
uint8_t touch_after_validate LOADER_INIT_DATA = 0;
uint8_t guest_privilege_level LOADER_INIT_DATA = 0;
uint64_t svsm_area_address LOADER_INIT_DATA = 0;
snp_cpuid_table snp_cpuid_mirror LOADER_INIT_DATA = {};
uint32_t cpuid_limit_std LOADER_INIT_DATA = 0;
uint32_t cpuid_limit_hv LOADER_INIT_DATA = 0;
uint32_t cpuid_limit_ext LOADER_INIT_DATA = 0;

// Set only after the copy, when memory is accepted.
uint8_t snp_seen = 0;
