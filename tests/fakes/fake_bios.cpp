/*
 * Answers the interrupts of a real-mode setup program from tables that a test fills in. Handlers
 * sit in the shared state by interrupt number; each reads the register record, changes it in place
 * and reaches the caller's buffers through fake_bios_pointer. The disk and memory-map handlers
 * clear the carry only on success, so a record that goes in with carry set comes back as a failure
 * by default. fake_bios_reset replaces the whole state, so it has to run before handlers are
 * installed. The video part adds state of its own, which its interrupt handler and its port hooks
 * share.
 */
#include "tests/fakes/fake_bios.h"

#include <string.h>

#include <algorithm>
#include <deque>
#include <memory>

#include "boot/base/fake_phys.h"
#include "tests/fakes/cpu/fake_cpu.h"

namespace {

fake_bios_state state;

// Objects known by offset get windows of this size in the segment, from
// the first window up; an object and whatever the BIOS writes after its
// start must fit its window.
constexpr uint32_t object_window = 0x1000;

constexpr uint32_t one_mib = 0x100000;

void teletype(int_register_frame &regs) {
    if (high8(regs.eax) == 0x0e) {
        state.screen.push_back(static_cast<char>(low8(regs.eax)));
    }
}

}  // namespace

fake_bios_state &fake_bios() {
    return state;
}

void fake_bios_reset() {
    // This also drops every handler and hook installed before; only the teletype is put back.
    state = fake_bios_state{};
    state.handlers[0x10] = teletype;
    fake_cpu_reset();
    fake_low_memory_reset();
}

// The same pointer gets the same offset on every call. The first object is known as 0x1000 and the
// second as 0x2000; offsets below 0x1000 are not handed out.
uint16_t fake_bios_offset_of(const void *object) {
    for (size_t i = 0; i < state.objects.size(); i++) {
        if (state.objects[i] == object) {
            return static_cast<uint16_t>((i + 1) * object_window);
        }
    }
    state.objects.push_back(object);
    // The windows stay below the program end, where the heap begins.
    if ((state.objects.size() + 1) * object_window > state.program_end) {
        throw std::string("fake BIOS: too many objects handed over by offset");
    }
    return static_cast<uint16_t>(state.objects.size() * object_window);
}

// The highest real-mode address, 0xffff:0xffff, is 0x10ffef, so 64 KiB of high memory covers all
// of them. With the gate off, 0x100010 comes back as 0x10.
uint8_t *fake_bios_linear(uint32_t linear) {
    if (linear >= one_mib) {
        if (!state.a20_on) {
            linear -= one_mib;
        } else {
            return state.high_memory.data() + (linear - one_mib);
        }
    }
    return fake_low_memory() + linear;
}

void *fake_bios_pointer(uint16_t segment, uint16_t offset) {
    if (segment == state.ds && offset >= object_window && offset < state.program_end) {
        // DS:0x2004 gives index 1 and lands 4 bytes into the second object. An offset in a window
        // not yet handed out falls through to plain memory below.
        size_t index = offset / object_window - 1;
        if (index < state.objects.size()) {
            // The constness is dropped because BIOS calls write their results into these objects.
            return const_cast<uint8_t *>(static_cast<const uint8_t *>(state.objects[index])) +
                   offset % object_window;
        }
    }
    return fake_bios_linear(uint32_t{segment} * 16 + offset);
}

std::function<void(int_register_frame &)> fake_bios_e820_handler(
    std::vector<boot_e820_entry> entries) {
    return [entries](int_register_frame &regs) {
        constexpr uint32_t smap = 0x534d4150;
        // A bad request returns with the registers and the carry untouched.
        if (regs.eax != 0xe820 || regs.edx != smap || regs.ecx < sizeof(boot_e820_entry)) {
            return;
        }
        // An empty list ends here on the very first call, where EBX is 0.
        if (regs.ebx >= entries.size()) {
            return;  // carry stays set
        }
        memcpy(fake_bios_pointer(regs.es, low16(regs.edi)), &entries[regs.ebx],
               sizeof(boot_e820_entry));
        regs.eax = smap;
        regs.ecx = sizeof(boot_e820_entry);
        // With three entries EBX runs 0, 1, 2 and then back to 0, which tells the caller that the
        // last one was delivered.
        regs.ebx = regs.ebx + 1 < entries.size() ? regs.ebx + 1 : 0;
        regs.eflags &= ~eflags_carry;
    };
}

