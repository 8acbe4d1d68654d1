/*
 * Finds the initial RAM disk, loads it below an address limit and publishes its base and size to
 * the kernel in a configuration table. ramdisk_fetch first asks for a LoadFile2 provider on a
 * fixed media device path and, where that route is missing, falls back to the files named by
 * "initrd=" in the load options. load_option_files joins such files into one allocation, and its
 * file_set records what has to be released if a later step fails. The located text-to-path
 * protocol is kept in a global between calls.
 */
#include "boot/efistub/stub_initrd.h"

#include "boot/base/phys.h"
#include "boot/common/memory.h"
#include "boot/common/setup_data.h"
#include "boot/efistub/fw_call.h"
#include "boot/efistub/stub_console.h"
#include "boot/efistub/stub_measure.h"
#include "boot/efistub/stub_memory.h"
#include "boot/efistub/stub_options.h"

// Node lengths count the 4-byte header: 4 + 16 bytes of GUID make 20, and the end node is a bare
// header. The same GUID later keys the configuration table.
const initrd_media_device_path initrd_media_path = {
    {efi_dp_type_media, efi_dp_media_vendor, 20},
    initrd_table_guid,
    {efi_dp_type_end, efi_dp_end_entire, 4},
};

// Zero means not located yet. A failed lookup puts the zero back, so the next file name tries
// again.
uint64_t dp_from_text_protocol;

