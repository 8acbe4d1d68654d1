/*
 * Plays the firmware's side of loading files: a RAM disk behind LoadFile, volumes whose files can
 * be opened and read, and a text to device path converter. Tests set contents and faults in one
 * shared state, and the handlers record in it what was asked. OpenVolume turns a volume into a
 * root interface, Open on that root makes a file interface, and Read, GetInfo and Close look the
 * interface up by address in a separate table. Member functions are registered once per firmware
 * through entry(), and each interface made later points at the same ones.
 */
#include <string.h>

#include <algorithm>

#include "boot/common/setup_data.h"
#include "boot/efistub/efi_file_types.h"
#include "tests/fakes/firmware/fake_firmware.h"
#include "tests/fakes/firmware/fake_fw_extra.h"
#include "tests/fakes/firmware/fake_fw_media.h"

namespace {

fake_media_state media;

// The members this file answers.
enum media_slot : uint32_t {
    slot_load_file = 0,
    slot_open_volume,
    slot_open,
    slot_close,
    slot_read,
    slot_get_info,
    slot_text_to_path,
};

// What one open interface stands for. A root has an empty name and can only open files, report
// info or be closed; reading needs a file.
struct open_file {
    int32_t volume;  // index into media.volumes
    bool root;
    std::u16string name;
    uint64_t position;
};
// Close erases the entry, so a second Close or a later Read with the same address finds nothing.
std::map<uint64_t, open_file> files;  // by interface address

// Declared early because new_file_interface needs it, while its body names handlers defined
// further down.
uint64_t entry(media_slot slot);

std::u16string ucs2_at(uint64_t address) {
    std::u16string s;
    for (const char16_t *p = reinterpret_cast<const char16_t *>(address); *p != 0; p++) {
        s.push_back(*p);
    }
    return s;
}

// An empty queue means carry on. A queued EFI_SUCCESS does too but uses up its place, so queueing
// EFI_SUCCESS and then an error lets one call through and fails the second.
efi_status take_fault(std::deque<efi_status> &faults) {
    if (faults.empty()) {
        return EFI_SUCCESS;
    }
    const efi_status s = faults.front();
    faults.pop_front();
    return s;
}

// Each open gets a new interface with its own position, so two opens of one file read
// independently. The handle count rises here and falls in file_close, so 0 at the end means all
// were closed.
uint64_t new_file_interface(int32_t volume, bool root, const std::u16string &name) {
    const uint64_t f = fake_fw_alloc(sizeof(efi_file_64));
    fake_fw_put_field(f, efi_file_open, entry(slot_open));
    fake_fw_put_field(f, efi_file_close, entry(slot_close));
    fake_fw_put_field(f, efi_file_read, entry(slot_read));
    fake_fw_put_field(f, efi_file_get_info, entry(slot_get_info));
    files[f] = {volume, root, name, 0};
    media.open_handles++;
    return f;
}

// For files only: a root's empty name is normally no key in the map, and at() would throw.
const std::vector<uint8_t> &file_bytes(const open_file &f) {
    return media.volumes.at(static_cast<size_t>(f.volume)).files.at(f.name);
}

efi_status load_file(const uint64_t *a) {
    media.load_file_calls++;
    if (a[3] == 0) {
        return EFI_INVALID_PARAMETER;
    }
    // The size in use is read before being overwritten with the real one. For a 5000-byte disk, a
    // call without a buffer stores 5000 and returns EFI_BUFFER_TOO_SMALL; a second call with a
    // 5000-byte buffer gets the data.
    const uint64_t have = fake_fw_get_word(a[3]);
    fake_fw_put_word(a[3], media.initrd.size());
    if (a[4] == 0 || have < media.initrd.size()) {
        return EFI_BUFFER_TOO_SMALL;
    }
    // Taken only after the size checks, so a size query does not use up a fault meant for the real
    // load.
    const efi_status fault = take_fault(media.load_faults);
    if (fault != EFI_SUCCESS) {
        return fault;
    }
    memcpy(reinterpret_cast<void *>(a[4]), media.initrd.data(), media.initrd.size());
    return EFI_SUCCESS;
}

efi_status open_volume(const uint64_t *a) {
    const efi_status fault = take_fault(media.open_volume_faults);
    if (fault != EFI_SUCCESS) {
        return fault;
    }
    // The volume is found by its interface address, the first argument.
    for (size_t i = 0; i < media.volumes.size(); i++) {
        if (media.volumes[i].fs == a[0]) {
            fake_fw_put_word(a[1], new_file_interface(static_cast<int32_t>(i), true, u""));
            return EFI_SUCCESS;
        }
    }
    return EFI_INVALID_PARAMETER;
}

efi_status file_open(const uint64_t *a) {
    auto it = files.find(a[0]);
    if (it == files.end() || !it->second.root || a[1] == 0 || a[2] == 0) {
        return EFI_INVALID_PARAMETER;
    }
    const std::u16string name = ucs2_at(a[2]);
    // Recorded as passed, leading separators included, and before faults, so failed opens show up
    // too.
    media.opened.push_back(name);
    const efi_status fault = take_fault(media.open_faults);
    if (fault != EFI_SUCCESS) {
        return fault;
    }
    if (a[3] != EFI_FILE_MODE_READ) {
        return EFI_WRITE_PROTECTED;
    }
    // Names are kept without the leading separator.
    std::u16string key = name;
    // Only leading separators go: \EFI\initrd is looked up as EFI\initrd. The lookup is exact, so
    // letter case counts.
    while (!key.empty() && key[0] == u'\\') {
        key.erase(0, 1);
    }
    const auto &volume = media.volumes.at(static_cast<size_t>(it->second.volume));
    if (volume.files.count(key) == 0) {
        return EFI_NOT_FOUND;
    }
    fake_fw_put_word(a[1], new_file_interface(it->second.volume, false, key));
    return EFI_SUCCESS;
}

efi_status file_close(const uint64_t *a) {
    // An unknown or already closed interface is a violation and leaves the handle count alone.
    if (files.erase(a[0]) == 0) {
        fake_fw().violations.push_back("Close of a file not open");
        return EFI_INVALID_PARAMETER;
    }
    media.open_handles--;
    return EFI_SUCCESS;
}

efi_status file_read(const uint64_t *a) {
    auto it = files.find(a[0]);
    if (it == files.end() || it->second.root || a[1] == 0) {
        return EFI_INVALID_PARAMETER;
    }
    uint64_t asked = fake_fw_get_word(a[1]);
    // Recorded before faults and caps, so tests see the size the caller chose, not the one it got.
    media.read_requests.push_back(asked);
    const efi_status fault = take_fault(media.read_faults);
    if (fault != EFI_SUCCESS) {
        return fault;
    }
    const auto &bytes = file_bytes(it->second);
    uint64_t end = bytes.size();
    if (media.short_files) {
        end = std::min<uint64_t>(end, media.short_after);
    }
    // For a 100-byte file cut short after 60, at position 50 and asked for 40, end is 60 and n is
    // 10; the next read gives 0. The inner min keeps the subtraction from wrapping if the position
    // is already past end.
    uint64_t n = std::min<uint64_t>(asked, end - std::min(end, it->second.position));
    if (media.read_cap != 0) {
        n = std::min(n, media.read_cap);
    }
    if (n != 0) {
        memcpy(reinterpret_cast<void *>(a[2]), bytes.data() + it->second.position, n);
    }
    it->second.position += n;
    // Reporting 0 bytes with EFI_SUCCESS is how end of file is told.
    fake_fw_put_word(a[1], n);
    return EFI_SUCCESS;
}

efi_status file_get_info(const uint64_t *a) {
    auto it = files.find(a[0]);
    if (it == files.end() || a[1] == 0 || a[2] == 0) {
        return EFI_INVALID_PARAMETER;
    }
    efi_guid g;
    memcpy(&g, reinterpret_cast<const void *>(a[1]), sizeof g);
    if (!efi_guid_equal(g, file_info_guid)) {
        return EFI_UNSUPPORTED;
    }
    const efi_status fault = take_fault(media.get_info_faults);
    if (fault != EFI_SUCCESS) {
        return fault;
    }
    // Size, FileSize, PhysicalSize, three times, Attribute, the name.
    const std::u16string &name = it->second.name;
    // 80 fixed bytes, then the name with its terminator in two-byte units: a six-letter name needs
    // 80 + 14 = 94.
    const uint64_t need = 80 + (name.size() + 1) * 2;
    const uint64_t have = fake_fw_get_word(a[2]);
    // Stored before the comparison, so a caller whose buffer is too small learns the size to retry
    // with.
    fake_fw_put_word(a[2], need);
    if (have < need) {
        return EFI_BUFFER_TOO_SMALL;
    }
    uint8_t *out = reinterpret_cast<uint8_t *>(a[3]);
    // Leaves the three times and the attribute zero; only the sizes and the name are filled in
    // below.
    memset(out, 0, need);
    // A root has no bytes to look up, so file_bytes must not be called for it.
    uint64_t size = it->second.root ? 0 : file_bytes(it->second).size();
    // Changes only what is reported. Read still goes by the real bytes, so a test can make the two
    // disagree.
    auto claimed = media.claimed_sizes.find(name);
    if (claimed != media.claimed_sizes.end()) {
        size = claimed->second;
    }
    memcpy(out, &need, 8);
    memcpy(out + 8, &size, 8);
    memcpy(out + 16, &size, 8);
    memcpy(out + 80, name.c_str(), (name.size() + 1) * 2);
    return EFI_SUCCESS;
}

// Not a status: the address of a new device path, or 0.
efi_status text_to_path(const uint64_t *a) {
    // Counts lookups that find nothing as well.
    media.text_path_calls++;
    auto it = media.text_paths.find(ucs2_at(a[0]));
    if (it == media.text_paths.end()) {
        return 0;
    }
    const uint64_t path = fake_fw_alloc(it->second.size());
    memcpy(reinterpret_cast<void *>(path), it->second.data(), it->second.size());
    return path;
}

// The members' functions, made once per firmware.
uint64_t entry(media_slot slot) {
    struct made {
        uint64_t generation = 0;
        std::map<media_slot, uint64_t> functions;
    };
    static made m;
    // Addresses made for an earlier firmware no longer lead to these handlers, so a new generation
    // registers all seven again. Caching also matters for the slot limit: registering at every
    // file open would soon run out.
    if (m.generation != fake_fw_extra_generation()) {
        m = made{fake_fw_extra_generation(), {}};
        m.functions[slot_load_file] = fake_fw_extra_function("LoadFile", "wwwww", true, load_file);
        m.functions[slot_open_volume] =
            fake_fw_extra_function("OpenVolume", "ww", true, open_volume);
        m.functions[slot_open] = fake_fw_extra_function("Open", "wwwWW", true, file_open);
        m.functions[slot_close] = fake_fw_extra_function("Close", "w", true, file_close);
        m.functions[slot_read] = fake_fw_extra_function("Read", "www", true, file_read);
        m.functions[slot_get_info] = fake_fw_extra_function("GetInfo", "wwww", true, file_get_info);
        m.functions[slot_text_to_path] =
            fake_fw_extra_function("ConvertTextToDevicePath", "w", true, text_to_path);
    }
    return m.functions.at(slot);
}

// Leaves out the end node so that callers can append further nodes. Both the installed path and
// fake_media_path_to use it, which makes their bytes agree for the same index.
std::vector<uint8_t> volume_path(uint32_t index) {
    // A hardware vendor node (type 1, subtype 4) whose GUID holds the index.
    std::vector<uint8_t> p = {1, 4, 20, 0};
    efi_guid g = {0x7e1a0000u + index, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&g);
    p.insert(p.end(), b, b + sizeof g);
    return p;
}

}  // namespace

