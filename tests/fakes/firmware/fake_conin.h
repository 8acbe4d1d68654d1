// A fake console input with keystrokes, and the event services a wait for
// a key needs (CreateEvent, SetTimer, WaitForEvent, CloseEvent).
#pragma once

#include <stdint.h>

#include <deque>
#include <set>
#include <vector>

#include "boot/efistub/efi_types.h"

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
