// A register-level model of the Ostrel Semiconductor K472 Ethernet controller
// behind the stand-in's port I/O: command-selected register pages, 256-byte
// buffer pages, remote DMA through a data port, a receive ring fed from a
// simulated wire through the address filter, transmission completed at a test
// step, loopback, clear-on-read tallies and an interrupt output.
//
// It records as faults every read of a write-only register, every access to
// an unmapped register, and every port access made without the driver's page
// lock held (once the lock is named with watch_lock).
#pragma once

#include <velto/locks.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// Ports from the chip's base: the 16 registers, then the data port of the
// remote DMA and the reset port.
inline constexpr uint16_t k472_data_port = 0x10;
inline constexpr uint16_t k472_reset_port = 0x1f;
inline constexpr uint16_t k472_port_count = 0x20;

// Things the wire can do to a received frame.
struct k472_rx_fault {
    bool crc_error = false;        // not stored, CRC tally + 1, receive error
    bool alignment_error = false;  // not stored, alignment tally + 1, receive error
    bool fifo_overrun = false;     // stored with status 0x08 instead of intact
};

// One register write, for tests that check an order of writes.
struct k472_write {
    uint8_t page;
    uint8_t offset;
    uint8_t value;
};

struct k472_chip {
    uint16_t base = 0;
    uint32_t irq = 0;

    // Registers.
    uint8_t command = 0x21;
    uint8_t ring_start = 0, ring_stop = 0, boundary = 0, tx_page = 0, current = 0;
    uint16_t tx_count = 0;
    uint8_t isr = 0, imr = 0;
    uint8_t rx_config = 0, tx_config = 0, data_config = 0;
    uint8_t tx_status = 0;
    uint16_t remote_address = 0, remote_count = 0;
    uint8_t station[6] = {};
    uint8_t filter[8] = {};
    uint8_t tally_alignment = 0, tally_crc = 0, tally_missed = 0;

    uint8_t memory[256 * 256] = {};  // 256 pages of 256 bytes
    bool transmitting = false;
    bool output = false;  // the interrupt output

    // What left on the wire, and every fault seen.
    std::vector<std::vector<uint8_t>> wire;
    std::vector<std::string> faults;
    // Totals the model kept, for comparison with the driver's counters.
    // frames_missed counts the frames the missed-frame tally took; those it
    // could not take (stopped at 0xff) are frames_missed_uncounted.
    uint64_t frames_stored = 0, frames_sent = 0, frames_filtered = 0, frames_missed = 0,
             frames_missed_uncounted = 0;
    uint64_t bytes_stored = 0;
    // Frames sent with internal loopback or an external loopback plug go back
    // into the receiver.
    bool loopback_plug = false;
    // A source that is never quiet: these status bits come back after each
    // acknowledgement, `stuck_acks` times.
    uint8_t stuck_bits = 0;
    uint32_t stuck_acks = 0;
    const spinlock_t *page_lock = nullptr;
    // With record_writes set, every register write lands in `writes`.
    bool record_writes = false;
    std::vector<k472_write> writes;

    std::mutex lock;  // the model's own state, for threads on the wire side
};

// Attaches the model at `base` and routes its interrupt output to `irq`.
void k472_attach(k472_chip *chip, uint16_t base, uint32_t irq);
void k472_detach(k472_chip *chip);
// From now on every port access must be made with this lock held.
void k472_watch_lock(k472_chip *chip, const spinlock_t *lock);

// A frame arrives from the wire (destination address first, no CRC). Returns
// true when the chip stored it in the ring.
bool k472_wire_receive(k472_chip *chip, const std::vector<uint8_t> &frame,
                       const k472_rx_fault &fault = {});
// The transmission under way ends with this transmit status (0x01 sent, 0x08
// aborted, ...). False when none was under way.
bool k472_complete_transmit(k472_chip *chip, uint8_t status = 0x01);
// Bit (byte, bit) of the multicast hash the filter checks for an address.
void k472_hash_position(const uint8_t address[6], uint32_t *byte, uint32_t *bit);
// Writes raw bytes into the buffer memory at a page (corrupt headers, fuzzing).
void k472_poke(k472_chip *chip, uint32_t page, uint32_t offset, const std::vector<uint8_t> &bytes);
// Sets the chip's current page and raises receive status, as if frames had
// been stored up to it.
void k472_set_current(k472_chip *chip, uint8_t page, uint8_t isr_bits);
