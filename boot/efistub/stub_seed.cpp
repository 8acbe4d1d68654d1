/*
 * Gathers random bytes into a single configuration table in two passes: the sources are first
 * sized so that one pool block can hold them all, then read into it back to back. A source that
 * fails adds nothing to the running count, and the next one is written over its place. An earlier
 * table is given up only after its replacement is installed; on failure the new block is wiped and
 * freed, and the earlier one stays.
 */
#include "boot/efistub/stub_seed.h"

#include "boot/base/phys.h"
#include "boot/common/memory.h"
#include "boot/common/setup_data.h"
#include "boot/efistub/exit_boot.h"
#include "boot/efistub/fw_call.h"
#include "boot/efistub/stub_console.h"

namespace {

constexpr char16_t random_seed_variable[] = u"RandomSeed";

void wipe(uint8_t *bytes, uint64_t count) {
    // Volatile stores: the clearing must happen even though the memory is
    // handed back right after.
    volatile uint8_t *v = bytes;
    for (uint64_t i = 0; i < count; i++) {
        v[i] = 0;
    }
}

}  // namespace

efi_status rng_protocol_read(uint64_t count, void *buffer) {
    uint64_t rng = 0;
    const efi_status status = fw_locate_protocol(&rng_protocol_guid, 0, &rng);
    if (status != EFI_SUCCESS) {
        return status;
    }
    return fw_rng_get_rng(rng, nullptr, count, buffer);
}

efi_status seed_table_publish() {
    uint64_t rng = 0;
    // From here on, 0 stands for no RNG protocol, and both the sizing and the filling test for it.
    if (fw_locate_protocol(&rng_protocol_guid, 0, &rng) != EFI_SUCCESS) {
        rng = 0;
    }
    const uint32_t rng_bytes = rng != 0 ? seed_rng_bytes : 0;

    // A probe with size 0 and no buffer: EFI_BUFFER_TOO_SMALL is the answer that brings back the
    // real size, and any other is taken as no variable.
    uint64_t variable_size = 0;
    if (fw_get_variable(random_seed_variable, &random_seed_table_guid, nullptr, &variable_size,
                        nullptr) != EFI_BUFFER_TOO_SMALL) {
        variable_size = 0;
    }
    // An earlier table alone is no reason to build a new one; it stays installed as it is.
    if (variable_size == 0 && rng == 0) {
        return EFI_SUCCESS;
    }

    const uint64_t earlier = systab_table_by_guid(random_seed_table_guid);
    const bool merged =
        earlier != 0 && phys_as<velto_efi_random_seed>(earlier)->size <= seed_earlier_limit;
    const uint32_t earlier_size = merged ? phys_as<velto_efi_random_seed>(earlier)->size : 0;

    // A 32-bit sum; one that the header's 4 bytes would overflow asks for
    // the largest size, which the firmware refuses.
    const uint32_t content = static_cast<uint32_t>(rng_bytes + variable_size + earlier_size);
    // With 32 RNG bytes, a 64-byte variable and a 16-byte earlier seed, content is 112 and the
    // request 116.
    const uint32_t request = content > 0xffffffffu - sizeof(velto_efi_random_seed)
                                 ? 0xffffffffu
                                 : content + static_cast<uint32_t>(sizeof(velto_efi_random_seed));
    uint64_t table = 0;
    efi_status status = fw_allocate_pool(EFI_ACPI_RECLAIM_MEMORY, request, &table);
    if (status != EFI_SUCCESS) {
        stub_log_message(STUB_WARNING "Failed to allocate memory for RNG seed.\n");
        if (earlier != 0) {
            stub_log_message(STUB_WARNING "Retaining bootloader-supplied seed only");
        }
        return status;
    }
    uint8_t *bits = phys_as<uint8_t>(table + sizeof(velto_efi_random_seed));

    // Counts the usable seed bytes at the start of bits, and so is also the offset where the next
    // source goes.
    uint64_t filled = 0;
    if (rng != 0) {
        status = fw_rng_get_rng(rng, &rng_algorithm_raw_guid, seed_rng_bytes, bits);
        if (status == EFI_UNSUPPORTED) {
            status = fw_rng_get_rng(rng, nullptr, seed_rng_bytes, bits);
        }
        if (status == EFI_SUCCESS) {
            filled = seed_rng_bytes;
        }
    }
    if (variable_size != 0) {
        // The firmware says how much it wrote; that, not the probed size,
        // is what counts (and never more than the room set aside).
        uint64_t read = variable_size;
        status = fw_get_variable(random_seed_variable, &random_seed_table_guid, nullptr, &read,
                                 bits + filled);
        if (status == EFI_SUCCESS) {
            // Setting size 0 deletes the variable, so that a later boot cannot use the same seed
            // again. The bytes count only if this succeeds too.
            status = fw_set_variable(random_seed_variable, &random_seed_table_guid, 0, 0, nullptr);
        }
        if (status == EFI_SUCCESS && read <= variable_size) {
            filled += read;
        } else {
            // Bytes of a seed that stays stored (or that came back oddly)
            // are not used.
            wipe(bits + filled, variable_size);
        }
    }

    // The earlier seed is appended only to fresh bytes, never installed again by itself.
    if (filled != 0) {
        if (merged) {
            loader_memcpy(bits + filled, phys_as<uint8_t>(earlier + sizeof(velto_efi_random_seed)),
                          earlier_size);
            filled += earlier_size;
        }
        // The size comes from what was gathered, not from the request: a variable probed at 64
        // bytes but read as 40 adds 40.
        phys_as<velto_efi_random_seed>(table)->size = static_cast<uint32_t>(filled);
        status = fw_install_configuration_table(&random_seed_table_guid, table);
        if (status == EFI_SUCCESS) {
            if (merged) {
                // Must wait for the install to succeed, since until then the earlier table is the
                // only seed the kernel core would get.
                wipe(phys_as<uint8_t>(earlier + sizeof(velto_efi_random_seed)), earlier_size);
                (void)fw_free_pool(earlier);
            }
            return EFI_SUCCESS;
        }
    }

    // Reached when no source gave bytes or the install failed. The whole block is cleared, header
    // included, because a failed install leaves gathered seed bytes in it.
    wipe(phys_as<uint8_t>(table), request);
    (void)fw_free_pool(table);
    stub_log_message(STUB_WARNING "Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
    if (earlier != 0) {
        stub_log_message(STUB_WARNING "Retaining bootloader-supplied seed only");
    }
    return status;
}
