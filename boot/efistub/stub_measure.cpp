/*
 * Measures a buffer through the firmware's measurement protocol, and hands the firmware's event
 * log on to the kernel core. Both entry points look for TCG2 first and turn to the
 * confidential-computing (CC) protocol when it is missing. Measuring builds a tagged event in pool
 * memory, has the firmware hash the data and log the event, then frees the record. Preserving gets
 * the addresses of the log's first and last events, derives its length from them and publishes a
 * pool copy as a configuration table.
 */
#include "boot/efistub/stub_measure.h"

#include "boot/base/phys.h"
#include "boot/common/memory.h"
#include "boot/common/setup_data.h"
#include "boot/common/tcg_event_log.h"
#include "boot/efistub/efi_tcg_types.h"
#include "boot/efistub/exit_boot.h"
#include "boot/efistub/fw_call.h"
#include "boot/efistub/stub_console.h"

// Indexed by event number, so the rows must follow the order of the measured_event_* constants.
// text_length is written by hand and must track the text: "Velto initrd" is 12 characters plus the
// NUL, hence 13.
const measured_event_descr_entry measured_event_descr[measured_event_count] = {
    {9, 0x8F3B22EC, 13, "Velto initrd"},
    {9, 0x8F3B22ED, 26, "LOADED_IMAGE::LoadOptions"},
};

namespace {

// Input to the CC register mapping. The TCG2 path takes the PCR from the event's row instead, so
// the two have to agree.
constexpr uint32_t measured_pcr = 9;

[[nodiscard]] efi_status hash_log_extend_event(uint64_t protocol, efi_field member, uint64_t data,
                                               uint64_t size, uint64_t record) {
    // Flags (0), address and size are 64-bit even on 32-bit firmware, so they go as wide
    // arguments; the two pointers have the firmware's own word size.
    const fw_arg args[] = {fw_word(protocol), fw_wide(0), fw_wide(data), fw_wide(size),
                           fw_word(record)};
    return fw_invoke(fw_read_field(protocol, member), args, 5);
}

[[nodiscard]] efi_status map_pcr_to_mr_index(uint64_t protocol, uint32_t pcr, uint32_t *index) {
    const fw_arg args[] = {fw_word(protocol), fw_word(pcr), fw_ptr(index)};
    return fw_invoke(fw_read_field(protocol, efi_cc_map_pcr_to_mr_index), args, 3);
}

// GetEventLog: both addresses are EFI_PHYSICAL_ADDRESS, 8 bytes on either
// width.
[[nodiscard]] efi_status get_event_log(uint64_t protocol, efi_field member, uint32_t format,
                                       uint64_t *first, uint64_t *last) {
    uint8_t truncated = 0;
    *first = 0;
    *last = 0;
    const fw_arg args[] = {fw_word(protocol), fw_word(format), fw_ptr(first), fw_ptr(last),
                           fw_ptr(&truncated)};
    return fw_invoke(fw_read_field(protocol, member), args, 5);
}

void clear_bytes(uint8_t *bytes, uint64_t count) {
    for (uint64_t i = 0; i < count; i++) {
        bytes[i] = 0;
    }
}

}  // namespace

efi_status pcr_extend_tagged(uint64_t data, uint64_t size, uint32_t event) {
    if (event >= measured_event_count) {
        return EFI_INVALID_PARAMETER;
    }
    const measured_event_descr_entry &descr = measured_event_descr[event];
    uint64_t protocol = 0;
    bool cc = false;
    // Final for TCG2. On the CC path the mapping below overwrites it, because there the record
    // names a measurement register rather than a PCR.
    uint32_t register_index = descr.pcr;
    if (fw_locate_protocol(&tcg2_protocol_guid, 0, &protocol) != EFI_SUCCESS || protocol == 0) {
        protocol = 0;
        if (fw_locate_protocol(&cc_measurement_protocol_guid, 0, &protocol) != EFI_SUCCESS ||
            protocol == 0) {
            return EFI_UNSUPPORTED;
        }
        cc = true;
    }

    efi_status status = EFI_SUCCESS;
    if (cc) {
        status = map_pcr_to_mr_index(protocol, measured_pcr, &register_index);
    }
    uint64_t record = 0;
    if (status == EFI_SUCCESS) {
        // From here on a step runs only while status is still EFI_SUCCESS, so a failure falls
        // through to the shared warning and free.
        status = fw_allocate_pool(EFI_LOADER_DATA, sizeof(tagged_measure_event) + descr.text_length,
                                  &record);
        if (status != EFI_SUCCESS) {
            record = 0;
        }
    }
    if (status == EFI_SUCCESS) {
        tagged_measure_event *e = phys_as<tagged_measure_event>(record);
        // For the initrd event this is 26 + 13 = 39 bytes: the fixed part, then the text with its
        // NUL.
        e->size = static_cast<uint32_t>(sizeof(tagged_measure_event)) + descr.text_length;
        e->header_size = tagged_event_header_size;
        e->header_version = tagged_event_header_version;
        e->register_index = register_index;
        e->event_type = ev_event_tag;
        e->tagged_event_id = descr.event_id;
        e->tagged_data_size = descr.text_length;
        loader_memcpy(phys_as<uint8_t>(record + sizeof(tagged_measure_event)), descr.text,
                      descr.text_length);
        status = hash_log_extend_event(
            protocol, cc ? efi_cc_hash_log_extend_event : efi_tcg2_hash_log_extend_event, data,
            size, record);
    }
    if (status != EFI_SUCCESS) {
        stub_log_message(STUB_WARNING "Failed to measure data for event %d: 0x%lx\n", event,
                         status);
    }
    if (record != 0) {
        (void)fw_free_pool(record);
    }
    return status;
}

