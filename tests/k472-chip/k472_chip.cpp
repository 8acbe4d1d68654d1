// The K472 model. Register numbers and values are the controller's own: the
// command register's bits 6-7 select the page, bits 3-5 the remote DMA
// operation (0x08 read, 0x10 write, 0x20 none), 0x04 transmits, 0x02 starts
// and 0x01 stops the chip.
#include "tests/k472-chip/k472_chip.h"

#include <cstdio>

#include "host/kcore/kcore_internal.h"
#include "host/kcore/kcore_net.h"

namespace {

// Models a network controller that a driver reaches through port callbacks while a test plays the
// wire. k472_attach routes the ports to in8 and out8, which pick a register by offset and by the
// page bits of the command register. Frames enter the receive ring through k472_wire_receive, and
// a transmission started by the driver lasts until k472_complete_transmit ends it. The chip's
// mutex guards the state, and changes to the interrupt status end in release_and_signal, which
// unlocks before it signals. Misuse by the driver is collected as text in faults and does not stop
// the run.
constexpr uint8_t cr_stop = 0x01, cr_start = 0x02, cr_transmit = 0x04;
constexpr uint8_t cr_dma_mask = 0x38, cr_dma_read = 0x08, cr_dma_write = 0x10;
constexpr uint8_t isr_rx = 0x01, isr_tx = 0x02, isr_rx_error = 0x04, isr_tx_error = 0x08,
                  isr_overrun = 0x10, isr_tally = 0x20, isr_dma_done = 0x40, isr_reset = 0x80;
constexpr uint8_t rcr_broadcast = 0x04, rcr_multicast = 0x08, rcr_promiscuous = 0x10,
                  rcr_monitor = 0x20;
constexpr uint8_t tcr_loopback = 0x02;

// The format may use one or two unsigned values; an unused second one is ignored. Callers hold the
// chip's lock, since faults is shared.
void fault(k472_chip *chip, const char *format, unsigned a, unsigned b = 0) {
    char text[160];
    std::snprintf(text, sizeof text, format, a, b);
    chip->faults.emplace_back(text);
}

// Stop wins over start: command 0x22 counts as started, 0x21 and 0x23 do not.
bool started(const k472_chip *chip) {
    return (chip->command & (cr_start | cr_stop)) == cr_start;
}

uint32_t page_of(const k472_chip *chip) {
    return chip->command >> 6;
}

// Recomputes the interrupt output; true on a rising edge.
bool update_output(k472_chip *chip) {
    // The mask 0x7f keeps the reset status from ever driving the output, even when imr has bit 7
    // set.
    bool level = (chip->isr & chip->imr & 0x7f) != 0;
    // A further source that comes up while the output is high makes no edge. The driver gets a new
    // signal only after the enabled bits have all been cleared or masked.
    bool edge = level && !chip->output;
    chip->output = level;
    return edge;
}

// Lets go of the model and raises the line on a rising edge of the output:
// the handler may run at once and come back through the ports.
void release_and_signal(k472_chip *chip, std::unique_lock<std::mutex> &guard) {
    bool edge = update_output(chip);
    // in8 and out8 take this same non-recursive mutex, so signalling with it held would deadlock a
    // handler that touches the ports. Callers must have their return values ready before this
    // point.
    guard.unlock();
    if (edge)
        kcore_irq_signal(chip->irq);
}

// The tallies stop at 0xff; from bit 7 on they ask to be read.
bool bump_tally(k472_chip *chip, uint8_t *tally) {
    bool counted = *tally != 0xff;
    if (counted)
        ++*tally;
    // Going from 0x7f to 0x80 raises the status, and so does each further event, including those
    // at 0xff that are no longer counted.
    if ((*tally & 0x80) != 0)
        chip->isr |= isr_tally;
    return counted;
}

// Reflected CRC-32 that starts from all ones and skips the usual final inversion;
// k472_hash_position needs this raw value.
uint32_t model_crc32(const uint8_t *bytes, size_t count) {
    uint32_t crc = 0xffffffff;
    for (size_t i = 0; i < count; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xedb88320u : crc >> 1;
    }
    return crc;
}

bool accepted(const k472_chip *chip, const uint8_t *destination) {
    bool broadcast = true;
    for (int i = 0; i < 6; ++i)
        broadcast = broadcast && destination[i] == 0xff;
    if ((chip->rx_config & rcr_promiscuous) != 0)
        return true;
    // A broadcast address also has the group bit set, so it is settled before the multicast test;
    // otherwise it would depend on the hash filter.
    if (broadcast)
        return (chip->rx_config & rcr_broadcast) != 0;
    if ((destination[0] & 1) != 0) {
        uint32_t byte = 0, bit = 0;
        k472_hash_position(destination, &byte, &bit);
        // Multicast needs both the enable bit and the address's hash bit. Other group addresses
        // that share the hash bit pass as well.
        return (chip->rx_config & rcr_multicast) != 0 && ((chip->filter[byte] >> bit) & 1) != 0;
    }
    for (int i = 0; i < 6; ++i) {
        if (destination[i] != chip->station[i])
            return false;
    }
    return true;
}

// Stores a frame at the current page; false when the ring has no room (the
// chip may not write the boundary page).
bool store(k472_chip *chip, const std::vector<uint8_t> &frame, const k472_rx_fault &f) {
    int start = chip->ring_start, stop = chip->ring_stop;
    // The ring runs from ring_start up to but not including ring_stop, and the current page must
    // lie inside it before any address is derived from it.
    if (start >= stop || chip->current < start || chip->current >= stop) {
        fault(chip, "receive with a ring of pages %#x..%#x", static_cast<unsigned>(start),
              static_cast<unsigned>(stop));
        return false;
    }
    int size = stop - start;
    // A 60-byte frame counts 64 and takes one page; a 252-byte frame counts 256 and takes two.
    uint32_t count = static_cast<uint32_t>(frame.size()) + 4;
    // The chip moves on to a fresh page after the page that holds the frame's
    // last byte counted from the header's page: count / 256 + 1 pages.
    int pages = static_cast<int>(count / 256 + 1);
    // All pages are checked before the first byte is written, so a refused frame leaves the ring
    // as it was. The current page is checked too: current equal to boundary means full. In a ring
    // of 0x46..0x80, the page after 0x7f is 0x46.
    for (int i = 0; i < pages; ++i) {
        int p = chip->current + i;
        if (p >= stop)
            p -= size;
        if (p == chip->boundary) {
            // Keeping the two totals apart lets a test compare frames_missed with the sum of the
            // tally values the driver has read.
            if (bump_tally(chip, &chip->tally_missed))
                ++chip->frames_missed;
            else
                ++chip->frames_missed_uncounted;
            chip->isr |= isr_overrun;
            return false;
        }
    }
    int next = chip->current + pages;
    if (next >= stop)
        next -= size;
    // Reading the first byte is valid because receive_locked turns away frames shorter than an
    // address.
    bool group = (frame[0] & 1) != 0;
    uint8_t status = static_cast<uint8_t>((f.fifo_overrun ? 0x08 : 0x01) | (group ? 0x20 : 0));
    uint32_t at = chip->current * 256u;
    // The four header bytes are status, next page, and the count with its low byte first. They
    // start on a page boundary, so only the frame's data can wrap.
    chip->memory[at] = status;
    chip->memory[at + 1] = static_cast<uint8_t>(next);
    chip->memory[at + 2] = static_cast<uint8_t>(count);
    chip->memory[at + 3] = static_cast<uint8_t>(count >> 8);
    at += 4;
    for (uint8_t b : frame) {
        chip->memory[at++] = b;
        if (at == static_cast<uint32_t>(stop) * 256)
            at = static_cast<uint32_t>(start) * 256;
    }
    chip->current = static_cast<uint8_t>(next);
    // A frame with a FIFO overrun still takes up ring space and counts as stored, but it reports a
    // receive error in place of a normal receive.
    chip->isr |= f.fifo_overrun ? isr_rx_error : isr_rx;
    ++chip->frames_stored;
    chip->bytes_stored += frame.size();
    return true;
}

// Callers hold the chip's lock. The address filter comes before the error checks, so a damaged
// frame meant for another station touches no tally.
bool receive_locked(k472_chip *chip, const std::vector<uint8_t> &frame, const k472_rx_fault &f) {
    if (!started(chip) || (chip->rx_config & rcr_monitor) != 0 || frame.size() < 6)
        return false;
    if (!accepted(chip, frame.data())) {
        ++chip->frames_filtered;
        return false;
    }
    if (f.crc_error || f.alignment_error) {
        // With both errors set, only the CRC tally counts the frame.
        bump_tally(chip, f.crc_error ? &chip->tally_crc : &chip->tally_alignment);
        chip->isr |= isr_rx_error;
        return false;
    }
    return store(chip, frame, f);
}

// Callers check that remote_count is not zero; otherwise the decrement would wrap to 0xffff.
void remote_step(k472_chip *chip) {
    ++chip->remote_address;
    // Follows the ring, so one transfer can cover a frame that wraps: with a ring of 0x46..0x80,
    // the address after 0x7fff is 0x4600.
    if (chip->remote_address == chip->ring_stop * 256u && chip->ring_stop > chip->ring_start)
        chip->remote_address = static_cast<uint16_t>(chip->ring_start * 256u);
    if (--chip->remote_count == 0)
        chip->isr |= isr_dma_done;
}

void write_command(k472_chip *chip, uint8_t value) {
    // Neither start nor stop leaves the chip as it was.
    if ((value & (cr_start | cr_stop)) == 0)
        value = static_cast<uint8_t>(value | (chip->command & (cr_start | cr_stop)));
    if ((value & cr_stop) != 0 && chip->transmitting) {
        // Stopping drops a transmission that has not finished.
        chip->transmitting = false;
    }
    // The transmit bit is not kept here; the transmitting flag stands for it, and in8 adds it back
    // when the command register is read.
    chip->command = static_cast<uint8_t>(value & ~cr_transmit);
    if (started(chip))
        chip->isr = static_cast<uint8_t>(chip->isr & ~isr_reset);
    // A transmit request on a stopped chip, or while a transmission is under way, has no effect.
    if ((value & cr_transmit) != 0 && started(chip) && !chip->transmitting) {
        // An empty transmission is logged as a fault but still starts, so it must be completed
        // like any other.
        if (chip->tx_count == 0)
            fault(chip, "transmit of %u bytes", 0);
        chip->transmitting = true;
    }
}

void check_lock(k472_chip *chip, const char *access, uint16_t offset) {
    // The owner is loaded atomically because other threads may take or drop the page lock
    // meanwhile; the chip's own mutex does not cover it.
    if (chip->page_lock != nullptr &&
        __atomic_load_n(&chip->page_lock->lock.owner, __ATOMIC_ACQUIRE) != kcore_current_task()) {
        char text[96];
        std::snprintf(text, sizeof text, "%s of offset %#x without the page lock", access, offset);
        chip->faults.emplace_back(text);
    }
}

uint8_t in8(void *context, uint16_t offset) {
    auto *chip = static_cast<k472_chip *>(context);
    std::unique_lock<std::mutex> guard(chip->lock);
    check_lock(chip, "read", offset);
    // Reads that end in a fault return this value.
    uint8_t value = 0xff;
    if (offset == k472_data_port) {
        if ((chip->command & cr_dma_mask) != cr_dma_read || chip->remote_count == 0) {
            fault(chip, "data port read without a remote read (command %#x)", chip->command);
        } else {
            value = chip->memory[chip->remote_address];
            remote_step(chip);
        }
    } else if (offset == k472_reset_port) {
        // Reading the reset port stops the chip, selects page 0 and drops a transmission under
        // way. Ring, masks and addresses keep their values.
        chip->command = 0x21;
        chip->transmitting = false;
        chip->isr |= isr_reset;
    } else if (offset == 0) {
        value = static_cast<uint8_t>(chip->command | (chip->transmitting ? cr_transmit : 0));
    } else if (page_of(chip) == 0) {
        switch (offset) {
            case 0x03:
                value = chip->boundary;
                break;
            case 0x04:
                value = chip->tx_status;
                break;
            case 0x07:
                value = chip->isr;
                break;
            case 0x0d:
                value = chip->tally_alignment;
                // Reading clears the tally, so the driver has to add each value to a total of its
                // own.
                chip->tally_alignment = 0;
                break;
            case 0x0e:
                value = chip->tally_crc;
                chip->tally_crc = 0;
                break;
            case 0x0f:
                value = chip->tally_missed;
                chip->tally_missed = 0;
                break;
            default:
                fault(chip, "read of write-only register %#x on page 0", offset);
        }
    } else if (page_of(chip) == 1) {
        // Offset 0 was handled above as the command register, so offset - 1 begins at 0 here.
        if (offset <= 0x06)
            value = chip->station[offset - 1];
        else if (offset == 0x07)
            value = chip->current;
        else
            value = chip->filter[offset - 0x08];
    } else {
        fault(chip, "read of offset %#x on page %u", offset, page_of(chip));
    }
    release_and_signal(chip, guard);
    return value;
}

void out8(void *context, uint16_t offset, uint8_t value) {
    auto *chip = static_cast<k472_chip *>(context);
    std::unique_lock<std::mutex> guard(chip->lock);
    check_lock(chip, "write", offset);
    // The page is the one selected before this write, so a command that switches from page 0 to
    // page 1 is recorded under page 0.
    if (chip->record_writes && offset < 0x10)
        chip->writes.push_back(
            {static_cast<uint8_t>(page_of(chip)), static_cast<uint8_t>(offset), value});
    if (offset == k472_data_port) {
        if ((chip->command & cr_dma_mask) != cr_dma_write || chip->remote_count == 0) {
            fault(chip, "data port write without a remote write (command %#x)", chip->command);
        } else {
            chip->memory[chip->remote_address] = value;
            remote_step(chip);
        }
    } else if (offset == k472_reset_port) {
        // Writing the reset port only ends a reset.
    } else if (offset == 0) {
        write_command(chip, value);
    } else if (page_of(chip) == 0) {
        switch (offset) {
            case 0x01:
                chip->ring_start = value;
                break;
            case 0x02:
                chip->ring_stop = value;
                break;
            case 0x03:
                chip->boundary = value;
                break;
            case 0x04:
                chip->tx_page = value;
                break;
            case 0x05:
                // The 16-bit registers are written in halves, each keeping the other: 0xea here
                // and 0x05 at the next offset give 0x05ea, or 1514 bytes.
                chip->tx_count = static_cast<uint16_t>((chip->tx_count & 0xff00) | value);
                break;
            case 0x06:
                chip->tx_count = static_cast<uint16_t>((chip->tx_count & 0xff) | (value << 8));
                break;
            case 0x07:
                // Writing a one clears that status bit; zeros leave theirs alone.
                chip->isr = static_cast<uint8_t>(chip->isr & ~value);
                // With stuck_bits 0x01 and stuck_acks 2, the first two acknowledgements of bit 0
                // leave it set and the third clears it.
                if ((value & chip->stuck_bits) != 0 && chip->stuck_acks > 0) {
                    --chip->stuck_acks;
                    chip->isr |= chip->stuck_bits;
                }
                break;
            case 0x08:
                chip->remote_address =
                    static_cast<uint16_t>((chip->remote_address & 0xff00) | value);
                break;
            case 0x09:
                chip->remote_address =
                    static_cast<uint16_t>((chip->remote_address & 0xff) | (value << 8));
                break;
            case 0x0a:
                chip->remote_count = static_cast<uint16_t>((chip->remote_count & 0xff00) | value);
                break;
            case 0x0b:
                chip->remote_count =
                    static_cast<uint16_t>((chip->remote_count & 0xff) | (value << 8));
                break;
            case 0x0c:
                chip->rx_config = value;
                break;
            case 0x0d:
                chip->tx_config = value;
                break;
            case 0x0e:
                chip->data_config = value;
                break;
            case 0x0f:
                // Enabling a bit that is already pending raises the interrupt at the end of this
                // same write.
                chip->imr = value;
                break;
            default:
                break;
        }
    } else if (page_of(chip) == 1) {
        if (offset <= 0x06)
            chip->station[offset - 1] = value;
        else if (offset == 0x07)
            chip->current = value;
        else
            chip->filter[offset - 0x08] = value;
    } else {
        fault(chip, "write of offset %#x on page %u", offset, page_of(chip));
    }
    release_and_signal(chip, guard);
}

}  // namespace

