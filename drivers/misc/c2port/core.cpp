// The C2 port class: ports that client drivers register with the operations
// that drive their two wires (clock C2CK, bidirectional data C2D), shown as
// devices "c2portN" with files to take the wires, reset the target, read its
// ids and enable, read, write and erase its flash.
#include <velto/delay.h>
#include <velto/idr.h>
#include <velto/locks.h>
#include <velto/module.h>
#include <velto/scan.h>
#include <velto/slab.h>
#include <velto/sysfs.h>

#include "drivers/misc/c2port/c2port.h"

// Drives a target's two-wire C2 link in software, bit by bit, through callbacks that a client
// supplies. Sysfs handlers find the port record in the device's driver data, take its mutex and
// run address and data register exchanges built from clock strobes; flash commands are sequences
// of those exchanges with polls between them. The flash files work only after access and then
// flash_access have been switched on, and a reset withdraws the second. Port ids come from an idr
// under its own spinlock, and the class must exist before a client registers a port.
MODULE_DESCRIPTION("Tessal Labs C2 port support v. 0.51.0");

namespace {

constexpr char driver_name[] = "c2port";
constexpr char driver_version[] = "0.51.0";

// Target registers (C2 addresses).
constexpr u8 c2port_device_id = 0x00;
constexpr u8 c2port_rev_id = 0x01;
constexpr u8 c2port_fpctl = 0x02;
// Programming commands, their parameters, flash bytes and result codes all pass through this one
// register, so a sequence selects it once, at its start.
constexpr u8 c2port_fpdat = 0xb4;

// Flash programming commands, written as data to the data register.
constexpr u8 c2port_device_erase = 0x03;
constexpr u8 c2port_block_read = 0x06;
constexpr u8 c2port_block_write = 0x07;
constexpr u8 c2port_command_ok = 0x0d;

// Address-read status bits.
constexpr u8 c2port_input_busy = 0x02;
constexpr u8 c2port_output_ready = 0x01;

// These bounds make a silent target end in -EIO instead of a hang. An address read takes 12
// strobes of at least 2 us each and a poll adds 1 us, so 20 input polls last at least 500 us and
// 10000 result polls at least 250 ms.
constexpr uint32_t wait_strobes = 20;
constexpr uint32_t input_idle_polls = 20;
constexpr uint32_t result_polls = 10000;
// The most bytes one block command moves. It must stay below 256, because the length is sent to
// the target as a single byte.
constexpr uint32_t max_transfer = 128;
// Only 16 address bits reach the target: larger offsets would alias onto the
// start of its flash.
constexpr int64_t addressable_flash = 0x10000;

constinit device_class *c2port_class = nullptr;
// Hands out the port ids. Only the number is used here, for the device name; ids are taken and
// returned under c2port_idr_lock.
constinit idr c2port_idr = {};
constinit spinlock_t c2port_idr_lock = {};

// ---- Wire protocol (the port's mutex is held) ----

// The clock low for `low_us`, then high for at least 1 us. The low phase runs
// with local interrupts off: nothing may stretch a strobe into a reset or
// split the reset pulse. The high phase may be stretched.
void c2port_clock_low(c2port_device *dev, uint32_t low_us) {
    const c2port_ops *ops = dev->ops;
    uint64_t flags = arch_local_irq_save();
    ops->c2ck_set(dev, 0);
    udelay(low_us);
    ops->c2ck_set(dev, 1);
    arch_local_irq_restore(flags);
    udelay(1);
}

// Low for more than 20 us resets the target.
void c2port_reset_wires(c2port_device *dev) {
    c2port_clock_low(dev, 25);
}

void c2port_strobe_ck(c2port_device *dev) {
    c2port_clock_low(dev, 1);
}

// C2D must already be an output. Its level is set before the clock falls, so it is steady for the
// whole strobe.
void c2port_send_bit(c2port_device *dev, int bit) {
    dev->ops->c2d_set(dev, bit);
    c2port_strobe_ck(dev);
}

// The lowest bit goes first: 0xb4 is sent as 0, 0, 1, 0, 1, 1, 0, 1.
void c2port_send_byte(c2port_device *dev, u8 byte) {
    for (int i = 0; i < 8; ++i)
        c2port_send_bit(dev, (byte >> i) & 1);
}

u8 c2port_receive_byte(c2port_device *dev) {
    u8 byte = 0;
    for (int i = 0; i < 8; ++i) {
        c2port_strobe_ck(dev);
        // The target also sends the lowest bit first. Each new bit enters at the top, and seven
        // more shifts bring the first one down to bit 0.
        byte >>= 1;
        if (dev->ops->c2d_get(dev) != 0)
            byte |= 0x80;
    }
    return byte;
}

// The target holds C2D low until it is ready, then drives it high.
[[nodiscard]] int c2port_wait(c2port_device *dev) {
    // C2D must be an input by now, since the target drives it here. A line still low after 20
    // strobes gives -EIO.
    for (uint32_t i = 0; i < wait_strobes; ++i) {
        c2port_strobe_ck(dev);
        if (dev->ops->c2d_get(dev) != 0)
            return 0;
        udelay(1);
    }
    return -EIO;
}

// Selects the register that later data reads and writes act on. c2port_read_ar does not change the
// selection, which lets flash sequences poll between bytes.
void c2port_write_ar(c2port_device *dev, u8 address) {
    const c2port_ops *ops = dev->ops;
    c2port_strobe_ck(dev);  // START
    ops->c2d_dir(dev, 0);
    c2port_send_bit(dev, 1);  // instruction: address write
    c2port_send_bit(dev, 1);
    c2port_send_byte(dev, address);
    ops->c2d_dir(dev, 1);
    c2port_strobe_ck(dev);  // STOP
}

// Fetches the status bits rather than the selected register's data. The exchange has no wait
// phase, so it cannot time out and the result is always 0.
int c2port_read_ar(c2port_device *dev, u8 *status) {
    const c2port_ops *ops = dev->ops;
    c2port_strobe_ck(dev);  // START
    ops->c2d_dir(dev, 0);
    // With the lowest bit first, 0 then 1 makes instruction 2; in the same way address write is 3,
    // data read 0 and data write 1.
    c2port_send_bit(dev, 0);  // instruction: address read
    c2port_send_bit(dev, 1);
    ops->c2d_dir(dev, 1);
    *status = c2port_receive_byte(dev);
    c2port_strobe_ck(dev);  // STOP
    return 0;
}

[[nodiscard]] int c2port_write_dr(c2port_device *dev, u8 data) {
    const c2port_ops *ops = dev->ops;
    c2port_strobe_ck(dev);  // START
    ops->c2d_dir(dev, 0);
    c2port_send_bit(dev, 1);  // instruction: data write
    c2port_send_bit(dev, 0);
    c2port_send_bit(dev, 0);  // length: one byte
    c2port_send_bit(dev, 0);
    c2port_send_byte(dev, data);
    // The target signals readiness on C2D, so the line must be released before c2port_wait samples
    // it.
    ops->c2d_dir(dev, 1);
    if (int error = c2port_wait(dev); error != 0)
        return error;
    c2port_strobe_ck(dev);  // STOP
    return 0;
}

[[nodiscard]] int c2port_read_dr(c2port_device *dev, u8 *data) {
    const c2port_ops *ops = dev->ops;
    c2port_strobe_ck(dev);  // START
    ops->c2d_dir(dev, 0);
    c2port_send_bit(dev, 0);  // instruction: data read
    c2port_send_bit(dev, 0);
    c2port_send_bit(dev, 0);  // length: one byte
    c2port_send_bit(dev, 0);
    ops->c2d_dir(dev, 1);
    if (int error = c2port_wait(dev); error != 0)
        return error;
    *data = c2port_receive_byte(dev);
    c2port_strobe_ck(dev);  // STOP
    return 0;
}

// Follows each byte sent to the programming register; the next byte may go out only once the busy
// bit is clear.
[[nodiscard]] int c2port_wait_input_idle(c2port_device *dev) {
    for (uint32_t i = 0; i < input_idle_polls; ++i) {
        u8 status = 0;
        (void)c2port_read_ar(dev, &status);
        if ((status & c2port_input_busy) == 0)
            return 0;
        udelay(1);
    }
    return -EIO;
}

[[nodiscard]] int c2port_await_result(c2port_device *dev) {
    for (uint32_t i = 0; i < result_polls; ++i) {
        u8 status = 0;
        (void)c2port_read_ar(dev, &status);
        if ((status & c2port_output_ready) != 0)
            return 0;
        udelay(1);
    }
    return -EIO;
}

// Reads the target's answer to a command, waiting first until there is one to read. A code other
// than 0x0d gives -EBUSY while a timeout gives -EIO, so a refusal can be told from a silent
// target.
[[nodiscard]] int c2port_check_status(c2port_device *dev) {
    if (int error = c2port_await_result(dev); error != 0)
        return error;
    u8 status = 0;
    if (int error = c2port_read_dr(dev, &status); error != 0)
        return error;
    return status == c2port_command_ok ? 0 : -EBUSY;
}

// A data write whose own result the sequence does not look at: the input
// poll after it finds out whether the target took the byte.
void c2port_write_dr_unchecked(c2port_device *dev, u8 data) {
    (void)c2port_write_dr(dev, data);
}

// The command and its address and length, each followed by its poll.
[[nodiscard]] int c2port_start_block_command(c2port_device *dev, u8 command, uint32_t offset,
                                             u8 length) {
    // One address write is enough: the command, parameters, status reads and the caller's flash
    // bytes all use this register.
    c2port_write_ar(dev, c2port_fpdat);
    c2port_write_dr_unchecked(dev, command);
    if (int error = c2port_wait_input_idle(dev); error != 0)
        return error;
    if (int error = c2port_check_status(dev); error != 0)
        return error;
    // The offset goes high byte first: offset 0x1234 with length 128 is sent as 0x12, 0x34, 0x80.
    // Bits above the low 16 would be dropped here, so callers reject such offsets beforehand.
    const u8 parameters[] = {static_cast<u8>(offset >> 8), static_cast<u8>(offset), length};
    for (u8 p : parameters) {
        c2port_write_dr_unchecked(dev, p);
        if (int error = c2port_wait_input_idle(dev); error != 0)
            return error;
    }
    return c2port_check_status(dev);
}

// ---- Port records and files ----

c2port_device *port_of(device *dev) {
    return static_cast<c2port_device *>(dev_get_drvdata(dev));
}

c2port_device *port_of(kobject *kobj) {
    return port_of(kobj_to_dev(kobj));
}

// Both factors are 16-bit; their product can pass the largest int.
uint32_t c2port_flash_size(const c2port_device *dev) {
    // The cast makes the multiplication unsigned, and even 65535 x 65535 = 4294836225 fits in 32
    // bits.
    return static_cast<uint32_t>(dev->ops->block_size) * dev->ops->blocks_num;
}

int64_t c2port_show_name(device *dev, device_attribute *, char *buffer) {
    return sysfs_emit(buffer, "%s\n", port_of(dev)->name);
}

int64_t c2port_show_flash_blocks_num(device *dev, device_attribute *, char *buffer) {
    return sysfs_emit(buffer, "%d\n", port_of(dev)->ops->blocks_num);
}

int64_t c2port_show_flash_block_size(device *dev, device_attribute *, char *buffer) {
    return sysfs_emit(buffer, "%d\n", port_of(dev)->ops->block_size);
}

int64_t c2port_show_flash_size(device *dev, device_attribute *, char *buffer) {
    return sysfs_emit(buffer, "%u\n", c2port_flash_size(port_of(dev)));
}

int64_t access_show(device *dev, device_attribute *, char *buffer) {
    return sysfs_emit(buffer, "%d\n", port_of(dev)->access);
}

int64_t access_store(device *dev, device_attribute *, const char *text, size_t count) {
    c2port_device *c2dev = port_of(dev);
    const c2port_ops *ops = c2dev->ops;
    int status = 0;
    if (sscanf(text, "%d", &status) != 1)
        return -EINVAL;
    mutex_lock(&c2dev->mutex);
    // Reduced to 0 or 1 first: storing 2 directly in the one-bit field would keep only its low
    // bit, which is 0.
    c2dev->access = status != 0;
    // The clock idles high; it must be high before the client hands the
    // wires over, or the target would see a reset.
    if (c2dev->access)
        ops->c2ck_set(c2dev, 1);
    // Releasing the wires takes just this call. When taking them, the direction is set only after
    // the client has handed them over, and C2D starts as an input, the state in which the
    // exchanges leave it.
    ops->access(c2dev, c2dev->access);
    if (c2dev->access)
        ops->c2d_dir(c2dev, 1);
    mutex_unlock(&c2dev->mutex);
    return static_cast<int64_t>(count);
}

int64_t c2port_store_reset(device *dev, device_attribute *, const char *, size_t count) {
    c2port_device *c2dev = port_of(dev);
    if (!c2dev->access)
        return -EBUSY;
    mutex_lock(&c2dev->mutex);
    c2port_reset_wires(c2dev);
    // From here the flash files answer -EBUSY until flash_access is written again, which repeats
    // the enable sequence.
    c2dev->flash_access = 0;
    mutex_unlock(&c2dev->mutex);
    return static_cast<int64_t>(count);
}

int64_t c2port_show_id(device *dev, char *buffer, u8 reg) {
    c2port_device *c2dev = port_of(dev);
    if (!c2dev->access)
        return -EBUSY;
    // The mutex covers both exchanges: another handler's address write between them would make the
    // data read return a different register.
    mutex_lock(&c2dev->mutex);
    c2port_write_ar(c2dev, reg);
    u8 data = 0;
    int error = c2port_read_dr(c2dev, &data);
    mutex_unlock(&c2dev->mutex);
    if (error < 0) {
        dev_err(dev, "cannot read from %s\n", c2dev->name);
        return error;
    }
    return sysfs_emit(buffer, "%d\n", data);
}

int64_t c2port_show_dev_id(device *dev, device_attribute *, char *buffer) {
    return c2port_show_id(dev, buffer, c2port_device_id);
}

int64_t c2port_show_rev_id(device *dev, device_attribute *, char *buffer) {
    return c2port_show_id(dev, buffer, c2port_rev_id);
}

int64_t c2port_show_flash_access(device *dev, device_attribute *, char *buffer) {
    return sysfs_emit(buffer, "%d\n", port_of(dev)->flash_access);
}

// Both bytes go to the same register, in this order, and a failed write stops the sequence. The
// delay is a busy wait, spent with the port's mutex held by the caller.
[[nodiscard]] int c2port_enable_flash(c2port_device *dev) {
    c2port_write_ar(dev, c2port_fpctl);
    if (int error = c2port_write_dr(dev, 0x02); error != 0)
        return error;
    if (int error = c2port_write_dr(dev, 0x01); error != 0)
        return error;
    // The target needs 20 ms before it takes programming commands.
    mdelay(25);
    return 0;
}

int64_t c2port_store_flash_access(device *dev, device_attribute *, const char *text, size_t count) {
    c2port_device *c2dev = port_of(dev);
    int status = 0;
    if (sscanf(text, "%d", &status) != 1)
        return -EINVAL;
    mutex_lock(&c2dev->mutex);
    int error = 0;
    if (!c2dev->access) {
        error = -EBUSY;
    } else {
        // Writing 0 only clears the flag and sends nothing to the target. A non-zero value runs
        // the enable sequence each time, even when the flag was already set.
        c2dev->flash_access = status != 0;
        if (c2dev->flash_access) {
            error = c2port_enable_flash(c2dev);
            // A target that did not take the sequence is not programmable.
            if (error != 0)
                c2dev->flash_access = 0;
        }
    }
    mutex_unlock(&c2dev->mutex);
    if (error < 0) {
        dev_err(dev, "cannot enable %s flash programming\n", c2dev->name);
        return error;
    }
    return static_cast<int64_t>(count);
}

// The target must accept the command with status 0x0d before the arming bytes go out, and each of
// those waits until the one before has been taken.
[[nodiscard]] int c2port_erase_flash(c2port_device *dev) {
    c2port_write_ar(dev, c2port_fpdat);
    c2port_write_dr_unchecked(dev, c2port_device_erase);
    if (int error = c2port_wait_input_idle(dev); error != 0)
        return error;
    if (int error = c2port_check_status(dev); error != 0)
        return error;
    // The arming bytes; the erase starts after the last.
    const u8 arming[] = {0xde, 0xad, 0xa5};
    for (u8 a : arming) {
        c2port_write_dr_unchecked(dev, a);
        if (int error = c2port_wait_input_idle(dev); error != 0)
            return error;
    }
    return c2port_await_result(dev);
}

int64_t c2port_store_flash_erase(device *dev, device_attribute *, const char *, size_t count) {
    c2port_device *c2dev = port_of(dev);
    if (!c2dev->access || !c2dev->flash_access)
        return -EBUSY;
    mutex_lock(&c2dev->mutex);
    int error = c2port_erase_flash(c2dev);
    mutex_unlock(&c2dev->mutex);
    if (error < 0) {
        dev_err(c2dev->dev, "cannot erase %s flash\n", c2dev->name);
        return error;
    }
    return static_cast<int64_t>(count);
}

// Bytes read (0 past the end of flash) or a negative error.
[[nodiscard]] int64_t c2port_read_flash(c2port_device *dev, char *buffer, int64_t offset,
                                        size_t count) {
    int64_t size = c2port_flash_size(dev);
    // Tested before the range check, so reading past the end is a plain end of file: with a
    // 15360-byte flash, offset 15360 returns 0. If the flash is larger than 64 KiB, offsets from
    // 0x10000 up to its end give -EINVAL instead.
    if (offset >= size)
        return 0;
    if (offset < 0 || offset >= addressable_flash)
        return -EINVAL;
    // Room ends at the flash's end or the 16-bit limit, whichever is nearer. Asking for 300 bytes
    // at offset 15300 of 15360 gives room, and so n, of 60; at offset 0 the cap of 128 applies.
    int64_t room = (size < addressable_flash ? size : addressable_flash) - offset;
    int64_t n = room < max_transfer ? room : max_transfer;
    if (static_cast<int64_t>(count) < n)
        n = static_cast<int64_t>(count);
    if (n == 0)
        return 0;
    if (int error = c2port_start_block_command(dev, c2port_block_read,
                                               static_cast<uint32_t>(offset), static_cast<u8>(n));
        error != 0)
        return error;
    for (int64_t i = 0; i < n; ++i) {
        if (int error = c2port_await_result(dev); error != 0)
            return error;
        u8 byte = 0;
        if (int error = c2port_read_dr(dev, &byte); error != 0)
            return error;
        buffer[i] = static_cast<char>(byte);
    }
    // This may be less than count: a reader that continues from offset + n gets 300 bytes as 128,
    // 128 and 44.
    return n;
}

int64_t c2port_read_flash_data(file *, kobject *kobj, bin_attribute *, char *buffer, int64_t offset,
                               size_t count) {
    c2port_device *c2dev = port_of(kobj);
    if (!c2dev->access || !c2dev->flash_access)
        return -EBUSY;
    mutex_lock(&c2dev->mutex);
    int64_t result = c2port_read_flash(c2dev, buffer, offset, count);
    mutex_unlock(&c2dev->mutex);
    if (result < 0)
        dev_err(c2dev->dev, "cannot read %s flash\n", c2dev->name);
    return result;
}

[[nodiscard]] int64_t c2port_write_flash(c2port_device *dev, const char *buffer, int64_t offset,
                                         size_t count) {
    int64_t size = c2port_flash_size(dev);
    // Unlike a read, a write at or past the end is an error rather than a count of 0.
    if (offset < 0 || offset >= size || offset >= addressable_flash)
        return -EINVAL;
    int64_t room = (size < addressable_flash ? size : addressable_flash) - offset;
    int64_t n =
        static_cast<int64_t>(count) < max_transfer ? static_cast<int64_t>(count) : max_transfer;
    if (room < n)
        n = room;
    if (int error = c2port_start_block_command(dev, c2port_block_write,
                                               static_cast<uint32_t>(offset), static_cast<u8>(n));
        error != 0)
        return error;
    for (int64_t i = 0; i < n; ++i) {
        // For flash bytes the write's own result is checked as well as the input poll. An error
        // midway does not tell the caller how many bytes were already sent.
        if (int error = c2port_write_dr(dev, static_cast<u8>(buffer[i])); error != 0)
            return error;
        if (int error = c2port_wait_input_idle(dev); error != 0)
            return error;
    }
    // The target signals once the last byte is programmed.
    if (int error = c2port_await_result(dev); error != 0)
        return error;
    return n;
}

int64_t c2port_write_flash_data(file *, kobject *kobj, bin_attribute *, char *buffer,
                                int64_t offset, size_t count) {
    c2port_device *c2dev = port_of(kobj);
    if (!c2dev->access || !c2dev->flash_access)
        return -EBUSY;
    mutex_lock(&c2dev->mutex);
    int64_t result = c2port_write_flash(c2dev, buffer, offset, count);
    mutex_unlock(&c2dev->mutex);
    if (result < 0)
        dev_err(c2dev->dev, "cannot write %s flash\n", c2dev->name);
    return result;
}

constinit device_attribute dev_attr_name = {{"name", 0444}, c2port_show_name, nullptr};
constinit device_attribute dev_attr_flash_blocks_num = {
    {"flash_blocks_num", 0444}, c2port_show_flash_blocks_num, nullptr};
constinit device_attribute dev_attr_flash_block_size = {
    {"flash_block_size", 0444}, c2port_show_flash_block_size, nullptr};
constinit device_attribute dev_attr_flash_size = {
    {"flash_size", 0444}, c2port_show_flash_size, nullptr};
constinit device_attribute dev_attr_access = {{"access", 0644}, access_show, access_store};
constinit device_attribute dev_attr_reset = {{"reset", 0200}, nullptr, c2port_store_reset};
constinit device_attribute dev_attr_dev_id = {{"dev_id", 0444}, c2port_show_dev_id, nullptr};
constinit device_attribute dev_attr_rev_id = {{"rev_id", 0444}, c2port_show_rev_id, nullptr};
constinit device_attribute dev_attr_flash_access = {
    {"flash_access", 0644}, c2port_show_flash_access, c2port_store_flash_access};
constinit device_attribute dev_attr_flash_erase = {
    {"flash_erase", 0200}, nullptr, c2port_store_flash_erase};

// The static size is 0 because this one record serves every port; c2port_bin_attr_size supplies
// the real size.
constinit bin_attribute bin_attr_flash_data = {
    {"flash_data", 0644}, 0, c2port_read_flash_data, c2port_write_flash_data};

constinit attribute *const c2port_attrs[] = {&dev_attr_name.attr,
                                             &dev_attr_flash_blocks_num.attr,
                                             &dev_attr_flash_block_size.attr,
                                             &dev_attr_flash_size.attr,
                                             &dev_attr_access.attr,
                                             &dev_attr_reset.attr,
                                             &dev_attr_dev_id.attr,
                                             &dev_attr_rev_id.attr,
                                             &dev_attr_flash_access.attr,
                                             &dev_attr_flash_erase.attr,
                                             nullptr};

constinit bin_attribute *const c2port_bin_attrs[] = {&bin_attr_flash_data, nullptr};

// Gives each port's flash_data file the size of that port's own flash, for example 512 x 30 =
// 15360 bytes.
size_t c2port_bin_attr_size(kobject *kobj, const bin_attribute *attr, int) {
    if (attr == &bin_attr_flash_data)
        return c2port_flash_size(port_of(kobj));
    return attr->size;
}

constinit const attribute_group c2port_group = {nullptr, c2port_attrs, c2port_bin_attrs,
                                                c2port_bin_attr_size};

constinit const attribute_group *const c2port_groups[] = {&c2port_group, nullptr};

void c2port_remove_id(int id) {
    rt_spin_lock(&c2port_idr_lock);
    (void)idr_remove(&c2port_idr, static_cast<uint32_t>(id));
    rt_spin_unlock(&c2port_idr_lock);
}

// Keeps at most 31 characters and always ends the string, so a 40-character name loses its last 9.
void copy_name(char *to, const char *from) {
    size_t i = 0;
    for (; i + 1 < c2port_name_size && from[i] != '\0'; ++i)
        to[i] = from[i];
    to[i] = '\0';
}

}  // namespace

