// Layout symbols of the protected-mode image, defined by its linker script.
// They are hidden so that the compiler reaches them relative to the running
// code: the image carries no relocations.
#include "boot/machine/image_layout.h"
#include "boot/machine/page_tables.h"

extern "C" {
__attribute__((visibility("hidden"))) extern uint8_t _head[];
__attribute__((visibility("hidden"))) extern uint8_t page_table_area[];
__attribute__((visibility("hidden"))) extern uint8_t switch_top_page[];
}

uint64_t image_start_address() {
    return reinterpret_cast<uint64_t>(_head);
}

uint64_t image_end_address() {
    return reinterpret_cast<uint64_t>(switch_top_page) + page_size_4k;
}

uint64_t page_table_area_address() {
    return reinterpret_cast<uint64_t>(page_table_area);
}

uint64_t switch_top_page_address() {
    return reinterpret_cast<uint64_t>(switch_top_page);
}