namespace {

constexpr uint64_t page_bytes = 0x1000;

// Rounds up without adding to `bytes` first, which could wrap near the top of the range: 0 gives
// 0, 0x1000 gives 1 and 0x1001 gives 2.
[[nodiscard]] uint64_t pages_of(uint64_t bytes) {
    return bytes / page_bytes + ((bytes % page_bytes) != 0 ? 1 : 0);
}

// ---------------------------------------------------------------------------
// The firmware calls of this file, each after the call rule of fw_call.h.

[[nodiscard]] efi_status locate_device_path(const efi_guid *protocol, uint64_t *path,
                                            uint64_t *handle) {
    // The path is both input and output: the firmware moves it past the nodes that matched the
    // handle. The callers depend on this, since the remainder is what LoadFile2 receives and where
    // the file-path node is found.
    const fw_arg args[] = {fw_ptr(protocol), fw_out_word(path), fw_out_word(handle)};
    return fw_invoke(fw_boot_service(efi_bs_locate_device_path), args, 3);
}

// The third argument is the boot policy, which LoadFile2 requires to be false. With a zero buffer
// the call reports the needed size through `size` and answers EFI_BUFFER_TOO_SMALL.
[[nodiscard]] efi_status load_file(uint64_t protocol, uint64_t path, uint64_t *size,
                                   uint64_t buffer) {
    const fw_arg args[] = {fw_word(protocol), fw_word(path), fw_word(0), fw_out_word(size),
                           fw_word(buffer)};
    return fw_invoke(fw_read_field(protocol, efi_load_file2_load_file), args, 5);
}

[[nodiscard]] efi_status open_volume(uint64_t fs, uint64_t *root) {
    const fw_arg args[] = {fw_word(fs), fw_out_word(root)};
    return fw_invoke(fw_read_field(fs, efi_sfs_open_volume), args, 2);
}

[[nodiscard]] efi_status file_open(uint64_t dir, uint64_t *file, const char16_t *name) {
    // Open mode and attributes are 64-bit arguments even on 32-bit firmware, hence fw_wide instead
    // of fw_word.
    const fw_arg args[] = {fw_word(dir), fw_out_word(file), fw_ptr(name),
                           fw_wide(EFI_FILE_MODE_READ), fw_wide(0)};
    return fw_invoke(fw_read_field(dir, efi_file_open), args, 5);
}

// Also closes volumes, because the root that open_volume returns is itself a file handle.
void file_close(uint64_t file) {
    const fw_arg args[] = {fw_word(file)};
    (void)fw_invoke(fw_read_field(file, efi_file_close), args, 1);
}

// `size` carries the wanted byte count in and the count actually read out, so the caller must set
// it again before each read.
[[nodiscard]] efi_status file_read(uint64_t file, uint64_t *size, uint64_t buffer) {
    const fw_arg args[] = {fw_word(file), fw_out_word(size), fw_word(buffer)};
    return fw_invoke(fw_read_field(file, efi_file_read), args, 3);
}

[[nodiscard]] efi_status file_get_info(uint64_t file, uint64_t *size, void *buffer) {
    const fw_arg args[] = {fw_word(file), fw_ptr(&file_info_guid), fw_out_word(size),
                           fw_ptr(buffer)};
    return fw_invoke(fw_read_field(file, efi_file_get_info), args, 4);
}

// ConvertTextToDevicePath answers a pointer, not a status: on 32-bit
// firmware the widening of the call path is undone.
[[nodiscard]] uint64_t text_to_device_path(uint64_t protocol, const char16_t *text) {
    const fw_arg args[] = {fw_ptr(text)};
    const uint64_t path =
        fw_invoke(fw_read_field(protocol, efi_dp_from_text_convert_path), args, 1);
    return fw_wordsize_64 != 0 ? path : fw_status_narrow(path);
}

// ---------------------------------------------------------------------------
// The RAM disk of a boot loader's media path.

struct media_result {
    // The status alone cannot steer the fallback: EFI_NOT_FOUND from the lookup or the page
    // allocation sets route_missing, but the same status from the final LoadFile call is a real
    // failure and does not.
    efi_status status;
    uint64_t base;
    uint64_t size;
    bool route_missing;  // EFI_NOT_FOUND where the route may fall back
};

media_result load_from_media_path(uint64_t hard_limit) {
    uint64_t path = reinterpret_cast<uintptr_t>(&initrd_media_path);
    uint64_t handle = 0;
    uint64_t protocol = 0;
    efi_status status = locate_device_path(&load_file2_protocol_guid, &path, &handle);
    if (status == EFI_SUCCESS) {
        status = fw_handle_protocol(handle, &load_file2_protocol_guid, &protocol);
    }
    if (status != EFI_SUCCESS) {
        return {status, 0, 0, status == EFI_NOT_FOUND};
    }
    uint64_t size = 0;
    // The first call only asks for the size. Any answer but EFI_BUFFER_TOO_SMALL, success
    // included, means there is no usable size to allocate for.
    if (load_file(protocol, path, &size, 0) != EFI_BUFFER_TOO_SMALL) {
        return {EFI_LOAD_ERROR, 0, 0, false};
    }
    uint64_t base = 0;
    status = pages_below_limit(size, &base, hard_limit);
    if (status != EFI_SUCCESS) {
        return {status, 0, 0, status == EFI_NOT_FOUND};
    }
    // The second call may rewrite `size`, so the byte count of the allocation is kept apart for
    // the release on failure.
    const uint64_t allocated = size;
    status = load_file(protocol, path, &size, base);
    if (status != EFI_SUCCESS) {
        free_pages_range(allocated, base);
        return {status, 0, 0, false};
    }
    return {EFI_SUCCESS, base, size, false};
}

// ---------------------------------------------------------------------------
// Files named by an option.

// Where the files of one call stand: what must be given back on failure.
struct file_set {
    // Zero in a field means that nothing is held there, so whoever releases or fails to obtain a
    // resource must set its field to zero, or give_back releases it again.
    uint64_t volume;
    uint64_t file;
    uint64_t base;
    uint64_t allocated;  // bytes the allocation at `base` was made for
};

// Passes the status through, so that an error path can release everything and return in one
// statement.
efi_status give_back(file_set &set, efi_status status) {
    if (set.file != 0) {
        file_close(set.file);
    }
    if (set.volume != 0) {
        file_close(set.volume);
    }
    if (set.base != 0) {
        free_pages_range(set.allocated, set.base);
    }
    return status;
}

// Index of the first unit after a match of `name` in text[from, units), the
// match being followed by at least one unit; 0 when none.
uint64_t find_option(const uint16_t *text, uint64_t from, uint64_t units, const char16_t *name,
                     uint32_t name_units) {
    // Units are 16 bits wide, so the 7 units of "initrd=" compare as 14 bytes. Zero can stand for
    // "none" because a real match ends at least name_units into the text.
    for (uint64_t i = from; i + name_units < units; i++) {
        if (bytes_differ(text + i, name, uint64_t{name_units} * 2) == 0) {
            return i + name_units;
        }
    }
    return 0;
}

// The volume a name's text device path names: its simple file system, and
// the file-path node left after it replaces the name. `found` is false when
// the route does not apply (no protocol, no such path).
efi_status volume_from_text_path(char16_t *name, file_set &set, bool &found) {
    // There are three outcomes: success with `found` set, success without it, which sends the
    // caller to the boot device, and an error, which ends the whole load.
    found = false;
    if (dp_from_text_protocol == 0 && fw_locate_protocol(&device_path_from_text_protocol_guid, 0,
                                                         &dp_from_text_protocol) != EFI_SUCCESS) {
        dp_from_text_protocol = 0;
        return EFI_SUCCESS;
    }
    uint64_t path = text_to_device_path(dp_from_text_protocol, name);
    if (path == 0) {
        return EFI_SUCCESS;
    }
    uint64_t handle = 0;
    uint64_t fs = 0;
    if (locate_device_path(&simple_file_system_protocol_guid, &path, &handle) != EFI_SUCCESS ||
        fw_handle_protocol(handle, &simple_file_system_protocol_guid, &fs) != EFI_SUCCESS) {
        return EFI_SUCCESS;
    }
    // locate_device_path has moved `path` past the volume's own nodes, so what is left should be
    // the file. A name that stops at the volume leaves the end node here and fails the check.
    const efi_device_path_node *node = phys_as<const efi_device_path_node>(path);
    if (node->type != efi_dp_type_media || node->subtype != efi_dp_media_file_path) {
        stub_log_message(STUB_WARNING "Unexpected device path node type: (%x, %x)\n", node->type,
                         node->subtype);
        return EFI_LOAD_ERROR;
    }
    // The node's text replaces the name; it is cut so that the buffer keeps
    // its terminator.
    uint64_t text_bytes = node->length > sizeof(efi_device_path_node)
                              ? node->length - sizeof(efi_device_path_node)
                              : 0;
    if (text_bytes > (file_name_units - 1) * 2) {
        text_bytes = (file_name_units - 1) * 2;
    }
    const uint16_t *text = phys_as<const uint16_t>(path + sizeof(efi_device_path_node));
    uint32_t units = 0;
    for (; units < text_bytes / 2; units++) {
        name[units] = text[units];
    }
    name[units] = 0;

    const efi_status status = open_volume(fs, &set.volume);
    if (status != EFI_SUCCESS) {
        set.volume = 0;
        stub_log_message(STUB_ERROR "Failed to open volume\n");
        // These two answers fall back to the boot device instead of failing. By now `name` holds
        // the node's text, so the fallback opens that path and not the text from the options.
        if (status != EFI_NOT_FOUND && status != EFI_UNSUPPORTED) {
            return status;
        }
        return EFI_SUCCESS;
    }
    found = true;
    return EFI_SUCCESS;
}

// The caller guarantees room for file_size bytes at `at`. Progress follows the count the firmware
// reports, so a short read just leads to another round; an empty file needs no read at all.
efi_status read_whole_file(const file_set &set, uint64_t at, uint64_t file_size) {
    uint64_t done = 0;
    while (done < file_size) {
        const uint64_t rest = file_size - done;
        uint64_t count = nochunk_seen != 0 || rest < file_read_chunk ? rest : file_read_chunk;
        efi_status status = file_read(set.file, &count, at + done);
        // A read that brings nothing before the end would never finish.
        if (status == EFI_SUCCESS && count == 0) {
            status = EFI_LOAD_ERROR;
        }
        if (status != EFI_SUCCESS) {
            stub_log_message(STUB_ERROR "Failed to read file\n");
            return status;
        }
        done += count;
    }
    return EFI_SUCCESS;
}

}  // namespace

