// The image-information record in read-only data. Its offset from _head goes
// into setup_header.kernel_info_offset when the file is built.
#include "boot/direct/image_info.h"

extern "C" const image_info_record_layout image_info_record;

[[gnu::used]] __attribute__((section(".rodata.image_info_record"), aligned(16)))
const image_info_record_layout image_info_record = {
    {image_info_magic[0], image_info_magic[1], image_info_magic[2], image_info_magic[3]},
    sizeof(image_info_record_layout),
    sizeof(image_info_record_layout),
    image_info_max_record_kind,
};