void k472_attach(k472_chip *chip, uint16_t base, uint32_t irq) {
    chip->base = base;
    // Set before the ports are attached, because a port access may signal this interrupt from then
    // on. The chip must outlive the attachment.
    chip->irq = irq;
    kcore_ports_attach(base, k472_port_count, {chip, in8, out8});
}

void k472_detach(k472_chip *chip) {
    kcore_ports_detach(chip->base);
}

// A null lock turns the check off.
void k472_watch_lock(k472_chip *chip, const spinlock_t *lock) {
    std::lock_guard<std::mutex> guard(chip->lock);
    chip->page_lock = lock;
}

bool k472_wire_receive(k472_chip *chip, const std::vector<uint8_t> &frame, const k472_rx_fault &f) {
    std::unique_lock<std::mutex> guard(chip->lock);
    bool stored = receive_locked(chip, frame, f);
    release_and_signal(chip, guard);
    return stored;
}

bool k472_complete_transmit(k472_chip *chip, uint8_t status) {
    std::unique_lock<std::mutex> guard(chip->lock);
    // A stop or a reset may have dropped the transmission; then status and wire stay as they were.
    if (!chip->transmitting)
        return false;
    chip->transmitting = false;
    std::vector<uint8_t> frame;
    // The bytes are read at completion, so changes the driver makes to the transmit buffer after
    // the command show up in the frame.
    for (uint32_t i = 0; i < chip->tx_count; ++i)
        frame.push_back(chip->memory[(chip->tx_page * 256u + i) & 0xffff]);
    chip->tx_status = status;
    if ((status & 0x01) != 0) {
        chip->isr |= isr_tx;
        // Internal loopback keeps the frame off the wire and out of frames_sent, while a plug
        // sends it and also receives it. Either way the receiver applies its usual filter and ring
        // checks.
        if ((chip->tx_config & tcr_loopback) != 0) {
            (void)receive_locked(chip, frame, {});
        } else {
            chip->wire.push_back(frame);
            ++chip->frames_sent;
            if (chip->loopback_plug)
                (void)receive_locked(chip, frame, {});
        }
    } else {
        chip->isr |= isr_tx_error;
    }
    release_and_signal(chip, guard);
    return true;
}