void event_log_preserve() {
    uint64_t protocol = 0;
    uint64_t first = 0;
    uint64_t last = 0;
    uint8_t version = tpm_eventlog_tcg_2;
    const efi_guid *final_guid = nullptr;
    efi_status status;
    if (fw_locate_protocol(&tcg2_protocol_guid, 0, &protocol) == EFI_SUCCESS && protocol != 0) {
        status =
            get_event_log(protocol, efi_tcg2_get_event_log, tcg2_log_format_tcg_2, &first, &last);
        if (status == EFI_SUCCESS && first != 0) {
            final_guid = &tcg2_final_events_table_guid;
        } else {
            // final_guid stays null on this path, so a TCG 1.2 log is published with a preboot
            // size of 0.
            version = tpm_eventlog_tcg_1_2;
            status = get_event_log(protocol, efi_tcg2_get_event_log, tcg2_log_format_tcg_1_2,
                                   &first, &last);
        }
    } else {
        protocol = 0;
        if (fw_locate_protocol(&cc_measurement_protocol_guid, 0, &protocol) != EFI_SUCCESS ||
            protocol == 0) {
            return;
        }
        status =
            get_event_log(protocol, efi_cc_get_event_log, tcg2_log_format_tcg_2, &first, &last);
        final_guid = &cc_final_events_table_guid;
    }
    if (status != EFI_SUCCESS || first == 0) {
        return;
    }

    const uint8_t *header = phys_as<const uint8_t>(first);
    uint64_t log_size = 0;
    // Without a usable last address the size stays 0, and a table with an empty log is still
    // published.
    if (last != 0 && last >= first) {
        uint64_t last_size;
        if (version == tpm_eventlog_tcg_1_2) {
            last_size =
                sizeof(tcg_pcr_event) + uint64_t{phys_as<const tcg_pcr_event>(last)->event_size};
        } else {
            // The log's first event lists the digest algorithms needed to size this one. A last
            // event that does not parse adds 0, so the copy ends just before it.
            last_size = tcg2_event_size(phys_as<const uint8_t>(last), tcg_event_room_limit, header,
                                        tcg_event_room_limit);
        }
        // `last` is where the last event starts, so that event's own size is added. A last event
        // 44 bytes in that takes 42 bytes gives 86.
        log_size = last - first + last_size;
    }
    // The record counts the log in 32 bits; a log that claims more is not
    // copied at all rather than copied cut.
    if (log_size > 0xffffffffull - tpm_eventlog_allocation_extra) {
        log_size = 0;
    }

    uint64_t copy = 0;
    if (fw_allocate_pool(EFI_ACPI_RECLAIM_MEMORY, log_size + tpm_eventlog_allocation_extra,
                         &copy) != EFI_SUCCESS) {
        stub_log_message(STUB_ERROR "Unable to allocate memory for event log\n");
        return;
    }

    uint32_t preboot = 0;
    const uint64_t final_table = final_guid != nullptr ? systab_table_by_guid(*final_guid) : 0;
    if (final_table != 0) {
        const tcg_final_events_head *head = phys_as<const tcg_final_events_head>(final_table);
        // Only the low 32 bits count, read as signed: 0x100000002 becomes 2, while 0xfffffffe
        // becomes -2 and is skipped below.
        const int32_t count = static_cast<int32_t>(static_cast<uint32_t>(head->nr_events));
        if (head->nr_events != 0 && count > 0) {
            preboot = tcg2_events_bytes(
                phys_as<const uint8_t>(final_table + sizeof(tcg_final_events_head)),
                tcg_event_room_limit, static_cast<uint32_t>(count), header, tcg_event_room_limit);
        }
    }

    // Also zeroes the bytes past the copied log, which nothing below writes.
    clear_bytes(phys_as<uint8_t>(copy), log_size + tpm_eventlog_allocation_extra);
    velto_efi_tpm_eventlog *table = phys_as<velto_efi_tpm_eventlog>(copy);
    table->size = static_cast<uint32_t>(log_size);
    table->final_events_preboot_size = preboot;
    table->version = version;
    loader_memcpy(phys_as<uint8_t>(copy + sizeof(velto_efi_tpm_eventlog)), header, log_size);
    // Once installed, the block belongs to the configuration table and must stay allocated.
    if (fw_install_configuration_table(&tpm_eventlog_table_guid, copy) != EFI_SUCCESS) {
        (void)fw_free_pool(copy);
    }
}
