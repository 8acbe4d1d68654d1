// A stand-in for the kernel core's module loader and the services modules
// use: it loads real module files (signed ELF64 relocatable objects) into
// memory below 2 GiB, links them against its own services and other modules'
// exports, and runs them. Tests and the kcore tool drive it through this
// interface; the services themselves are declared by include/velto/.
#pragma once

#include <velto/acpi.h>
#include <velto/crypto.h>
#include <velto/leds.h>
#include <velto/platform_device.h>

#include <cstdint>
#include <string>
#include <vector>

// ---- Loading ----

struct loaded_module;

struct load_result {
    int error;            // 0 or a negative error number
    std::string message;  // why the load was refused (also in the kernel log)
    loaded_module *module;
};

// The certificate that module signatures must verify against (PEM).
void kcore_set_certificate(const std::string &pem_path);

// Loads a module file; `arguments` are "name=value" words separated by blanks.
[[nodiscard]] load_result kcore_load_file(const std::string &path,
                                          const std::string &arguments = "");
[[nodiscard]] load_result kcore_load_image(const std::vector<uint8_t> &file,
                                           const std::string &label,
                                           const std::string &arguments = "");

struct unload_report {
    int error;              // 0, or -ENOENT / -EBUSY when nothing was unloaded
    uint64_t leaked_bytes;  // memory the module still owned after cleanup_module
    uint32_t leaked_blocks;
    uint32_t leftover_objects;  // drivers, algorithms and LEDs it left registered
};

[[nodiscard]] unload_report kcore_unload(const std::string &name);

[[nodiscard]] loaded_module *kcore_find_module(const std::string &name);
[[nodiscard]] bool kcore_modules_empty();
[[nodiscard]] std::string kcore_modinfo(const loaded_module *module, const std::string &key);
[[nodiscard]] std::vector<std::string> kcore_modinfo_all(const loaded_module *module,
                                                         const std::string &key);
[[nodiscard]] const void *kcore_module_symbol(const loaded_module *module, const std::string &name);

// Unloads every module and clears every service's state (tests call it
// between cases).
void kcore_reset();

// ---- File checks (shared by the loader and the build) ----

struct file_check {
    int error;
    std::string message;
};

// The build-time check of an unsigned module object: ELF shape, relocation
// types, no constructor sections, a module record and its metadata.
[[nodiscard]] file_check kcore_check_object(const std::vector<uint8_t> &object);

// The 12-byte signature record and the closing magic after the PKCS#7 data.
[[nodiscard]] std::vector<uint8_t> kcore_signature_trailer(uint32_t pkcs7_length);

// ---- Kernel log ----

struct log_record {
    int level;           // 0-7; 4 ("warning") when the text carried none
    std::string prefix;  // "driver device" for device messages, else empty
    std::string text;    // without the level prefix
};

[[nodiscard]] const std::vector<log_record> &kcore_log();
void kcore_log_clear();
[[nodiscard]] std::string kcore_log_text();  // one line per record, for people
[[nodiscard]] bool kcore_log_contains(const std::string &fragment);

// Dynamic debug: switch the debug sites of a module (all, or one function's).
// Returns the number of sites changed.
uint32_t kcore_dynamic_debug(const std::string &module, const std::string &function, bool on);

// ---- Memory ----

// The allocation made `skip` allocations from now fails, once.
void kcore_fail_allocation(uint32_t skip = 0);
void kcore_cancel_allocation_failure();

struct memory_account {
    uint64_t live_bytes;
    uint32_t live_blocks;
    uint64_t total_allocations;
};

[[nodiscard]] memory_account kcore_memory_of(const std::string &module);

inline constexpr uint8_t kcore_poison_fresh = 0x5a;  // uninitialised new block
inline constexpr uint8_t kcore_poison_freed = 0x6b;  // freed block

// ---- Tasks, interrupts and time ----

// The task that the next service calls run as (lock owners are tasks).
void kcore_set_current_task(uintptr_t task);
[[nodiscard]] bool kcore_interrupts_enabled();
[[nodiscard]] uint64_t kcore_clock_ns();

// ---- Platform bus, ACPI, LED class ----

// A fake ACPI object with methods that record their arguments and answer the
// statuses given (then `status` for every further call).
struct acpi_method_script {
    acpi_status status;
    std::vector<acpi_status> first_statuses;
    std::vector<uint64_t> arguments;  // one per call
};

[[nodiscard]] acpi_device *kcore_acpi_add_device(const std::string &path);
acpi_method_script *kcore_acpi_set_method(acpi_device *device, const std::string &method,
                                          acpi_status status);

// Adds a platform device below `parent` (the platform bus root when null) and
// binds a matching driver.
[[nodiscard]] platform_device *kcore_platform_device_add(const std::string &name, device *parent);
void kcore_platform_device_remove(platform_device *device);
void kcore_platform_unbind(platform_device *device);
[[nodiscard]] bool kcore_platform_bound(const platform_device *device);

[[nodiscard]] led_classdev *kcore_led_find(const std::string &name);
// The class device's "brightness" file: a write returns the byte count or a
// negative error.
[[nodiscard]] int64_t kcore_led_write(const std::string &name, const std::string &text);
[[nodiscard]] std::string kcore_led_read(const std::string &name, const std::string &file);
// The next LED registration fails with `error`.
void kcore_led_fail_next_registration(int error);

// ---- Crypto layer ----

struct kcore_comp;

[[nodiscard]] const crypto_alg *kcore_crypto_find(const std::string &name);
[[nodiscard]] uint32_t kcore_crypto_algorithms();
// Streams per algorithm (one per processor of the stand-in).
inline constexpr uint32_t kcore_crypto_streams = 2;

// Allocates a transform of the best algorithm named `name`; null with *error
// set on failure.
[[nodiscard]] kcore_comp *kcore_crypto_alloc(const std::string &name, int *error);
void kcore_crypto_free(kcore_comp *tfm);
[[nodiscard]] int kcore_crypto_compress(kcore_comp *tfm, const uint8_t *source, uint32_t length,
                                        uint8_t *destination, uint32_t *destination_length);
[[nodiscard]] int kcore_crypto_decompress(kcore_comp *tfm, const uint8_t *source, uint32_t length,
                                          uint8_t *destination, uint32_t *destination_length);
[[nodiscard]] uint32_t kcore_crypto_live_contexts();
