// Video mode selection of the setup program: the mode records, the table of
// display adapters (VGA, VESA, BIOS) and the state the selection and the
// adapters share.
#pragma once

#include <stdint.h>

#include "boot/direct/setup16/setup16.h"

extern "C" {

// Mode numbers of setup_header.vid_mode.
constexpr uint16_t video_mode_normal = 0xffff;    // set as 0x0f00
constexpr uint16_t video_mode_extended = 0xfffe;  // set as 0x0f01
constexpr uint16_t video_mode_ask = 0xfffd;       // show the menu
constexpr uint16_t video_mode_current = 0x0f04;   // keep the mode; set nothing
constexpr uint16_t video_mode_vga_80x25 = 0x0f00;
constexpr uint16_t video_mode_vga_8_point = 0x0f01;
constexpr uint16_t video_mode_bios_base = 0x0100;  // + a BIOS mode number
constexpr uint16_t video_mode_vesa_base = 0x0200;  // + a VESA mode number
// Set: the vertical display end is recalculated after the mode is set.
constexpr uint16_t video_mode_recalc = 0x8000;

// One mode an adapter offers. A graphics mode has pixels in columns and
// rows and a depth; a record with columns or rows 0 is hidden from the menu.
struct video_mode_rec {
    uint16_t id;
    uint16_t columns;
    uint16_t rows;
    uint16_t depth;
};
static_assert(sizeof(video_mode_rec) == 8);

struct display_adapter {
    const char *label;
    int (*apply)(const video_mode_rec *mode);  // 0 when the mode is set
    int (*detect)();                           // records listed; null: none
    const video_mode_rec *mode_list;
    int mode_count;
    int unsafe_probe;      // 1: probed only on the user's "scan"
    uint16_t extra_first;  // numbers taken even when no record lists them
    uint16_t extra_count;
};

constexpr int display_adapter_count = 3;
// VGA, VESA, BIOS, in the order of search and menu; filled by
// display_adapters_fill at the start of the selection.
extern display_adapter display_adapters[display_adapter_count];

// Adapter kinds, as the VGA probe finds them.
constexpr int video_kind_cga = 0;
constexpr int video_kind_ega = 1;
constexpr int video_kind_vga = 2;

extern int video_adapter_kind;
extern uint16_t forced_text_columns;
extern uint16_t forced_text_rows;
extern int screen_restore_wanted;
extern int graphics_mode_active;
extern uint16_t video_text_segment;

// BIOS data area fields of the text screen (segment 0).
constexpr uint16_t bda_text_columns = 0x44a;
constexpr uint16_t bda_text_rows_less_one = 0x484;
constexpr uint16_t bda_character_height = 0x485;
uint16_t bda_u16(uint16_t offset);

// n bytes from the heap (setup_heap_top aligned to an even offset), or null
// when fewer are left below setup_heap_limit.
void *setup_heap_alloc(uint32_t size);
// Bytes left on the heap.
int32_t setup_heap_free();

// The BIOS's current video mode (int 0x10 AH=0x0f) in regs: AL the mode,
// bit 7 set when the screen was kept, AH the columns, BH the active page.
void video_mode_query(int_register_frame *regs);
void video_params_capture();
void cursor_state_capture();
void adapters_probe(int unsafe);
int mode_is_listed(uint16_t number);
int video_mode_apply(uint16_t mode);
uint16_t video_menu();

// The CRTC: its index port (0x3d4 colour, 0x3b4 mono) and its registers.
uint16_t crtc_index_port();
uint8_t crtc_read(uint16_t index_port, uint8_t reg);
void crtc_write(uint16_t index_port, uint8_t reg, uint8_t value);

// The adapters (their set and probe operations).
int vga_adapter_probe();
int vga_adapter_set(const video_mode_rec *mode);
void vga_font8_load();
void vga_font14_load();
void vga_lines480_program();
int vesa_adapter_probe();
int vesa_adapter_set(const video_mode_rec *mode);
int bios_adapter_probe();
int bios_adapter_set(const video_mode_rec *mode);
int bios_video_mode_switch(uint8_t mode);

// Fills display_adapters with the three adapters before any search.
void display_adapters_fill();

}  // extern "C"
