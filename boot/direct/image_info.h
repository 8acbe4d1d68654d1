// The image-information record: 16 bytes in the image's read-only data that
// boot loaders find at protected-mode start + setup_header.kernel_info_offset.
// No code of the image reads it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot/common/setup_data.h"

struct image_info_record_layout {
    uint8_t magic[4];          // "QtRb"
    uint32_t header_len;       // bytes of the fixed header
    uint32_t record_len;       // bytes of the whole record
    uint32_t max_record_kind;  // highest setup_data kind handled, and bit 31
                               // when records by reference are handled
};

static_assert(offsetof(image_info_record_layout, magic) == 0);
static_assert(offsetof(image_info_record_layout, header_len) == 4);
static_assert(offsetof(image_info_record_layout, record_len) == 8);
static_assert(offsetof(image_info_record_layout, max_record_kind) == 12);
static_assert(sizeof(image_info_record_layout) == 16);

constexpr uint8_t image_info_magic[4] = {'Q', 't', 'R', 'b'};
constexpr uint32_t image_info_max_record_kind = XREC_BY_REFERENCE | setup_data_max_kind;
static_assert(image_info_max_record_kind == 0x8000000a);