// Incomplete operations are refused here because the wire code calls them without testing for
// null.
extern "C" c2port_device *c2port_device_register(const char *name, const c2port_ops *ops, void *) {
    if (ops == nullptr || ops->access == nullptr || ops->c2d_dir == nullptr ||
        ops->c2ck_set == nullptr || ops->c2d_get == nullptr || ops->c2d_set == nullptr)
        return static_cast<c2port_device *>(err_ptr(-EINVAL));

    auto *c2dev = static_cast<c2port_device *>(kzalloc(sizeof(c2port_device), GFP_KERNEL));
    if (c2dev == nullptr)
        return static_cast<c2port_device *>(err_ptr(-ENOMEM));

    // Memory is set aside with GFP_KERNEL before the lock is taken, since the allocation under it
    // uses GFP_ATOMIC. The two zeros ask for ids from 0 upwards with no upper limit of our own.
    idr_preload(GFP_KERNEL);
    rt_spin_lock(&c2port_idr_lock);
    int id = idr_alloc(&c2port_idr, c2dev, 0, 0, GFP_ATOMIC);
    rt_spin_unlock(&c2port_idr_lock);
    idr_preload_end();
    if (id < 0) {
        kfree(c2dev);
        return static_cast<c2port_device *>(err_ptr(id));
    }

    // The files appear as soon as the device exists, and their handlers may
    // run at once: the record must be complete before that.
    c2dev->id = id;
    c2dev->ops = ops;
    copy_name(c2dev->name, name);
    mutex_init(&c2dev->mutex, "&c2dev->mutex");
    c2dev->access = 0;
    c2dev->flash_access = 0;
    // Puts the wires in the released state that access = 0 records. No file exists yet, so the
    // mutex is not needed.
    ops->access(c2dev, 0);

    device *dev = device_create(c2port_class, nullptr, 0, c2dev, "c2port%d", id);
    if (is_err(dev)) {
        // Undone in reverse order: the idr must drop its pointer to the record before the record
        // is freed.
        c2port_remove_id(id);
        kfree(c2dev);
        return static_cast<c2port_device *>(static_cast<void *>(dev));
    }
    c2dev->dev = dev;

    dev_info(dev, "C2 port %s added\n", c2dev->name);
    dev_info(dev, "%s flash has %d blocks x %d bytes (%u bytes total)\n", c2dev->name,
             ops->blocks_num, ops->block_size, c2port_flash_size(c2dev));
    return c2dev;
}
EXPORT_SYMBOL(c2port_device_register);

extern "C" void c2port_device_unregister(c2port_device *c2dev) {
    if (c2dev == nullptr)
        return;
    dev_info(c2dev->dev, "C2 port %s removed\n", c2dev->name);
    // The device goes first: until its files are gone (and their handlers
    // done) its name still holds the id.
    device_unregister(c2dev->dev);
    // Returned any earlier, the id could go to a new port, whose device would then ask for a name
    // such as c2port0 that is still taken.
    c2port_remove_id(c2dev->id);
    kfree(c2dev);
}
EXPORT_SYMBOL(c2port_device_unregister);

extern "C" int init_module() {
    pr_info("Tessal Labs C2 port support v. %s - (C) Velto\n", driver_version);
    spin_lock_init(&c2port_idr_lock);
    c2port_class = class_create(driver_name);
    if (is_err(c2port_class)) {
        pr_err("c2port: failed to allocate class\n");
        return ptr_err(c2port_class);
    }
    // Must be set before the first port is registered, because device_create adds the class's
    // groups while it makes the device.
    c2port_class->dev_groups = c2port_groups;
    return 0;
}

// Ports must be gone by now: their clients unregister them, and nothing here does it for them.
extern "C" void cleanup_module() {
    class_destroy(c2port_class);
}
