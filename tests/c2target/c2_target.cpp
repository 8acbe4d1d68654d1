// The target's side of the C2 interface: the host strobes C2CK (a short low
// pulse; the rising edge ends each bit slot) and moves C2D; each strobe is
// one slot of a frame. Frames: START, a 2-bit instruction (least significant
// bit first: 0 data read, 1 data write, 2 address read, 3 address write),
// its fields, STOP. Data frames carry a 2-bit length (0: one byte) and a
// WAIT that the target holds low until it is ready.
#include "tests/c2target/c2_target.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

namespace c2_target {

namespace {

// Simulates a C2 device bit by bit from the host's wire changes. set_clock times each low pulse
// and turns its rising edge into a reset or a strobe; strobe moves the frame state machine on by
// one slot, and completed data frames reach write_register or read_register. Writes to the data
// register feed a second machine, programming_write, which queues result bytes that address reads
// count down and data reads take out. Protocol errors by the host are recorded as violations and
// the simulation goes on. All state lives in the model, which init must set up first.
enum slot_state {
    idle,
    instruction,
    address_write_bits,
    address_read_bits,
    data_write_length,
    data_write_bits,
    data_write_wait,
    data_read_length,
    data_read_wait,
    data_read_bits,
    stop,
};

// Progress of a flash command: the command byte, three parameter bytes, then data bytes for a
// block write only.
enum programming_state { expect_command, expect_parameters, expect_write_data };

constexpr uint64_t never = UINT64_MAX;

uint64_t now(const model *m) {
    // Without a clock, time stands at 0, so every low pulse measures 0 ns.
    return m->cfg.now_ns != nullptr ? m->cfg.now_ns() : 0;
}

void violation(model *m, const char *format, ...) __attribute__((format(printf, 2, 3)));
void violation(model *m, const char *format, ...) {
    char text[160];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    m->violations.push_back(text);
}

// Restarts the protocol side but leaves flash, the frame log, violations and any armed fault or
// injection alone, so they can still be inspected or take effect after a reset.
void reset(model *m, uint64_t low_ns) {
    m->state = idle;
    m->target_drives_data = false;
    m->address = 0;
    m->fpctl_stage = 0;
    m->programming = false;
    m->prog_state = expect_command;
    m->results.clear();
    m->busy_left = 0;
    ++m->resets;
    m->last_reset_low_ns = low_ns;
}

void answer(model *m, uint8_t status, int stage) {
    // An injected status replaces the real one once and is then disarmed. The failure check below
    // comes after the swap, so an injected error also aborts the command.
    if (m->injected_command == m->command && m->injected_stage == stage) {
        status = m->injected_value;
        m->injected_command = -1;
    }
    m->results.push_back({status, m->cfg.result_polls, 0});
    if (status != status_ok)
        m->prog_state = expect_command;
}

bool result_ready(const model *m) {
    if (m->results.empty() || m->active_fault == fault::result_never_ready)
        return false;
    const model::result &r = m->results.front();
    return r.polls_left == 0 && now(m) >= r.ready_at_ns;
}

void programming_write(model *m, uint8_t byte) {
    switch (m->prog_state) {
        case expect_command: {
            // Results the host has not read are dropped, so the new command's status is first in
            // the queue.
            m->results.clear();
            m->command = byte;
            if (m->programming && m->first_command_ns == 0)
                m->first_command_ns = now(m);
            if (!m->programming || now(m) - m->enabled_at_ns < m->cfg.enable_delay_ns) {
                violation(m, "command 0x%02x before flash programming is enabled", byte);
                answer(m, status_refused, 0);
                return;
            }
            if (byte != command_block_read && byte != command_block_write &&
                byte != command_device_erase) {
                answer(m, status_refused, 0);
                return;
            }
            // This must come before answer, which puts the state back to expect_command on a
            // failing status; setting it afterwards would undo that.
            m->prog_state = expect_parameters;
            m->parameter_count = 0;
            answer(m, status_ok, 0);
            return;
        }
        case expect_parameters: {
            m->parameters[m->parameter_count++] = byte;
            if (m->parameter_count < 3)
                return;
            // Set early so that each early return below leaves the machine waiting for a command;
            // only an accepted block write moves it on.
            m->prog_state = expect_command;
            if (m->command == command_device_erase) {
                const uint8_t *p = m->parameters;
                if (p[0] != 0xde || p[1] != 0xad || p[2] != 0xa5) {
                    violation(m, "erase armed with %02x %02x %02x", p[0], p[1], p[2]);
                    return;
                }
                for (uint8_t &b : m->flash)
                    b = 0xff;
                bool finishes = m->active_fault != fault::erase_never_finishes;
                // The flash contents change at once and only the status waits for erase_ns. It is
                // queued directly, not through answer, so a status injected for stage 1 does not
                // affect an erase.
                m->results.push_back({status_ok, 0, finishes ? now(m) + m->cfg.erase_ns : never});
                return;
            }
            uint32_t start = static_cast<uint32_t>(m->parameters[0]) << 8 | m->parameters[1];
            // A length byte of 0 means 256. Parameters 01 20 00 give start 0x0120 and end 0x0220,
            // so flash must hold at least 0x0220 bytes; ending exactly at its size is accepted.
            uint32_t length = m->parameters[2] != 0 ? m->parameters[2] : 256;
            if (start + length > m->flash.size()) {
                answer(m, status_refused, 1);
                return;
            }
            answer(m, status_ok, 1);
            // answer may have swapped in an injected status, so the queued byte is checked, not
            // the value passed in.
            if (m->results.back().byte != status_ok)
                return;
            if (m->command == command_block_read) {
                for (uint32_t i = 0; i < length; ++i)
                    m->results.push_back({m->flash[start + i], m->cfg.result_polls, 0});
            } else {
                m->cursor = start;
                m->remaining = length;
                m->prog_state = expect_write_data;
            }
            return;
        }
        case expect_write_data:
            // Programming only clears bits: setting them takes an erase.
            m->flash[m->cursor++] &= byte;
            if (--m->remaining == 0) {
                m->prog_state = expect_command;
                m->results.push_back({status_ok, m->cfg.result_polls, 0});
            }
            return;
    }
}

void write_register(model *m, uint8_t byte) {
    m->busy_left = m->cfg.busy_polls;
    if (m->address == reg_fpctl) {
        // Enabling takes 0x02 and then 0x01 on this register. 0x02 alone turns programming off, as
        // does 0x01 without 0x02 before it or any other value.
        if (byte == 0x02) {
            m->fpctl_stage = 1;
            m->programming = false;
        } else if (byte == 0x01 && m->fpctl_stage == 1) {
            m->programming = true;
            m->enabled_at_ns = now(m);
            m->last_enable_ns = m->enabled_at_ns;
            m->first_command_ns = 0;
            m->fpctl_stage = 0;
        } else {
            m->fpctl_stage = 0;
            m->programming = false;
        }
    } else if (m->address == reg_fpdat) {
        programming_write(m, byte);
    }
}

uint8_t read_register(model *m) {
    switch (m->address) {
        case reg_device_id:
            return m->cfg.device_id;
        case reg_revision_id:
            return m->cfg.revision_id;
        case reg_fpdat:
            if (!result_ready(m)) {
                violation(m, "data read with no result ready");
                return 0;
            }
            {
                uint8_t byte = m->results.front().byte;
                m->results.erase(m->results.begin());
                return byte;
            }
        default:
            return 0;
    }
}

// The status an address read returns; each read counts down the busy and
// result delays.
uint8_t status_byte(model *m) {
    uint8_t status = 0;
    if (m->active_fault == fault::input_always_busy || m->busy_left > 0) {
        status |= status_input_busy;
        if (m->busy_left > 0)
            --m->busy_left;
    }
    if (!m->results.empty() && m->active_fault != fault::result_never_ready) {
        // Only the front result counts down. With polls_left at 2, two address reads bring it to 0
        // without showing it and the third sets the ready flag, which stays until a data read
        // removes the result.
        model::result &r = m->results.front();
        if (r.polls_left > 0)
            --r.polls_left;
        else if (now(m) >= r.ready_at_ns)
            status |= status_output_ready;
    }
    return status;
}

uint32_t host_bit(model *m) {
    if (!m->host_drives_data)
        violation(m, "slot %d of a frame with the host not driving C2D", m->state);
    // The last level set is used even if the host is not driving, so the frame keeps its slot
    // count.
    return static_cast<uint32_t>(m->host_data);
}

void target_bit(model *m, int bit) {
    if (m->host_drives_data)
        violation(m, "host and target both drive C2D (slot %d)", m->state);
    m->target_drives_data = true;
    m->target_data = bit;
}

void end_frame(model *m, frame_kind kind, uint8_t byte) {
    m->frames.push_back({kind, m->address, byte});
    m->state = stop;
}

// One host bit into `value`; true once `count` bits have come.
bool take_bit(model *m, uint32_t count) {
    // Bits arrive least significant first: 0 then 1 gives 2, an address read. next_field must have
    // cleared value and bits beforehand.
    m->value |= host_bit(m) << m->bits;
    return ++m->bits == count;
}

void next_field(model *m, int state) {
    m->state = state;
    m->bits = 0;
    m->value = 0;
    m->wait_count = 0;
}

// WAIT: low until the target has done the frame's work, then high.
bool wait_slot(model *m) {
    // With wait_strobes at 2 the first two slots are low and the third is high; at 0 the first is
    // already high.
    bool ready = m->active_fault != fault::wait_never_ready && m->wait_count >= m->cfg.wait_strobes;
    target_bit(m, ready ? 1 : 0);
    ++m->wait_count;
    return ready;
}

void strobe(model *m) {
    ++m->strobes;
    switch (m->state) {
        case idle:
            m->target_drives_data = false;
            if (m->host_drives_data)
                violation(m, "START with the host driving C2D");
            next_field(m, instruction);
            return;
        case instruction:
            if (!take_bit(m, 2))
                return;
            m->instruction = static_cast<uint8_t>(m->value);
            if (m->instruction == 3) {
                next_field(m, address_write_bits);
            } else if (m->instruction == 2) {
                // The status is taken once, as the instruction ends, so all eight bits show the
                // same moment and one frame costs one step of the countdowns.
                m->out_byte = status_byte(m);
                next_field(m, address_read_bits);
            } else {
                next_field(m, m->instruction == 1 ? data_write_length : data_read_length);
            }
            return;
        case address_write_bits:
            if (take_bit(m, 8)) {
                m->address = static_cast<uint8_t>(m->value);
                end_frame(m, frame_kind::address_write, m->address);
            }
            return;
        case address_read_bits:
            target_bit(m, (m->out_byte >> m->bits) & 1);
            if (++m->bits == 8)
                end_frame(m, frame_kind::address_read, m->out_byte);
            return;
        case data_write_length:
        case data_read_length:
            if (take_bit(m, 2)) {
                if (m->value != 0)
                    violation(m, "length field %u: only single bytes are taken", m->value);
                // The argument is evaluated before next_field changes the state, so the old state
                // still tells a write from a read.
                next_field(m, m->state == data_write_length ? data_write_bits : data_read_wait);
            }
            return;
        case data_write_bits:
            if (take_bit(m, 8)) {
                m->out_byte = static_cast<uint8_t>(m->value);
                next_field(m, data_write_wait);
            }
            return;
        case data_write_wait:
            if (wait_slot(m)) {
                // The register changes in the slot that shows WAIT high, not at the last data bit,
                // so a frame stuck in WAIT has no effect on it.
                write_register(m, m->out_byte);
                end_frame(m, frame_kind::data_write, m->out_byte);
            }
            return;
        case data_read_wait:
            if (wait_slot(m)) {
                m->out_byte = read_register(m);
                next_field(m, data_read_bits);
            }
            return;
        case data_read_bits:
            target_bit(m, (m->out_byte >> m->bits) & 1);
            if (++m->bits == 8)
                end_frame(m, frame_kind::data_read, m->out_byte);
            return;
        case stop:
            if (m->host_drives_data)
                violation(m, "STOP with the host driving C2D");
            // After a read the target keeps driving its last bit until this slot.
            m->target_drives_data = false;
            m->state = idle;
            return;
        default:
            return;
    }
}

}  // namespace

// Replaces the whole model, so earlier logs, faults and injections go too. Flash starts at 0xff,
// the erased state, because programming can only clear bits.
void init(model *m, const config &cfg) {
    *m = model{};
    m->cfg = cfg;
    m->flash.assign(cfg.flash_size, 0xff);
}

void set_access(model *m, int taken) {
    m->wires_taken = taken != 0;
    // Giving up the wires stops both sides driving, but the position in the frame is kept.
    if (!m->wires_taken) {
        m->host_drives_data = false;
        m->target_drives_data = false;
    }
}

void set_clock(model *m, int level) {
    level = level != 0;
    int before = m->clock;
    // Stored even when the edge is then ignored, so the next call compares with the level the host
    // last set.
    m->clock = level;
    if (!m->wires_taken || m->active_fault == fault::clock_stuck || before == level)
        return;
    if (level == 0) {
        m->clock_low_since = now(m);
        return;
    }
    uint64_t low = now(m) - m->clock_low_since;
    // A low time equal to reset_low_ns is already a reset. One above strobe_low_max_ns but below
    // that is reported and still counts as a strobe.
    if (low >= m->cfg.reset_low_ns) {
        reset(m, low);
        return;
    }
    if (low > m->cfg.strobe_low_max_ns)
        violation(m, "clock low for %" PRIu64 " ns: neither a strobe nor a reset", low);
    strobe(m);
}

void set_data_direction(model *m, int input) {
    m->host_drives_data = input == 0;
}

void set_data(model *m, int level) {
    if (!m->host_drives_data)
        violation(m, "C2D set while the host has it as an input");
    m->host_data = level != 0;
}

int get_data(const model *m) {
    switch (m->active_fault) {
        case fault::data_stuck_low:
            return 0;
        case fault::data_stuck_high:
            return 1;
        default:
            break;
    }
    // The target's level wins if both sides drive, and a line nobody drives reads low.
    if (m->target_drives_data)
        return m->target_data;
    if (m->host_drives_data)
        return m->host_data;
    return 0;
}

// Holds one pending status, so a second call replaces the first. Stage 0 is the reply to the
// command byte, stage 1 the reply to a block command's parameters.
void inject_status(model *m, uint8_t command, int stage, uint8_t status) {
    m->injected_command = command;
    m->injected_stage = stage;
    m->injected_value = status;
}

// Bytes come in the order sent, including those from before a reset. A write that never got past
// WAIT is absent, since frames are logged only after it.
std::vector<uint8_t> data_written(const model *m, uint8_t address) {
    std::vector<uint8_t> bytes;
    for (const frame &f : m->frames) {
        if (f.kind == frame_kind::data_write && f.address == address)
            bytes.push_back(f.byte);
    }
    return bytes;
}

}  // namespace c2_target
