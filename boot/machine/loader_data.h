// Placement of loader globals that must survive the self-copy.
//
// The 64-bit entry writes some globals (the paging choice, the early
// exception table, the encryption state) while the image still runs where the
// boot loader put it. The copy carries only the initialised data along, and
// the relocated start-up code then clears the zero-filled area, so a global
// written before the copy must lie in the initialised data even when its
// initial value is 0 (which the compiler would otherwise put in .bss).
#pragma once

#define LOADER_INIT_DATA __attribute__((section(".data.loader_init")))
