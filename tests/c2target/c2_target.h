// A pin-level model of a Tessal Labs microcontroller behind its C2 interface,
// for tests of C2 port drivers: the clock C2CK and data C2D lines as a host
// drives them, frames decoded strobe by strobe, the target's WAIT, its
// registers, its flash programming interface and its flash (erased to 0xFF,
// writes only clear bits). Time is what `now_ns` says (the stand-in's
// virtual clock in the tests).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace c2_target {

// Target registers and flash programming codes.
inline constexpr uint8_t reg_device_id = 0x00;
inline constexpr uint8_t reg_revision_id = 0x01;
inline constexpr uint8_t reg_fpctl = 0x02;
inline constexpr uint8_t reg_fpdat = 0xb4;
inline constexpr uint8_t command_device_erase = 0x03;
inline constexpr uint8_t command_block_read = 0x06;
inline constexpr uint8_t command_block_write = 0x07;
inline constexpr uint8_t status_ok = 0x0d;
inline constexpr uint8_t status_refused = 0x00;
inline constexpr uint8_t status_input_busy = 0x02;
inline constexpr uint8_t status_output_ready = 0x01;

struct config {
    uint8_t device_id = 0x16;
    uint8_t revision_id = 0x02;
    uint32_t flash_size = 16384;
    uint32_t wait_strobes = 2;            // strobes a WAIT stays low before the target answers
    uint32_t busy_polls = 1;              // address reads showing input busy after each data write
    uint32_t result_polls = 2;            // address reads before each result shows output ready
    uint64_t erase_ns = 3000000;          // a device erase
    uint64_t reset_low_ns = 20000;        // a clock low at least this long resets
    uint64_t strobe_low_max_ns = 5000;    // a longer low that is no reset is a fault
    uint64_t enable_delay_ns = 20000000;  // from programming enable to the first command
    uint64_t (*now_ns)() = nullptr;
};

enum class fault {
    none,
    data_stuck_low,      // C2D always reads low
    data_stuck_high,     // C2D always reads high
    clock_stuck,         // the target never sees C2CK move
    wait_never_ready,    // every WAIT stays low
    input_always_busy,   // the target never takes a data byte
    result_never_ready,  // no result ever shows output ready
    erase_never_finishes,
};

enum class frame_kind { address_write, address_read, data_write, data_read };

struct frame {
    frame_kind kind;
    uint8_t address;  // the address register when the frame ended
    uint8_t byte;     // the byte sent, received or read as status
};

struct model {
    config cfg;
    fault active_fault = fault::none;
    std::vector<uint8_t> flash;

    // Lines.
    bool wires_taken = false;  // the client's access switch
    int clock = 1;
    bool host_drives_data = false;
    int host_data = 0;
    bool target_drives_data = false;
    int target_data = 0;
    uint64_t clock_low_since = 0;

    // Frame decoding.
    int state = 0;
    uint32_t bits = 0;
    uint32_t value = 0;
    uint32_t wait_count = 0;
    uint8_t out_byte = 0;
    uint8_t instruction = 0;

    // Registers and flash programming.
    uint8_t address = 0;
    int fpctl_stage = 0;
    bool programming = false;
    uint64_t enabled_at_ns = 0;
    int prog_state = 0;
    uint8_t command = 0;
    uint8_t parameters[3] = {0, 0, 0};
    uint32_t parameter_count = 0;
    uint32_t cursor = 0;     // flash address of the running block command
    uint32_t remaining = 0;  // bytes the running block write still takes
    uint32_t busy_left = 0;
    struct result {
        uint8_t byte;
        uint32_t polls_left;
        uint64_t ready_at_ns;
    };
    std::vector<result> results;
    // Injected status: the answer to `command` (stage 0) or to its
    // parameters (stage 1) becomes `status_value` once.
    int injected_command = -1;
    int injected_stage = 0;
    uint8_t injected_value = 0;

    // What a test looks at.
    uint64_t strobes = 0;
    uint32_t resets = 0;
    uint64_t last_reset_low_ns = 0;
    uint64_t last_enable_ns = 0;
    uint64_t first_command_ns = 0;  // the first command after the last enable
    std::vector<frame> frames;
    std::vector<std::string> violations;
};

void init(model *m, const config &cfg);

// The host side of the lines.
void set_access(model *m, int taken);
void set_clock(model *m, int level);
void set_data_direction(model *m, int input);  // 0: the host drives C2D
void set_data(model *m, int level);
[[nodiscard]] int get_data(const model *m);

void inject_status(model *m, uint8_t command, int stage, uint8_t status);

// The data bytes written to `address` in the frames seen, in order.
[[nodiscard]] std::vector<uint8_t> data_written(const model *m, uint8_t address);

}  // namespace c2_target