// ---------------------------------------------------------------------------
// Disks.

std::vector<uint8_t> fake_disk_sector(uint32_t disk_signature, bool boot_signature, uint32_t size) {
    // The size must be at least 0x200, since the bytes at 0x1fe and 0x1ff are written in either
    // case.
    std::vector<uint8_t> sector(size, 0xe5);
    memcpy(&sector[0x1b8], &disk_signature, 4);
    sector[0x1fe] = boot_signature ? 0x55 : 0;
    sector[0x1ff] = boot_signature ? 0xaa : 0;
    return sector;
}

std::function<void(int_register_frame &)> fake_bios_disk_handler(
    std::vector<fake_disk> disks, std::vector<fake_disk_read> *reads) {
    // The disks are captured by value, so later changes to the caller's list have no effect. The
    // reads vector is held by pointer and must outlive the handler.
    return [disks, reads](int_register_frame &regs) {
        const fake_disk *disk = nullptr;
        for (const fake_disk &d : disks) {
            if (d.drive == low8(regs.edx)) {
                disk = &d;
            }
        }
        if (disk == nullptr) {
            regs.eax = 0x0100;  // invalid function or drive; carry stays set
            return;
        }
        const uint8_t function = high8(regs.eax);
        if (function == 0x41 && disk->extensions && low16(regs.ebx) == 0x55aa) {
            // The version goes back in AH, so 0x30 gives AX 0x3000.
            regs.eax = uint32_t{disk->version} << 8;
            regs.ebx = 0xaa55;
            regs.ecx = disk->interface;
            regs.eflags &= ~eflags_carry;
        } else if (function == 0x48 && disk->extensions) {
            memcpy(fake_bios_pointer(regs.ds, low16(regs.esi)), &disk->params, sizeof disk->params);
            regs.eax = 0;
            regs.eflags &= ~eflags_carry;
        } else if (function == 0x08 && disk->geometry) {
            regs.ecx = uint32_t{disk->ch} << 8 | disk->cl;
            regs.edx = uint32_t{disk->dh} << 8 | 1;
            regs.eax = 0;
            // Only one kind of read is served: a single sector at cylinder 0, head 0, sector 1. AL
            // is the count, CX packs cylinder and sector, and DH is the head.
            regs.eflags &= ~eflags_carry;
        } else if (function == 0x02 && !disk->first_sector.empty() && low8(regs.eax) == 1 &&
                   low16(regs.ecx) == 1 && high8(regs.edx) == 0) {
            size_t size = disk->params.bytes_per_sector != 0 ? disk->params.bytes_per_sector : 512;
            // The copy is capped at the data present: a disk reporting 4096-byte sectors with 512
            // bytes of content delivers 512.
            size = std::min(size, disk->first_sector.size());
            memcpy(fake_bios_pointer(regs.es, low16(regs.ebx)), disk->first_sector.data(), size);
            if (reads != nullptr) {
                reads->push_back({disk->drive, regs.es, low16(regs.ebx)});
            }
            regs.eax = 1;
            regs.eflags &= ~eflags_carry;
        } else {
            regs.eax = 0x0100;
        }
    };
}

// ---------------------------------------------------------------------------
// Video.