fake_media_state &fake_media() {
    return media;
}

void fake_media_reset() {
    media = fake_media_state{};
    // The open files live outside the state and name volumes by index, so they have to go along
    // with the volumes.
    files.clear();
}

void fake_media_offer_initrd(const std::vector<uint8_t> &bytes) {
    media.initrd_offered = true;
    media.initrd = bytes;
    const uint64_t lf2 = fake_fw_alloc(sizeof(efi_load_file2_64));
    fake_fw_put_field(lf2, efi_load_file2_load_file, entry(slot_load_file));
    const uint64_t path = fake_fw_alloc(sizeof(initrd_media_device_path));
    // One vendor media node, 4 header bytes plus a 16-byte GUID making 20, followed by the end
    // node.
    const initrd_media_device_path dp = {{4, 3, 20}, initrd_table_guid, {0x7f, 0xff, 4}};
    memcpy(reinterpret_cast<void *>(path), &dp, sizeof dp);
    const uint64_t handle = fake_fw_new_handle();
    fake_fw_install_protocol(handle, device_path_protocol_guid, path);
    fake_fw_install_protocol(handle, load_file2_protocol_guid, lf2);
}

uint32_t fake_media_add_volume(const std::map<std::u16string, std::vector<uint8_t>> &names,
                               bool image_device) {
    fake_media_volume v;
    // Taken before the push at the end, so it equals the volume's position in the list, which
    // open_file.volume relies on.
    const uint32_t index = static_cast<uint32_t>(media.volumes.size());
    v.handle = fake_fw_new_handle();
    v.fs = fake_fw_alloc(sizeof(efi_simple_file_system_64));
    fake_fw_put_field(v.fs, efi_sfs_open_volume, entry(slot_open_volume));
    v.device_path = volume_path(index);
    const std::vector<uint8_t> end = {0x7f, 0xff, 4, 0};
    // Only the installed copy gets the end node; the path kept in the volume stays open-ended.
    std::vector<uint8_t> whole = v.device_path;
    whole.insert(whole.end(), end.begin(), end.end());
    const uint64_t path = fake_fw_alloc(whole.size());
    memcpy(reinterpret_cast<void *>(path), whole.data(), whole.size());
    fake_fw_install_protocol(v.handle, device_path_protocol_guid, path);
    fake_fw_install_protocol(v.handle, simple_file_system_protocol_guid, v.fs);
    v.files = names;
    if (image_device) {
        fake_fw_put_field(fake_fw().loaded_image, efi_loaded_image_device_handle, v.handle);
    }
    media.volumes.push_back(v);
    return index;
}

