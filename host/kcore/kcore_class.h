// Device classes and attribute files of the stand-in, as tests and the kcore
// tool reach them: a file is named "DEVICE/FILE" (e.g. "c2port0/dev_id"),
// read and written with the permissions its mode gives (no read without a
// read bit, no write without a write bit), the way a shell would.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct attr_read_result {
    int64_t result;    // bytes shown, or a negative error
    std::string text;  // what the show handler put in its page
};

[[nodiscard]] attr_read_result kcore_attr_read(const std::string &path);
// The byte count the store handler took, or a negative error (-ENOENT for no
// such file, -EACCES when the mode forbids, -ENODEV while the device goes).
[[nodiscard]] int64_t kcore_attr_write(const std::string &path, const std::string &text);

// Raw files: one handler call at `offset` for at most one page.
[[nodiscard]] int64_t kcore_attr_read_at(const std::string &path, int64_t offset, size_t count,
                                         std::vector<uint8_t> *out);
[[nodiscard]] int64_t kcore_attr_write_at(const std::string &path, int64_t offset,
                                          const std::vector<uint8_t> &bytes);
// The raw file's size, or a negative error.
[[nodiscard]] int64_t kcore_attr_size(const std::string &path);

// The files of a device ("name 0444", "flash_data 0644 raw"), in order.
[[nodiscard]] std::vector<std::string> kcore_attr_list(const std::string &device);
// The devices of a class, in creation order; empty when there is no class.
[[nodiscard]] std::vector<std::string> kcore_class_devices(const std::string &class_name);
[[nodiscard]] bool kcore_class_exists(const std::string &class_name);

// Failures injected once into the next call of the service.
enum class kcore_class_step { class_create, device_create, idr_alloc };
void kcore_class_fail_next(kcore_class_step step, int error);

// Handlers running in the files of a device.
[[nodiscard]] uint32_t kcore_attr_active(const std::string &device);

// A service a test double offers to modules (e.g. the wires of a simulated
// chip), by the name they import.
void kcore_add_service(const char *name, const void *address);