namespace {

fake_video_state video;

constexpr uint32_t bda_columns = 0x44a;
constexpr uint32_t bda_rows_less_one = 0x484;
constexpr uint32_t bda_character_height = 0x485;
constexpr uint32_t text_memory = 0xb8000;
constexpr uint16_t vbe_ok = 0x004f;

// The row count is stored less one, so 25 rows are written as 24. The character height comes from
// the video state, so callers must update that first.
void bda_screen_update(uint16_t columns, uint8_t rows) {
    uint8_t *low = fake_low_memory();
    memcpy(low + bda_columns, &columns, 2);
    low[bda_rows_less_one] = static_cast<uint8_t>(rows - 1);
    memcpy(low + bda_character_height, &video.character_height, 2);
}

void font_load(uint16_t height) {
    video.character_height = height;
    uint16_t columns;
    memcpy(&columns, fake_low_memory() + bda_columns, 2);
    // Rows follow from the scan lines: at 400 lines an 8-line font gives 50 rows and a 14-line
    // font gives 28. The columns are read back, as a font load does not change them.
    bda_screen_update(columns, static_cast<uint8_t>(video.scan_lines / height));
}

void mode_set(uint8_t requested) {
    const uint8_t mode = requested & 0x7f;
    // The request is logged even when the mode is unknown and nothing else changes.
    video.mode_sets.push_back(requested);
    auto it = video.modes.find(mode);
    if (it == video.modes.end()) {
        return;
    }
    video.mode = mode;
    // A value the program stored in this register does not survive a successful mode set, but does
    // survive a refused one.
    video.crtc[0x0f] = 0;
    // Both heights give 25 rows: 350 / 14 and 400 / 16.
    video.character_height = video.scan_lines == 350 ? 14 : 16;
    bda_screen_update(it->second.columns, it->second.rows);
    // Bit 7 of the request asks to keep the screen contents: 0x83 sets mode 3 without clearing,
    // while 0x03 fills the 16 KiB of text memory with blanks of attribute 0x07.
    if ((requested & 0x80) == 0 && !it->second.graphics) {
        uint8_t *cells = fake_low_memory() + text_memory;
        for (uint32_t i = 0; i < 0x4000; i += 2) {
            cells[i] = ' ';
            cells[i + 1] = 0x07;
        }
    }
}

const fake_vbe_mode *vbe_mode_find(uint16_t number) {
    for (const fake_vbe_mode &m : video.vbe_modes) {
        if (m.number == number) {
            return &m;
        }
    }
    return nullptr;
}

void vbe_call(int_register_frame &regs) {
    const uint8_t function = low8(regs.eax);
    // Without the extension AX keeps the value it came in with, so the caller does not see 0x004f.
    if (!video.vbe) {
        return;
    }
    if (function == 0x00) {
        uint8_t *block = static_cast<uint8_t *>(fake_bios_pointer(regs.es, low16(regs.edi)));
        // The clearing has to come before the fields are filled in. Its length is set by the test,
        // which can thus model a BIOS that writes less or more than the default 512 bytes.
        memset(block, 0, video.controller_block_writes);
        memcpy(block, video.signature, 4);
        memcpy(block + 4, &video.vbe_version, 2);
        memcpy(block + 0x0a, &video.vbe_capabilities, 4);
        memcpy(block + 0x12, &video.vbe_memory_64k, 2);
        uint16_t pointer[2];
        uint8_t *list;
        if (video.list_in_block) {
            list = block + video.list_offset;
            pointer[0] = static_cast<uint16_t>(low16(regs.edi) + video.list_offset);
            pointer[1] = regs.es;
        } else {
            list = fake_low_memory() + video.list_linear;
            // The far pointer is stored offset first, then segment: linear 0xc0100 becomes offset
            // 0 and segment 0xc010.
            pointer[0] = static_cast<uint16_t>(video.list_linear & 0xf);
            pointer[1] = static_cast<uint16_t>(video.list_linear >> 4);
        }
        // The data pointer of an empty vector may be null, which memcpy must not be given even for
        // zero bytes.
        if (!video.vbe_list.empty()) {
            memcpy(list, video.vbe_list.data(), video.vbe_list.size() * 2);
        }
        memcpy(block + 0x0e, pointer, 4);
        regs.eax = vbe_ok;
    } else if (function == 0x01) {
        const fake_vbe_mode *m = vbe_mode_find(low16(regs.ecx));
        if (m == nullptr) {
            regs.eax = 0x014f;
            return;
        }
        uint8_t *block = static_cast<uint8_t *>(fake_bios_pointer(regs.es, low16(regs.edi)));
        memset(block, 0, 256);
        memcpy(block + 0x00, &m->attributes, 2);
        memcpy(block + 0x10, &m->pitch, 2);
        memcpy(block + 0x12, &m->width, 2);
        memcpy(block + 0x14, &m->height, 2);
        block[0x18] = m->planes;
        block[0x19] = m->bits_per_pixel;
        block[0x1b] = m->memory_model;
        block[0x1d] = m->pages;
        memcpy(block + 0x1f, m->layout, 8);
        memcpy(block + 0x28, &m->base, 4);
        regs.eax = vbe_ok;
    } else if (function == 0x02) {
        // The upper bits of BX are flags and not part of the number: 0x4118 finds mode 0x118. The
        // value with its flags is what gets recorded below.
        const fake_vbe_mode *m = vbe_mode_find(low16(regs.ebx) & 0x1ff);
        if (m == nullptr) {
            regs.eax = 0x014f;
            return;
        }
        video.vbe_mode_set = low16(regs.ebx);
        // Attribute bit 0x10 marks graphics. For a text mode, width and height are columns and
        // rows, so they go into the BIOS data area.
        if ((m->attributes & 0x10) == 0) {
            bda_screen_update(m->width, static_cast<uint8_t>(m->height));
        }
        regs.eax = vbe_ok;
    } else if (function == 0x08) {
        if (video.dac_switchable && low8(regs.ebx) == 0) {
            regs.ebx = (regs.ebx & 0xffff00ff) | uint32_t{high8(regs.ebx)} << 8;
            regs.eax = vbe_ok;
        } else {
            regs.eax = 0x014f;
        }
    } else if (function == 0x0a) {
        if (video.pm_segment != 0) {
            regs.es = video.pm_segment;
            regs.edi = video.pm_offset;
            regs.ecx = 0x100;
            regs.eax = vbe_ok;
        } else {
            regs.eax = 0x014f;
        }
    }
}

void video_call(int_register_frame &regs) {
    switch (high8(regs.eax)) {
        case 0x00:
            mode_set(low8(regs.eax));
            break;
        case 0x01:
            video.cursor_start = high8(regs.ecx);
            video.cursor_end = low8(regs.ecx);
            break;
        case 0x02:
            video.cursor_row = high8(regs.edx);
            video.cursor_column = low8(regs.edx);
            break;
        case 0x03:
            regs.ecx = uint32_t{video.cursor_start} << 8 | video.cursor_end;
            regs.edx = uint32_t{video.cursor_row} << 8 | video.cursor_column;
            break;
        case 0x0e:
            state.screen.push_back(static_cast<char>(low8(regs.eax)));
            break;
        case 0x0f: {
            uint16_t columns;
            memcpy(&columns, fake_low_memory() + bda_columns, 2);
            // AH returns the columns and AL the mode: 80 columns in mode 3 give 0x5003. Clearing
            // BH next reports display page 0.
            regs.eax = uint32_t{static_cast<uint8_t>(columns)} << 8 | video.mode;
            regs.ebx &= 0xffff00ff;
            break;
        }
        case 0x11:
            if (video.kind >= 1 && low8(regs.eax) == 0x11) {
                font_load(14);
            } else if (video.kind >= 1 && low8(regs.eax) == 0x12) {
                font_load(8);
            }
            break;
        case 0x12:
            // A CGA leaves the registers alone, so a caller asking with BL 0x10 gets 0x10 back and
            // can tell that no EGA is there.
            if (video.kind == 0) {
                break;
            }
            if (low8(regs.ebx) == 0x10) {
                regs.ebx = video.ega_bx;
            } else if (low8(regs.ebx) == 0x30 && video.kind == 2) {
                // This touches only the stored line count; the screen fields follow at the next
                // mode set or font load.
                video.scan_lines = low8(regs.eax) == 1 ? 350 : 400;
                regs.eax = (regs.eax & 0xffffff00) | 0x12;
            }
            break;
        case 0x1a:
            // Adapters before the VGA leave AL at 0 here, and the 0x1a in AL is what tells a VGA
            // apart.
            if (video.kind == 2 && low8(regs.eax) == 0) {
                regs.eax = (regs.eax & 0xffffff00) | 0x1a;
                regs.ebx = 0x0008;
            }
            break;
        case 0x4f:
            vbe_call(regs);
            break;
        default:
            break;
    }
}

// A current mode missing from the table counts as text.
bool graphics_now() {
    auto it = video.modes.find(video.mode);
    return it != video.modes.end() && it->second.graphics;
}

uint8_t video_port_in(uint16_t port) {
    switch (port) {
        case 0x3cc:
            return video.misc_output;
        case 0x3d5:
        case 0x3b5:
            // The mask keeps the index inside the 32 registers, whatever was written to the index
            // port.
            return video.crtc[video.crtc_index & 0x1f];
        case 0x3c1:
            // Bit 0 of the answer is what separates graphics from text, both here and in the
            // graphics register below.
            return video.attribute_index == 0x10 ? (graphics_now() ? 0x01 : 0x0c) : 0;
        case 0x3cf:
            return video.graphics_index == 6 ? (graphics_now() ? 0x05 : 0x0e) : 0;
        default:
            return 0xff;
    }
}

void video_port_out(uint16_t port, uint8_t value) {
    switch (port) {
        case 0x3d4:
        case 0x3b4:
            video.crtc_index = value;
            break;
        case 0x3d5:
        case 0x3b5:
            video.crtc[video.crtc_index & 0x1f] = value;
            break;
        case 0x3c2:
            video.misc_output = value;
            break;
        case 0x3c0:
            // The mask drops the higher bits of the index byte, so 0x30 selects register 0x10 just
            // as 0x10 does.
            video.attribute_index = value & 0x1f;
            break;
        case 0x3ce:
            video.graphics_index = value;
            break;
        default:
            break;
    }
}

}  // namespace

