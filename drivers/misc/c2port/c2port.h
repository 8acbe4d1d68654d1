// The C2 port class's interface for client drivers: a client fills in a
// c2port_ops record for its wires and registers a port with it.
#pragma once

#include <velto/locks.h>
#include <velto/sysfs.h>

struct c2port_device;

// Kept by reference: the record stays the client's and must outlive the port.
struct c2port_ops {
    u16 block_size;  // bytes per flash block
    u16 blocks_num;  // number of flash blocks
    // Hand the wires to C2 use (1) or release them (0).
    void (*access)(c2port_device *dev, int status);
    // 0: drive C2D; 1: C2D is an input.
    void (*c2d_dir)(c2port_device *dev, int dir);
    // The level of C2D, non-zero when high.
    int (*c2d_get)(c2port_device *dev);
    void (*c2d_set)(c2port_device *dev, int level);
    void (*c2ck_set)(c2port_device *dev, int level);
};
static_assert(sizeof(c2port_ops) == 48);

inline constexpr size_t c2port_name_size = 32;

// One per port, owned by the class module.
struct c2port_device {
    uint32_t access : 1;        // the wires are in C2 use
    uint32_t flash_access : 1;  // flash programming is enabled
    int id;
    char name[c2port_name_size];
    const c2port_ops *ops;
    struct mutex mutex;  // serialises every exchange on the wires
    device *dev;         // the class device "c2port<id>"
    void *private_data;
};
static_assert(sizeof(c2port_device) == 96);
static_assert(offsetof(c2port_device, name) == 8);
static_assert(offsetof(c2port_device, mutex) == 48);
static_assert(offsetof(c2port_device, private_data) == 88);

// The new port, or an error pointer (-EINVAL for missing operations).
extern "C" [[nodiscard]] c2port_device *c2port_device_register(const char *name,
                                                               const c2port_ops *ops,
                                                               void *devdata);
// Removes the port's device, waiting for file handlers still running, and
// frees the record. A null port is ignored.
extern "C" void c2port_device_unregister(c2port_device *dev);
