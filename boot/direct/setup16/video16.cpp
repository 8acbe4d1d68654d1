// Video mode selection: sets the mode the boot loader asks for in
// setup_header.vid_mode (or the one the user picks from the menu), records
// the screen in boot_params.screen_info and keeps the text that was on the
// screen across the mode change.
#include "boot/direct/setup16/video16.h"

#include "boot/direct/setup16/machine16.h"

// The order of the entries matters: video_mode_apply counts list positions across all adapters in
// this order and takes the first match.
display_adapter display_adapters[display_adapter_count];
int video_adapter_kind;
// Zero in either forced size means that the value is taken from the BIOS data area instead.
uint16_t forced_text_columns;
uint16_t forced_text_rows;
int screen_restore_wanted;
// While this is nonzero, video_params_capture leaves screen_info as it was and screen_restore
// writes nothing, since there are no text cells to describe or fill.
int graphics_mode_active;
uint16_t video_text_segment;

namespace {

constexpr uint16_t blank_cell = 0x0720;  // a space in colour 7
constexpr uint32_t snapshot_heap_spare = 512;
// Worked out: s, c, a, n count as 28, 12, 10, 23, and 28 * 4096 + 12 * 256 + 10 * 16 + 23 =
// 0x1ccb7. This exceeds 16 bits, so it has to be compared before the entry is narrowed to a mode
// number.
constexpr uint32_t scan_entry = 0x1ccb7;  // "scan", folded as the menu folds
constexpr int menu_entry_max = 4;
constexpr uint16_t misc_output_read_port = 0x3cc;

struct screen_snapshot_rec {
    int columns;
    int rows;
    int cursor_column;
    int cursor_row;
    uint16_t *cells;  // null: nothing saved
};
screen_snapshot_rec screen_snapshot;
int adapters_probed[2];

// Copies the text screen to the heap, using the size, cursor and segment that video_params_capture
// stored, so that must have run first. An 80x25 screen takes 4000 bytes and needs 4512 free; with
// less, cells stays null and screen_restore does nothing.
void screen_save() {
    const screen_info &screen = setup_boot_params.screen_info;
    screen_snapshot.columns = screen.orig_video_cols;
    screen_snapshot.rows = screen.orig_video_lines;
    screen_snapshot.cursor_column = screen.orig_x;
    screen_snapshot.cursor_row = screen.orig_y;
    screen_snapshot.cells = nullptr;
    const uint32_t cells = uint32_t(screen_snapshot.columns) * uint32_t(screen_snapshot.rows);
    if (setup_heap_free() < int32_t(cells * 2 + snapshot_heap_spare)) {
        return;
    }
    screen_snapshot.cells = static_cast<uint16_t *>(setup_heap_alloc(cells * 2));
    for (uint32_t i = 0; i < cells; i++) {
        screen_snapshot.cells[i] = far_read_u16(video_text_segment, uint16_t(i * 2));
    }
}

// Needs screen_info to describe the new mode already: xs and ys are the new size, while the
// snapshot keeps the old one.
void screen_restore() {
    const screen_info &screen = setup_boot_params.screen_info;
    if (graphics_mode_active || screen_snapshot.cells == nullptr) {
        return;
    }
    const int xs = screen.orig_video_cols;
    const int ys = screen.orig_video_lines;
    const screen_snapshot_rec &saved = screen_snapshot;
    // Each row writes exactly xs cells, copied ones first and blanks after them, so the offset can
    // simply run on. Going from 80 to 132 columns, a row gets 80 saved cells and 52 blanks; rows
    // beyond the saved ones are all blank.
    uint16_t offset = 0;
    for (int y = 0; y < ys; y++) {
        int x = 0;
        if (y < saved.rows) {
            for (; x < saved.columns && x < xs; x++, offset += 2) {
                far_write_u16(video_text_segment, offset, saved.cells[y * saved.columns + x]);
            }
        }
        for (; x < xs; x++, offset += 2) {
            far_write_u16(video_text_segment, offset, blank_cell);
        }
    }
    int column = saved.cursor_column;
    int row = saved.cursor_row;
    // The saved cursor may lie outside a smaller screen: row 49 of 50 becomes row 24 of 25.
    if (column >= xs) {
        column = xs - 1;
    }
    if (row >= ys) {
        row = ys - 1;
    }
    int_register_frame regs;
    int_register_frame_reset(&regs);
    regs.eax = 0x0200;
    regs.edx = uint32_t(uint8_t(row)) << 8 | uint8_t(column);
    bios_call(0x10, &regs, nullptr);
    // Setting the cursor made the position in screen_info stale, so it is read back from the BIOS.
    cursor_state_capture();
}

// The menu's list of every visible record, numbered 0-9, a-z, then blank.
void mode_list_print() {
    int total = 0;
    for (const display_adapter &a : display_adapters) {
        total += a.mode_count;
    }
    const int per_line = total >= 20 ? 3 : 1;
    for (int i = 0; i < per_line; i++) {
        setup_tty_string("Mode: Resolution:  Type: ");
    }
    setup_tty_char('\n');
    char label = '0';
    int column = 0;
    for (const display_adapter &a : display_adapters) {
        for (int i = 0; i < a.mode_count; i++) {
            const video_mode_rec &mode = a.mode_list[i];
            if (mode.columns == 0 || mode.rows == 0) {
                continue;
            }
            // A record without an id is shown by its size, a form that video_mode_apply accepts as
            // well: 80x25 gives 0x1950.
            const uint32_t number =
                mode.id != 0 ? mode.id : (uint32_t{mode.rows} << 8) + mode.columns;
            char resolution[32];
            if (mode.depth != 0) {
                setup_sprintf(resolution, sizeof resolution, "%dx%d", mode.rows, mode.depth);
            } else {
                setup_sprintf(resolution, sizeof resolution, "%d", mode.rows);
            }
            setup_tty_printf("%c %03X %4dx%-7s %-6s", label, number, mode.columns, resolution,
                             a.label);
            if (++column == per_line) {
                setup_tty_char('\n');
                column = 0;
            }
            // The labels follow the digits of the menu's fold: the eleventh printed record is
            // labelled a, which folds to 10, its position counted from 0. After z no single
            // character is left, so later records must be chosen by number.
            if (label == '9') {
                label = 'a';
            } else if (label == 'z' || label == ' ') {
                label = ' ';
            } else {
                label++;
            }
        }
    }
    if (column != 0) {
        setup_tty_char('\n');
    }
}

bool is_entry_character(uint8_t c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

extern "C" {

// Reads a little-endian word byte by byte; the offset counts from linear address 0, not from the
// BIOS data segment.
uint16_t bda_u16(uint16_t offset) {
    return uint16_t(far_read_byte(0, offset) | far_read_byte(0, uint16_t(offset + 1)) << 8);
}

// Measures from the next even offset, as setup_heap_alloc does: top 0x3001 and limit 0x3800 leave
// 0x7fe bytes. The result is signed because the top may already lie above the limit.
int32_t setup_heap_free() {
    return int32_t(setup_heap_limit - ((setup_heap_top + 1) & ~1u));
}

// Takes the block from the top of the used area and returns null if it does not fit. Blocks are
// not freed singly; video_mode_setup gives up all earlier ones by resetting the top.
void *setup_heap_alloc(uint32_t size) {
    if (setup_heap_free() < int32_t(size)) {
        return nullptr;
    }
    const uint32_t start = (setup_heap_top + 1) & ~1u;
    setup_heap_top = start + size;
    return segment_pointer(uint16_t(start));
}

// Bit 0 of the miscellaneous output register tells whether the CRT controller answers at the
// colour or the monochrome address.
uint16_t crtc_index_port() {
    return (setup_port_read(misc_output_read_port) & 0x01) != 0 ? 0x3d4 : 0x3b4;
}

uint8_t crtc_read(uint16_t index_port, uint8_t reg) {
    setup_port_write(reg, index_port);
    return setup_port_read(uint16_t(index_port + 1));
}

// One word write does both steps: the low byte selects the register at the index port and the high
// byte reaches the data port just above it.
void crtc_write(uint16_t index_port, uint8_t reg, uint8_t value) {
    setup_port_write_word(uint16_t(value << 8 | reg), index_port);
}

void display_adapters_fill() {
    display_adapters[0] = {"VGA", vga_adapter_set, vga_adapter_probe, nullptr, 0, 0, 0, 0};
    display_adapters[1] = {
        "VESA", vesa_adapter_set, vesa_adapter_probe, nullptr, 0, 0, video_mode_vesa_base, 0x200};
    display_adapters[2] = {
        "BIOS", bios_adapter_set, bios_adapter_probe, nullptr, 0, 1, video_mode_bios_base, 0x80};
    // The fresh records have no modes, so both marks are cleared to let adapters_probe fill the
    // lists again.
    adapters_probed[0] = 0;
    adapters_probed[1] = 0;
}

void cursor_state_capture() {
    screen_info &screen = setup_boot_params.screen_info;
    int_register_frame regs;
    int_register_frame_reset(&regs);
    regs.eax = 0x0300;  // cursor of page 0
    bios_call(0x10, &regs, &regs);
    screen.orig_x = low8(regs.edx);
    screen.orig_y = high8(regs.edx);
    const uint8_t start = high8(regs.ecx);
    const uint8_t end = low8(regs.ecx);
    // The cursor counts as hidden when bit 5 of the start line is set or when the start line lies
    // below the end line, as with start 14 and end 13.
    if ((start & 0x20) || (start & 0x1f) > (end & 0x1f)) {
        screen.flags |= screen_flag_cursor_hidden;
    }
}

void video_mode_query(int_register_frame *regs) {
    int_register_frame_reset(regs);
    regs->eax = 0x0f00;
    bios_call(0x10, regs, regs);
}

void video_params_capture() {
    if (graphics_mode_active) {
        return;
    }
    screen_info &screen = setup_boot_params.screen_info;
    cursor_state_capture();

    int_register_frame regs;
    video_mode_query(&regs);
    // Bit 7 is only the BIOS's note that the screen was not cleared, so 0x83 is still mode 3.
    screen.orig_video_mode = low8(regs.eax) & 0x7f;
    screen.orig_video_page = high8(regs.ebx);
    video_text_segment = screen.orig_video_mode == 7 ? 0xb000 : 0xb800;

    screen.orig_video_points = bda_u16(bda_character_height);
    uint16_t columns = forced_text_columns;
    if (columns == 0) {
        columns = bda_u16(bda_text_columns);
    }
    uint16_t rows = forced_text_rows;
    if (rows == 0) {
        // Only EGA and later adapters keep the row count.
        rows = video_adapter_kind >= video_kind_ega
                   ? uint16_t(far_read_byte(0, bda_text_rows_less_one) + 1)
                   : 25;
    }
    screen.orig_video_cols = uint8_t(columns);
    screen.orig_video_lines = uint8_t(rows);
}

// The argument is both the index of the mark and the group to probe, so it must be 0 or 1. Each
// group is probed once until display_adapters_fill runs again.
void adapters_probe(int unsafe) {
    if (adapters_probed[unsafe]) {
        return;
    }
    adapters_probed[unsafe] = 1;
    for (display_adapter &a : display_adapters) {
        if (a.unsafe_probe == unsafe) {
            a.mode_count = a.detect != nullptr ? a.detect() : 0;
        }
    }
}

int mode_is_listed(uint16_t number) {
    for (const display_adapter &a : display_adapters) {
        for (int i = 0; i < a.mode_count; i++) {
            if (a.mode_list[i].id == number) {
                return 1;
            }
        }
    }
    return 0;
}

// Accepts a list position, a record id or rows * 256 + columns, and returns 0 on success. The
// first matching record decides: if its adapter fails, no other is tried.
int video_mode_apply(uint16_t mode) {
    if (mode == video_mode_current) {
        return 0;
    }
    if (mode == video_mode_normal) {
        mode = video_mode_vga_80x25;
    } else if (mode == video_mode_extended) {
        mode = video_mode_vga_8_point;
    }
    // The recalculation bit is removed for matching only; mode keeps it for the test further down.
    const uint32_t m = mode & ~video_mode_recalc;

    int result = -1;
    bool matched = false;
    uint32_t position = 0;
    for (const display_adapter &a : display_adapters) {
        for (int i = 0; i < a.mode_count && !matched; i++) {
            const video_mode_rec &rec = a.mode_list[i];
            const bool visible = rec.columns != 0 || rec.rows != 0;
            if ((m == position && visible) || m == rec.id ||
                m == (uint32_t{rec.rows} << 8) + rec.columns) {
                result = a.apply(&rec);
                matched = true;
            }
            position += visible;
        }
    }
    for (const display_adapter &a : display_adapters) {
        // Numbers that no list holds still go to the adapter owning their range, in a record with
        // nothing but the id. The sum is widened so that it cannot wrap at 16 bits, and a count of
        // 0 matches nothing.
        if (!matched && m >= a.extra_first && m < uint32_t{a.extra_first} + a.extra_count) {
            const video_mode_rec temporary = {uint16_t(m), 0, 0, 0};
            result = a.apply(&temporary);
            matched = true;
        }
    }
    if (result != 0) {
        return result;
    }

    if (mode & video_mode_recalc) {
        // The vertical display end from the font height and the rows.
        const uint32_t height = far_read_byte(0, bda_character_height);
        uint32_t rows = forced_text_rows;
        if (rows == 0) {
            rows = far_read_byte(0, bda_text_rows_less_one) + 1u;
        }
        // The last scan line has 10 bits: 16 * 25 - 1 = 399 = 0x18f. Register 0x12 takes 0x8f,
        // while bits 8 and 9 go to bits 1 and 6 of register 0x07, which the mask 0xbd clears
        // first.
        const uint32_t end = height * rows - 1;
        const uint16_t port = crtc_index_port();
        crtc_write(port, 0x11, crtc_read(port, 0x11) & 0x7f);  // unlock registers 0-7
        crtc_write(port, 0x12, uint8_t(end));
        crtc_write(
            port, 0x07,
            uint8_t((crtc_read(port, 0x07) & 0xbd) | ((end >> 7) & 0x02) | ((end >> 3) & 0x40)));
    }
    return 0;
}

uint16_t video_menu() {
    setup_tty_string(
        "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n");
    // Keys typed before the prompt must not answer it.
    setup_key_flush();
    for (;;) {
        const int key = key_wait_timeout();
        if (key == 0 || key == ' ') {
            return video_mode_current;
        }
        if (key == '\r') {
            break;
        }
        setup_tty_char(0x07);
    }
    for (;;) {
        mode_list_print();
        setup_tty_string("Enter a video mode or \"scan\" to scan for additional modes: ");
        char entry[menu_entry_max];
        int held = 0;
        for (;;) {
            const uint8_t key = setup_read_key();
            if (key == '\r') {
                break;
            }
            if (key == '\b') {
                if (held > 0) {
                    setup_tty_string("\b \b");
                    held--;
                }
            } else if (is_entry_character(key) && held < menu_entry_max) {
                entry[held++] = char(key);
                setup_tty_char(key);
            }
        }
        setup_tty_char('\n');
        if (held == 0) {
            return video_mode_current;
        }
        // Letters past f carry into the next digit: the fold of "scan" is
        // one number like any other.
        uint32_t value = 0;
        for (int i = 0; i < held; i++) {
            // Setting bit 5 turns capitals into small letters and leaves digits alone, since they
            // already have it.
            const uint32_t c = uint8_t(entry[i]) | 0x20u;
            value = value * 16 + (c < ':' ? c - '0' : c - 'a' + 10);
        }
        if (value != scan_entry) {
            return uint16_t(value);
        }
        // Adds the modes of the adapters held back so far and lists everything again; a second
        // scan only repeats the list.
        adapters_probe(1);
    }
}

// The order is fixed: the heap is reset before the snapshot is allocated, the old screen is
// captured and saved before a mode is set, and the new size is captured before the text is put
// back.
void video_mode_setup() {
    setup_header &hdr = setup_boot_params.hdr;
    uint16_t mode = hdr.vid_mode;
    setup_heap_top = program_end_offset();  // what was allocated before is given up
    display_adapters_fill();

    video_params_capture();
    screen_save();
    adapters_probe(0);
    for (;;) {
        if (mode == video_mode_ask) {
            mode = video_menu();
        }
        if (video_mode_apply(mode) == 0) {
            break;
        }
        setup_tty_printf("Undefined video mode number: %x\n", mode);
        // A number that fails leads to the menu, whose time-out returns video_mode_current; that
        // always succeeds, so an unattended machine leaves the loop.
        mode = video_mode_ask;
    }
    hdr.vid_mode = mode;
    video_params_capture();
    if (screen_restore_wanted) {
        screen_restore();
    }
}

}  // extern "C"
