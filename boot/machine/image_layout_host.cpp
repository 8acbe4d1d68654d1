// Host stand-in for the image's layout: one page-aligned buffer holding a
// few pages of "image", then page_table_area, then switch_top_page.
#include "boot/machine/image_layout.h"
#include "boot/machine/page_tables.h"

namespace {
constexpr uint64_t host_image_pages = 4 * page_size_4k;
alignas(4096) uint8_t host_image[host_image_pages + page_table_area_size + page_size_4k];
}  // namespace

uint64_t image_start_address() {
    return reinterpret_cast<uint64_t>(host_image);
}

uint64_t image_end_address() {
    return image_start_address() + sizeof host_image;
}

uint64_t page_table_area_address() {
    return image_start_address() + host_image_pages;
}

uint64_t switch_top_page_address() {
    return page_table_area_address() + page_table_area_size;
}
