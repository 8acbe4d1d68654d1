// Device classes and the attribute files of their devices: plain files whose
// show handlers fill one page and whose store handlers take the written text,
// and raw files read and written at an offset.
#pragma once

#include <velto/device.h>

#ifndef EACCES
#define EACCES 13
#endif

inline constexpr size_t sysfs_page_size = 4096;

struct attribute {
    const char *name;
    uint16_t mode;  // 0444 readable, 0200 writable by its owner, ...
};
static_assert(sizeof(attribute) == 16);

struct device_attribute {
    attribute attr;
    // Bytes placed in the one-page buffer, or a negative error.
    int64_t (*show)(device *dev, device_attribute *attr, char *buffer);
    // The byte count taken (normally all of it), or a negative error.
    int64_t (*store)(device *dev, device_attribute *attr, const char *text, size_t count);
};
static_assert(sizeof(device_attribute) == 32);

// The object behind a device's files, as raw file handlers see it.
struct kobject {
    device *dev;
};

[[nodiscard]] inline device *kobj_to_dev(kobject *kobj) {
    return kobj->dev;
}

struct file;

struct bin_attribute {
    attribute attr;
    size_t size;  // the declared size, unless the group's bin_size says otherwise
    int64_t (*read)(file *filp, kobject *kobj, bin_attribute *attr, char *buffer, int64_t offset,
                    size_t count);
    int64_t (*write)(file *filp, kobject *kobj, bin_attribute *attr, char *buffer, int64_t offset,
                     size_t count);
};
static_assert(sizeof(bin_attribute) == 40);

struct attribute_group {
    const char *name;                 // null: the files sit in the device's own folder
    attribute *const *attrs;          // null-terminated; each is a device_attribute's attr
    bin_attribute *const *bin_attrs;  // null-terminated
    // The size of raw file `n` of this group on the object.
    size_t (*bin_size)(kobject *kobj, const bin_attribute *attr, int n);
};
static_assert(sizeof(attribute_group) == 32);

struct device_class {
    const char *name;
    const attribute_group *const *dev_groups;  // null-terminated; every device gets them
    void *core;                                // the kernel core's own bookkeeping
};
static_assert(sizeof(device_class) == 24);

using device_number = uint32_t;

extern "C" [[nodiscard]] device_class *class_create(const char *name);  // or an error pointer
extern "C" void class_destroy(device_class *cls);

// A device of the class named by `format`, its files made visible at once.
// Returns the device or an error pointer.
extern "C" [[nodiscard]] device *device_create(device_class *cls, device *parent,
                                               device_number devt, void *drvdata,
                                               const char *format, ...)
    __attribute__((format(printf, 5, 6)));
// Removes the device's files, waiting for handlers still running in them,
// then the device itself.
extern "C" void device_unregister(device *dev);

inline void dev_set_drvdata(device *dev, void *data) {
    dev->driver_data = data;
}

[[nodiscard]] inline void *dev_get_drvdata(const device *dev) {
    return dev->driver_data;
}

// Formats into a show handler's page buffer; returns the bytes written
// (never more than the page holds).
extern "C" int sysfs_emit(char *buffer, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
