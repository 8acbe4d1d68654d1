// The VESA adapter: the text and linear-framebuffer graphics modes of the
// VESA BIOS Extension, and the description of a graphics mode in
// boot_params.screen_info.
#include "boot/direct/setup16/machine16.h"
#include "boot/direct/setup16/video16.h"

namespace {

constexpr uint16_t vbe_success = 0x004f;
constexpr uint16_t vbe_lowest_version = 0x0102;
constexpr uint16_t vbe_list_end = 0xffff;
constexpr uint16_t vbe_linear_framebuffer = 0x4000;

// The controller block of the VBE standard is 256 bytes, but BIOSes write
// its 512-byte form whatever they are asked for; the room for that keeps
// them off the mode block behind it.
constexpr uint32_t controller_block_size = 512;
constexpr uint32_t mode_block_size = 256;

struct vbe_controller_block {
    uint8_t signature[4];  // "VESA"
    uint16_t version;
    uint32_t oem_string;
    uint32_t capabilities;  // bit 0: DAC width switchable
    uint16_t mode_list_offset;
    uint16_t mode_list_segment;
    uint16_t total_memory;  // 64 KiB units
    uint8_t rest[controller_block_size - 0x14];
} __attribute__((packed));
static_assert(sizeof(vbe_controller_block) == controller_block_size);
static_assert(__builtin_offsetof(vbe_controller_block, capabilities) == 0x0a);
static_assert(__builtin_offsetof(vbe_controller_block, mode_list_offset) == 0x0e);
static_assert(__builtin_offsetof(vbe_controller_block, total_memory) == 0x12);

struct vbe_mode_block {
    uint16_t attributes;
    uint8_t window_fields[0x0e];
    uint16_t bytes_per_line;
    uint16_t width;
    uint16_t height;
    uint8_t character_fields[2];
    uint8_t planes;
    uint8_t bits_per_pixel;
    uint8_t banks;
    uint8_t memory_model;
    uint8_t bank_size;
    uint8_t image_pages;
    uint8_t reserved;
    uint8_t colour_layout[8];  // red size, position; green; blue; reserved
    uint8_t direct_colour_info;
    uint32_t physical_base;
    uint8_t rest[mode_block_size - 0x2c];
} __attribute__((packed));
static_assert(sizeof(vbe_mode_block) == mode_block_size);
static_assert(__builtin_offsetof(vbe_mode_block, bytes_per_line) == 0x10);
static_assert(__builtin_offsetof(vbe_mode_block, planes) == 0x18);
static_assert(__builtin_offsetof(vbe_mode_block, memory_model) == 0x1b);
static_assert(__builtin_offsetof(vbe_mode_block, image_pages) == 0x1d);
static_assert(__builtin_offsetof(vbe_mode_block, colour_layout) == 0x1f);
static_assert(__builtin_offsetof(vbe_mode_block, physical_base) == 0x28);

// The answers stay here: the set operation reads the controller block that
// the probe filled.
vbe_controller_block controller_block;
vbe_mode_block mode_block;

constexpr uint16_t attributes_text_mask = 0x15;
constexpr uint16_t attributes_text = 0x05;      // supported, BIOS output, not graphics
constexpr uint16_t attributes_graphics = 0x99;  // supported, colour, graphics, linear
constexpr uint8_t model_packed_pixel = 4;
constexpr uint8_t model_direct_colour = 6;

bool is_text(uint16_t attributes) {
    return (attributes & attributes_text_mask) == attributes_text;
}
bool is_graphics(uint16_t attributes) {
    return (attributes & attributes_graphics) == attributes_graphics;
}

// AX=0x4f01: the mode's information into mode_block.
bool mode_describe(uint16_t number) {
    __builtin_memset(&mode_block, 0, sizeof mode_block);
    int_register_frame regs;
    int_register_frame_reset(&regs);
    regs.eax = 0x4f01;
    regs.ecx = number;
    regs.edi = data_offset(&mode_block);
    bios_call(0x10, &regs, &regs);
    return low16(regs.eax) == vbe_success;
}

// The BIOS's mode list, read from wherever its far pointer leads. A list
// inside the controller block ends at the block's end, one elsewhere at the
// end of its segment, whether or not a 0xffff end comes first.
struct mode_list_reader {
    uint16_t segment;
    uint32_t offset;
    uint32_t in_block;  // 1 + byte index in controller_block, or 0
};

void mode_list_open(mode_list_reader &reader) {
    reader.segment = controller_block.mode_list_segment;
    reader.offset = controller_block.mode_list_offset;
    const uint32_t linear = uint32_t{reader.segment} * 16 + reader.offset;
    const uint32_t block = uint32_t{current_ds()} * 16 + data_offset(&controller_block);
    reader.in_block =
        linear >= block && linear < block + controller_block_size ? linear - block + 1 : 0;
}

// The next mode number, or the list end.
uint16_t mode_list_next(mode_list_reader &reader) {
    uint16_t number = vbe_list_end;
    if (reader.in_block != 0) {
        const uint32_t index = reader.in_block - 1;
        if (index + 2 <= controller_block_size) {
            const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&controller_block);
            number = uint16_t(bytes[index] | bytes[index + 1] << 8);
            reader.in_block += 2;
        }
    } else if (reader.offset + 2 <= 0x10000) {
        number = far_read_u16(reader.segment, uint16_t(reader.offset));
        reader.offset += 2;
    }
    return number;
}

}  // namespace