fake_video_state &fake_video() {
    return video;
}

void fake_video_install() {
    video = fake_video_state{};
    state.handlers[0x10] = video_call;
    fake_cpu().port_in = video_port_in;
    state.on_port_write = video_port_out;
    // A word write acts as two byte writes to neighbouring ports: 0x200f to 0x3d4 selects register
    // 0x0f and then stores 0x20 in it through 0x3d5.
    state.on_port_write_word = [](uint16_t port, uint16_t value) {
        video_port_out(port, static_cast<uint8_t>(value));
        video_port_out(static_cast<uint16_t>(port + 1), static_cast<uint8_t>(value >> 8));
    };
    bda_screen_update(80, 25);
}

// The index counts cells, not bytes: on an 80-column screen, row 2 column 5 is 165.
uint16_t fake_video_cell(uint32_t index) {
    uint16_t cell;
    memcpy(&cell, fake_low_memory() + text_memory + index * 2, 2);
    return cell;
}

// ---------------------------------------------------------------------------
// Keyboard and clock.

void fake_keyboard_install(std::vector<uint8_t> typed, std::vector<uint8_t> stale) {
    // A std::function can be copied, so the queues live behind shared pointers and every copy of
    // the handler works on the same keys.
    auto waiting = std::make_shared<std::deque<uint8_t>>(stale.begin(), stale.end());
    auto later = std::make_shared<std::vector<uint8_t>>(std::move(typed));
    state.handlers[0x16] = [waiting, later](int_register_frame &regs) {
        if (high8(regs.eax) == 0x01) {
            if (waiting->empty()) {
                // The typed keys are queued now, but this call still reports that none is waiting;
                // the next check finds the first of them.
                waiting->insert(waiting->end(), later->begin(), later->end());
                later->clear();
                regs.eflags |= eflags_zero;
            } else {
                regs.eflags &= ~eflags_zero;
                // A check only shows the key. It stays in the queue until a read with AH=0x00
                // removes it.
                regs.eax = waiting->front();
            }
        } else if (high8(regs.eax) == 0x00) {
            if (waiting->empty()) {
                throw std::string("fake BIOS: a key read with no key left");
            }
            regs.eax = waiting->front();
            waiting->pop_front();
        }
    };
    auto seconds = std::make_shared<uint8_t>(0);
    state.handlers[0x1a] = [seconds](int_register_frame &regs) {
        if (high8(regs.eax) == 0x02) {
            *seconds = static_cast<uint8_t>((*seconds + 1) % 60);
            regs.edx = uint32_t{*seconds} << 8;
            regs.eflags &= ~eflags_carry;
        }
    };
}