void k472_hash_position(const uint8_t address[6], uint32_t *byte, uint32_t *bit) {
    // The filter indexes its 64 bits by the six most significant bits of the
    // CRC taken most significant bit first: the top of the reflected value
    // read backwards.
    uint32_t c = model_crc32(address, 6);
    uint32_t reversed = 0;
    for (int i = 0; i < 32; ++i)
        reversed |= ((c >> i) & 1u) << (31 - i);
    // The top six bits pick the filter bit: index 43 is byte 5, bit 3.
    uint32_t index = reversed >> 26;
    *byte = index >> 3;
    *bit = index & 7;
}

// Changes no status and raises no interrupt. Addresses wrap at 64 KiB: three bytes at page 0xff,
// offset 0xfe end at address 0.
void k472_poke(k472_chip *chip, uint32_t page, uint32_t offset, const std::vector<uint8_t> &bytes) {
    std::lock_guard<std::mutex> guard(chip->lock);
    for (size_t i = 0; i < bytes.size(); ++i)
        chip->memory[(page * 256 + offset + i) & 0xffff] = bytes[i];
}

void k472_set_current(k472_chip *chip, uint8_t page, uint8_t isr_bits) {
    std::unique_lock<std::mutex> guard(chip->lock);
    chip->current = page;
    // The bits join those already pending, so a signal follows only if the output was low and one
    // of them is enabled.
    chip->isr |= isr_bits;
    release_and_signal(chip, guard);
}
