// Where the running image lies: its first byte (`_head`), the table-page
// area and the page for a switched top-level table at the end of its memory
// image. In the image these are linker-script symbols taken relative to the
// running code; host builds give one host buffer laid out the same way.
#pragma once

#include <stdint.h>

// Address of `_head`, the image's first byte where it runs now.
[[nodiscard]] uint64_t image_start_address();
// Address just past the image's zero-initialised data: the end of
// switch_top_page, the memory image's last page.
[[nodiscard]] uint64_t image_end_address();
// `page_table_area`: 128 KiB, 4 KiB aligned, not cleared by the start-up code.
[[nodiscard]] uint64_t page_table_area_address();
// `switch_top_page`: the last 4 KiB of the memory image.
[[nodiscard]] uint64_t switch_top_page_address();
