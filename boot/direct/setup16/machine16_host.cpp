// Host stand-ins for the setup program's machine operations: everything is
// answered by the fake BIOS and the fake processor (tests/fakes).

#include "boot/base/cpu_ops.h"
#include "boot/direct/setup16/machine16.h"
#include "boot/direct/setup16/setup16.h"
#include "tests/fakes/cpu/fake_cpu.h"
#include "tests/fakes/fake_bios.h"

namespace {
constexpr uint16_t delay_port = 0x80;
}

extern "C" {

// The call is recorded with its input registers before a handler is looked up, so tests can count
// calls that have no handler too. The handler works on a copy, and *in stays as the caller set it.
// Without a handler the registers come back unchanged: a frame from int_register_frame_reset still
// has its carry flag set.
void bios_call(uint8_t interrupt, const int_register_frame *in, int_register_frame *out) {
    fake_bios_state &bios = fake_bios();
    int_register_frame regs = *in;
    bios.calls.push_back({interrupt, *in});
    auto handler = bios.handlers.find(interrupt);
    if (handler != bios.handlers.end()) {
        handler->second(regs);
    }
    // bios_enable_a20 passes null here, as it judges the result by probing memory instead.
    if (out != nullptr) {
        *out = regs;
    }
}

// The halt reaches the tests as a fake_halt exception, so control does not come back to the
// caller.
void setup_halt() {
    cpu_halt_forever();
}

uint8_t io_read_byte(uint16_t port) {
    return port_read_byte(port);
}

void io_write_byte(uint8_t value, uint16_t port) {
    fake_bios_state &bios = fake_bios();
    // The delay port is only counted: the long A20 tests write it millions
    // of times, and no device model cares.
    if (port == delay_port) {
        bios.port_delays++;
        return;
    }
    port_write_byte(value, port);
    // The hook runs after the write itself and takes the port first, the reverse of this
    // function's argument order.
    if (bios.on_port_write) {
        bios.on_port_write(port, value);
    }
}

void io_write_word(uint16_t value, uint16_t port) {
    port_write_word(value, port);
    if (fake_bios().on_port_write_word) {
        fake_bios().on_port_write_word(port, value);
    }
}

uint16_t current_ds() {
    return fake_bios().ds;
}
uint16_t current_fs() {
    return fake_bios().fs;
}
uint16_t current_gs() {
    return fake_bios().gs;
}
uint16_t current_sp() {
    return fake_bios().sp;
}

uint16_t data_offset(const void *object) {
    return fake_bios_offset_of(object);
}
void *segment_pointer(uint16_t offset) {
    return fake_bios_pointer(fake_bios().ds, offset);
}
uint16_t program_end_offset() {
    return fake_bios().program_end;
}
// Points into the vector's storage, so it holds only until loaded_image is resized.
const uint8_t *loaded_image_start() {
    return fake_bios().loaded_image.data();
}

uint8_t far_read_byte(uint16_t segment, uint16_t offset) {
    // The sum is 32 bits wide and may pass 1 MiB: FFFF:0210 gives 0xffff0 + 0x210 = 0x100200.
    // Whether that reaches the same byte as 0x200 is left to fake_bios_linear.
    return *fake_bios_linear(uint32_t{segment} * 16 + offset);
}

// Byte by byte, so that a word at the last byte below 1 MiB wraps as the
// real-mode address does.
uint16_t far_read_u16(uint16_t segment, uint16_t offset) {
    const uint32_t linear = uint32_t{segment} * 16 + offset;
    return static_cast<uint16_t>(*fake_bios_linear(linear) | *fake_bios_linear(linear + 1) << 8);
}

void far_write_u16(uint16_t segment, uint16_t offset, uint16_t value) {
    const uint32_t linear = uint32_t{segment} * 16 + offset;
    *fake_bios_linear(linear) = static_cast<uint8_t>(value);
    *fake_bios_linear(linear + 1) = static_cast<uint8_t>(value >> 8);
}

uint32_t far_read_u32(uint16_t segment, uint16_t offset) {
    uint32_t value;
    __builtin_memcpy(&value, fake_bios_linear(uint32_t{segment} * 16 + offset), sizeof value);
    return value;
}

void far_write_u32(uint16_t segment, uint16_t offset, uint32_t value) {
    __builtin_memcpy(fake_bios_linear(uint32_t{segment} * 16 + offset), &value, sizeof value);
}

void cpuid_call(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]) {
    cpuid_regs r = cpu_cpuid(leaf, subleaf);
    regs[0] = r.eax;
    regs[1] = r.ebx;
    regs[2] = r.ecx;
    regs[3] = r.edx;
}

uint64_t msr_read(uint32_t msr) {
    return cpu_read_msr(msr);
}

void msr_write(uint32_t msr, uint64_t value) {
    cpu_write_msr(msr, value);
    if (fake_bios().on_msr_write) {
        fake_bios().on_msr_write(msr, value);
    }
}

uint32_t cr0_read() {
    return static_cast<uint32_t>(cpu_read_cr0());
}
void cr0_write(uint32_t value) {
    cpu_write_cr0(value);
}
void fpu_probe(uint16_t *status_word, uint16_t *control_word) {
    cpu_fpu_probe(status_word, control_word);
}
void spin_pause() {
    cpu_pause();
}
void interrupts_off() {
    fake_bios().interrupts_off = true;
}

// Only the address is recorded. interrupt_shut_off returns right after this call, so the
// interrupts_off flag is not set on that path.
void realmode_far_call(uint32_t segment_offset) {
    fake_bios().far_calls.push_back(segment_offset);
}

void idt_load_null() {
    fake_bios().null_idt_loads++;
}

void gdt_load(const void *pointer) {
    const uint8_t *bytes = static_cast<const uint8_t *>(pointer);
    // Copies the 2-byte limit and 4-byte base at the time of the call, so the record does not
    // depend on the caller's object afterwards.
    fake_bios().gdt_loads.emplace_back(bytes, bytes + 6);
}

// The exception stands in for the jump: it keeps the no-return promise and carries both arguments
// up through pm_switch_sequence and setup_run to the test.
void cr0_pe_jump(uint32_t entry, uint32_t page) {
    throw fake_pm_jump{entry, page};
}

}  // extern "C"