extern "C" {

int vesa_adapter_probe() {
    display_adapter &vesa = display_adapters[1];
    vesa.mode_list =
        static_cast<const video_mode_rec *>(segment_pointer(uint16_t((setup_heap_top + 1) & ~1u)));
    int count = 0;

    int_register_frame regs;
    int_register_frame_reset(&regs);
    regs.eax = 0x4f00;
    regs.edi = data_offset(&controller_block);
    bios_call(0x10, &regs, &regs);
    const uint8_t *signature = controller_block.signature;
    if (low16(regs.eax) != vbe_success || signature[0] != 'V' || signature[1] != 'E' ||
        signature[2] != 'S' || signature[3] != 'A' ||
        controller_block.version < vbe_lowest_version) {
        return 0;
    }

    mode_list_reader reader;
    mode_list_open(reader);
    for (uint16_t n = mode_list_next(reader); n != vbe_list_end; n = mode_list_next(reader)) {
        if (setup_heap_free() < int32_t(sizeof(video_mode_rec))) {
            break;
        }
        if (n >= video_mode_vesa_base || !mode_describe(n)) {
            continue;
        }
        const vbe_mode_block &m = mode_block;
        uint16_t depth;
        if (is_text(m.attributes)) {
            depth = 0;
        } else if (is_graphics(m.attributes) &&
                   (m.memory_model == model_packed_pixel ||
                    m.memory_model == model_direct_colour) &&
                   m.planes == 1) {
            depth = m.bits_per_pixel;
        } else {
            continue;
        }
        video_mode_rec *rec =
            static_cast<video_mode_rec *>(setup_heap_alloc(sizeof(video_mode_rec)));
        *rec = {uint16_t(n | video_mode_vesa_base), m.width, m.height, depth};
        count++;
    }
    return count;
}

int vesa_adapter_set(const video_mode_rec *mode) {
    uint16_t n = uint16_t(mode->id - video_mode_vesa_base);
    if (!mode_describe(n)) {
        return -1;
    }
    const vbe_mode_block &m = mode_block;
    int graphics;
    if (is_text(m.attributes)) {
        graphics = 0;
    } else if (is_graphics(m.attributes)) {
        graphics = 1;
        n |= vbe_linear_framebuffer;
    } else {
        return -1;
    }

    int_register_frame regs;
    int_register_frame_reset(&regs);
    regs.eax = 0x4f02;
    regs.ebx = n;
    bios_call(0x10, &regs, &regs);
    if (low16(regs.eax) != vbe_success) {
        return -1;
    }
    graphics_mode_active = graphics;
    if (!graphics) {
        forced_text_columns = mode->columns;
        forced_text_rows = mode->rows;
        screen_restore_wanted = 1;
        return 0;
    }

    screen_info &screen = setup_boot_params.screen_info;
    screen.orig_video_isVGA = video_type_vesa_lfb;
    screen.vesa_attributes = m.attributes;
    screen.lfb_linelength = m.bytes_per_line;
    screen.lfb_width = m.width;
    screen.lfb_height = m.height;
    screen.lfb_depth = m.bits_per_pixel;
    screen.pages = m.image_pages;
    screen.lfb_base = m.physical_base;
    __builtin_memcpy(&screen.red_size, m.colour_layout, sizeof m.colour_layout);
    screen.lfb_size = controller_block.total_memory;

    if (m.bits_per_pixel <= 8) {
        // A palette mode: equal channels of the DAC's width, at position 0.
        uint8_t dac = 6;
        if (controller_block.capabilities & 1) {
            int_register_frame_reset(&regs);
            regs.eax = 0x4f08;
            regs.ebx = 0x0800;  // BL=0 set, BH=8 bits
            bios_call(0x10, &regs, &regs);
            if (low16(regs.eax) == vbe_success) {
                dac = high8(regs.ebx);
            }
        }
        screen.red_size = screen.green_size = screen.blue_size = screen.rsvd_size = dac;
        screen.red_pos = screen.green_pos = screen.blue_pos = screen.rsvd_pos = 0;
    }

    int_register_frame_reset(&regs);
    regs.eax = 0x4f0a;  // protected-mode interface
    bios_call(0x10, &regs, &regs);
    if (low16(regs.eax) == vbe_success) {
        screen.vesapm_seg = regs.es;
        screen.vesapm_off = low16(regs.edi);
    }
    return 0;
}

}  // extern "C"
