// Constants of the test boot loader shared by its assembly and C++.
#pragma once

#define MULTIBOOT_HEADER_MAGIC 0x1badb002
// Bit 0: modules page aligned; bit 1: memory information wanted.
#define MULTIBOOT_HEADER_FLAGS 0x00000003
#define MULTIBOOT_BOOTLOADER_MAGIC 0x2badb002

#define LOADER_CS32 0x08
#define LOADER_CS64 0x10
#define LOADER_DS 0x18
