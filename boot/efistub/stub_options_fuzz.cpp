// Fuzzes the command line built from load options and the stub's switch
// reader. The load options sit in an exact-size host buffer, so a read past
// LoadOptionsSize is an AddressSanitizer report; the first input byte
// chooses whether the bytes go in as load options or as a command line.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "boot/common/firmware_info.h"
#include "boot/efistub/fw_call.h"
#include "boot/efistub/stub_console.h"
#include "boot/efistub/stub_options.h"
#include "tests/fakes/firmware/fake_firmware.h"

namespace {

uint32_t runs_since_reset = 0;

void fresh_state() {
    // The fake never reuses its own memory; start it again now and then.
    if (runs_since_reset++ % 2048 == 0) {
        fake_fw_reset(fake_fw_width::x64);
    }
    fake_fw().conout.clear();
    fake_fw().conout_chunks.clear();
    fake_fw().calls.clear();
    nokaslr_seen = noinitrd_seen = no5lvl_seen = nochunk_seen = 0;
    nosoftreserve_seen = disable_early_pci_dma_seen = 0;
    mem_encrypt_choice = 0;
    stub_verbosity = stub_verbosity_default;
}

void check_cmdline(uint64_t cmdline) {
    if (cmdline == 0) {
        abort();
    }
    const char *text = reinterpret_cast<const char *>(static_cast<uintptr_t>(cmdline));
    const auto block = fake_fw().pool.find(cmdline);
    if (block == fake_fw().pool.end() || block->second.size > stub_cmdline_limit) {
        abort();
    }
    if (strnlen(text, block->second.size) >= block->second.size) {
        abort();  // not terminated inside its block
    }
    if (read_stub_switches(cmdline) != EFI_SUCCESS) {
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    fresh_state();
    const uint8_t mode = data[0];
    data++;
    size--;
    if ((mode & 1) == 0) {
        std::vector<uint8_t> options(data, data + size);
        auto *image =
            reinterpret_cast<efi_loaded_image_64 *>(static_cast<uintptr_t>(fake_fw().loaded_image));
        image->load_options = size != 0 ? reinterpret_cast<uintptr_t>(options.data()) : 0;
        image->load_options_size = static_cast<uint32_t>(size);
        check_cmdline(load_options_to_cmdline(fake_fw().loaded_image));
    } else {
        std::vector<char> text(data, data + size);
        text.push_back(0);
        if (read_stub_switches(reinterpret_cast<uintptr_t>(text.data())) != EFI_SUCCESS) {
            abort();
        }
    }
    if (!fake_fw().violations.empty()) {
        abort();
    }
    return 0;
}
