// A fake Graphics Output Protocol instance on a handle of the fake
// firmware, and a fake console input with keystrokes and a timer event.
#pragma once

#include <stdint.h>

#include <deque>
#include <set>
#include <vector>

#include "boot/efistub/stub_graphics.h"

struct fake_gop_mode {
    uint32_t width;
    uint32_t height;
    uint32_t format;
    efi_pixel_bitmask masks;
    uint32_t pixels_per_scan_line;
};

struct fake_gop {
    uint64_t handle = 0;
    uint64_t interface = 0;
    uint64_t mode_record = 0;
    std::vector<uint64_t> infos;  // one mode-information record per mode
    std::vector<fake_gop_mode> modes;
    uint64_t frame_buffer_base = 0;
    std::set<uint32_t> query_fails;  // modes whose QueryMode fails
    bool set_mode_fails = false;
    std::vector<uint32_t> set_mode_calls;
    std::vector<uint32_t> query_calls;
};

// A new handle with a graphics output protocol in mode `current`; with
// `console_out` the handle also carries the console-out device marker.
fake_gop &fake_gop_offer(const std::vector<fake_gop_mode> &modes, uint32_t current,
                         uint64_t frame_buffer_base, bool console_out = false);

// Console input: keys handed out one per ReadKeyStroke; WaitForEvent
// answers the key event while keys are queued, else the timer. Also plays
// CreateEvent, SetTimer, WaitForEvent and CloseEvent.
struct fake_conin {
    std::deque<efi_input_key> keys;
    std::vector<uint64_t> timer_triggers;  // SetTimer's 100 ns values
    std::set<uint64_t> open_events;
    uint32_t waits = 0;
};
fake_conin &fake_conin_offer(const std::vector<efi_input_key> &keys);
// Clears the system table's console input.
void fake_conin_remove();