// name_bytes excludes the terminator. The outputs are written only after the last file has been
// read, so an error leaves them untouched. When no bytes were loaded, for want of a match or
// because the files are empty, the answer is EFI_NOT_READY with a base of 0.
efi_status load_option_files(uint64_t loaded_image, const char16_t *name, uint32_t name_bytes,
                             uint64_t preferred_limit, uint64_t hard_limit, uint64_t *base,
                             uint64_t *total) {
    if (base == nullptr || total == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    uint64_t options = fw_read_field(loaded_image, efi_loaded_image_load_options);
    uint32_t options_size =
        static_cast<uint32_t>(fw_read_field(loaded_image, efi_loaded_image_load_options_size));
    loadopts_descriptor_fixup(&options, &options_size);
    // Counted in 16-bit units; without options it is 0 and the loop below does not touch `text`.
    const uint64_t units = options != 0 ? options_size / 2 : 0;
    const uint16_t *text = phys_as<const uint16_t>(options);
    const uint32_t name_units = name_bytes / 2;

    file_set set = {0, 0, 0, 0};
    uint64_t sum = 0;
    uint64_t next = 0;
    while (next < units) {
        uint64_t at = find_option(text, next, units, name, name_units);
        if (at == 0) {
            break;
        }
        // Leading separators are dropped, so "initrd=\boot\rd" is looked up as "boot\rd".
        while (at < units && (text[at] == u'\\' || text[at] == u'/')) {
            at++;
        }
        char16_t file_name[file_name_units];
        uint32_t length = 0;
        // The unit that ends the name is consumed too, so the next search starts behind it. A name
        // that fills the buffer is cut there to leave room for the terminator.
        while (at < units && length < file_name_units - 1) {
            const uint16_t unit = text[at++];
            if (unit == 0 || unit == u'\n' || unit == u' ') {
                break;
            }
            file_name[length++] = unit;
        }
        file_name[length] = 0;
        next = at;

        bool found = false;
        efi_status status = volume_from_text_path(file_name, set, found);
        if (status != EFI_SUCCESS) {
            return give_back(set, status);
        }
        if (!found) {
            // Without a volume of its own, the name is taken relative to the device this image was
            // loaded from.
            const uint64_t device = fw_read_field(loaded_image, efi_loaded_image_device_handle);
            uint64_t fs = 0;
            status = fw_handle_protocol(device, &simple_file_system_protocol_guid, &fs);
            if (status != EFI_SUCCESS) {
                stub_log_message(STUB_ERROR "Failed to handle fs_proto\n");
                return give_back(set, status);
            }
            status = open_volume(fs, &set.volume);
            if (status != EFI_SUCCESS) {
                set.volume = 0;
                stub_log_message(STUB_ERROR "Failed to open volume\n");
                return give_back(set, status);
            }
        }

        // UEFI file paths separate with backslashes, so names written with slashes are converted
        // before the open.
        for (uint32_t i = 0; file_name[i] != 0; i++) {
            if (file_name[i] == u'/') {
                file_name[i] = u'\\';
            }
        }
        status = file_open(set.volume, &set.file, file_name);
        if (status != EFI_SUCCESS) {
            set.file = 0;
            stub_log_message(STUB_ERROR "Failed to open file: %ls\n", file_name);
            return give_back(set, status);
        }

        alignas(8) uint8_t info[file_info_bytes];
        uint64_t info_size = file_info_bytes;
        status = file_get_info(set.file, &info_size, info);
        if (status != EFI_SUCCESS) {
            stub_log_message(STUB_ERROR "Failed to get file info\n");
            return give_back(set, status);
        }
        uint64_t file_size = 0;
        loader_memcpy(&file_size, info + efi_file_info_offset_file_size, sizeof file_size);
        const uint64_t new_sum = sum + file_size;

        if (new_sum < sum) {
            // Sizes that wrap around cannot be held by any allocation.
            stub_log_message(STUB_ERROR "Failed to allocate memory for files\n");
            return give_back(set, EFI_OUT_OF_RESOURCES);
        }
        // Memory grows only when the page count does. With 0x1800 bytes loaded, a file of 0x700
        // makes 0x1f00 and fits the slack of the second page, while one of 0x900 makes 0x2100 and
        // needs a new three-page block.
        if (pages_of(new_sum) > pages_of(sum)) {
            uint64_t grown = 0;
            if (preferred_limit < hard_limit) {
                status = pages_below_limit(new_sum, &grown, preferred_limit);
                // Only a lack of memory below the preferred limit earns a second try under the
                // hard limit; other errors end the load.
                if (status == EFI_OUT_OF_RESOURCES) {
                    status = pages_below_limit(new_sum, &grown, hard_limit);
                }
            } else {
                status = pages_below_limit(new_sum, &grown, hard_limit);
            }
            if (status != EFI_SUCCESS) {
                stub_log_message(STUB_ERROR "Failed to allocate memory for files\n");
                return give_back(set, status);
            }
            // The old block is released after its bytes are copied, so both blocks exist for a
            // moment and the peak demand is their sum.
            if (set.base != 0) {
                loader_memcpy(phys_to_ptr(grown), phys_to_ptr(set.base), sum);
                free_pages_range(set.allocated, set.base);
            }
            set.base = grown;
            set.allocated = new_sum;
        }

        // Each file starts right where the one before ended, without padding.
        status = read_whole_file(set, set.base + sum, file_size);
        if (status != EFI_SUCCESS) {
            return give_back(set, status);
        }
        file_close(set.file);
        file_close(set.volume);
        // A later failure goes through give_back, which would close these handles a second time if
        // they were not cleared.
        set.file = 0;
        set.volume = 0;
        sum = new_sum;
    }
    *base = set.base;
    *total = sum;
    return sum == 0 ? EFI_NOT_READY : EFI_SUCCESS;
}

// Success does not imply a RAM disk: with noinitrd, no loaded image or no usable option it returns
// EFI_SUCCESS and leaves *table as it was, so the caller must initialise it beforehand.
efi_status ramdisk_fetch(uint64_t loaded_image, uint64_t preferred_limit, uint64_t hard_limit,
                         uint64_t *table) {
    if (noinitrd_seen != 0) {
        return EFI_SUCCESS;
    }
    media_result media = load_from_media_path(hard_limit);
    efi_status status = media.status;
    uint64_t base = media.base;
    uint64_t size = media.size;
    if (status == EFI_SUCCESS) {
        stub_log_message(STUB_INFO "Loaded initrd from VELTO_EFI_INITRD_MEDIA_GUID device path\n");
    } else if (media.route_missing) {
        if (loaded_image == 0) {
            return EFI_SUCCESS;
        }
        static constexpr char16_t option[] = u"initrd=";
        // The array holds 8 units with the terminator, 16 bytes, so the name passed is 14 bytes or
        // 7 units long.
        status = load_option_files(loaded_image, option, sizeof option - 2, preferred_limit,
                                   hard_limit, &base, &size);
        // Either status is taken to mean that there is no RAM disk to load, and booting goes on
        // without one.
        if (status == EFI_UNSUPPORTED || status == EFI_NOT_READY) {
            return EFI_SUCCESS;
        }
        if (status == EFI_SUCCESS) {
            stub_log_message(STUB_INFO "Loaded initrd from command line option\n");
        }
    }
    if (status != EFI_SUCCESS) {
        stub_log_message(STUB_ERROR "Failed to load initrd: 0x%lx\n", status);
        return status;
    }

    // A failed measurement does not stop the load; it just leaves out the message. Empty data is
    // not measured.
    if (size != 0 && pcr_extend_tagged(base, size, measured_event_initrd) == EFI_SUCCESS) {
        stub_log_message(STUB_INFO "Measured initrd data into PCR 9\n");
    }

    uint64_t record = 0;
    status = fw_allocate_pool(EFI_LOADER_DATA, sizeof(velto_efi_initrd), &record);
    if (status == EFI_SUCCESS) {
        velto_efi_initrd *initrd = phys_as<velto_efi_initrd>(record);
        initrd->base = base;
        initrd->size = size;
        // The firmware keeps the address of the record and not a copy, so the record must stay
        // allocated after success and is freed only when the installation fails.
        status = fw_install_configuration_table(&initrd_table_guid, record);
        if (status != EFI_SUCCESS) {
            (void)fw_free_pool(record);
        }
    }
    if (status != EFI_SUCCESS) {
        free_pages_range(size, base);
        stub_log_message(STUB_ERROR "Failed to load initrd: 0x%lx\n", status);
        return status;
    }
    *table = record;
    return EFI_SUCCESS;
}