void fake_media_offer_text_paths() {
    const uint64_t protocol = fake_fw_alloc(sizeof(efi_device_path_from_text_64));
    fake_fw_put_field(protocol, efi_dp_from_text_convert_path, entry(slot_text_to_path));
    fake_fw_install_protocol(fake_fw_new_handle(), device_path_from_text_protocol_guid, protocol);
}

// The volume need not exist, so a test can build a path that matches nothing.
std::vector<uint8_t> fake_media_path_to(uint32_t volume, const std::u16string &text, uint8_t type,
                                        uint8_t subtype) {
    std::vector<uint8_t> p = volume_path(volume);
    // Covers the node's header, the text and its terminator: five characters give 4 + 12 = 16,
    // stored low byte first.
    const uint16_t length = static_cast<uint16_t>(4 + (text.size() + 1) * 2);
    p.push_back(type);
    p.push_back(subtype);
    p.push_back(static_cast<uint8_t>(length));
    p.push_back(static_cast<uint8_t>(length >> 8));
    const uint8_t *b = reinterpret_cast<const uint8_t *>(text.c_str());
    p.insert(p.end(), b, b + (text.size() + 1) * 2);
    const std::vector<uint8_t> end = {0x7f, 0xff, 4, 0};
    p.insert(p.end(), end.begin(), end.end());
    return p;
}
