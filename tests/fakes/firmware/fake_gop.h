// A fake Graphics Output Protocol instance on a handle of the fake
// firmware.
#pragma once

#include <stdint.h>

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
