// State shared by the stand-in's loader and services.
#pragma once

#include <velto/printk.h>

#include <cstdarg>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "host/kcore/kcore.h"

struct export_entry {
    std::string name;
    const void *address;
};

struct loaded_module {
    std::string name;
    uint8_t *memory;  // one mapping below 2 GiB holding every allocated section
    uint64_t memory_size;
    module *record;
    int (*init)();  // the record's entries as checked at load
    void (*exit)();
    std::vector<std::pair<std::string, std::string>> modinfo;
    std::vector<export_entry> exports;
    std::vector<_ddebug *> debug_sites;
    std::vector<std::string> depends;  // modules it holds: named by `depends` or imported from
    std::vector<std::pair<std::string, const void *>> symbols;  // defined globals
    uint32_t users;  // modules that import from it, transforms that hold it
};

// Everything of a load that reads the module object: the checks of its
// shape and metadata, layout, copy, symbol resolution, relocation and the
// checks of its record and tables. The module is neither registered nor run;
// kcore_discard takes it back.
[[nodiscard]] load_result kcore_link_object(const uint8_t *object, uint64_t size,
                                            const std::string &label, const std::string &arguments);
void kcore_discard(loaded_module *module);

// A service the stand-in exports to modules by name.
struct service_entry {
    const char *name;
    const void *address;
};

[[nodiscard]] const std::vector<service_entry> &kcore_services();

// Loaded modules in load order.
[[nodiscard]] std::vector<loaded_module *> &kcore_modules();

// The module whose memory holds `address`, or null (the stand-in itself).
[[nodiscard]] loaded_module *kcore_module_at(const void *address);
[[nodiscard]] loaded_module *kcore_module_of_record(const module *record);

// Calls from the stand-in into module code go through kcore_call, so that
// services can tell which module is running even when the module reached
// them by a tail call (its own return address then being the stand-in's).
// A call returns with the locks and the interrupt state it was entered
// with: kcore_leave_module reports one that does not, naming the module.
struct kcore_call_state {
    uint32_t locks_held;
    bool interrupts_enabled;
};
[[nodiscard]] kcore_call_state kcore_enter_module(const void *code);
void kcore_leave_module(const void *code, kcore_call_state entered);
[[nodiscard]] loaded_module *kcore_running_module();
[[nodiscard]] uint32_t kcore_locks_held();

template <typename R, typename... P, typename... A>
R kcore_call(R (*function)(P...), A &&...arguments) {
    auto code = reinterpret_cast<const void *>(function);
    kcore_call_state entered = kcore_enter_module(code);
    if constexpr (std::is_void_v<R>) {
        function(std::forward<A>(arguments)...);
        kcore_leave_module(code, entered);
    } else {
        R result = function(std::forward<A>(arguments)...);
        kcore_leave_module(code, entered);
        return result;
    }
}

// The module that made a service call: the one holding the return address,
// else the one the stand-in is running.
[[nodiscard]] loaded_module *kcore_caller_module(const void *return_address);

// Misuse that a real kernel would report as a bug: prints and aborts.
[[noreturn]] void kcore_bug(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Services that may sleep call this first.
void kcore_might_sleep(const char *service);

void kcore_log_add(int level, const std::string &prefix, const std::string &text);
void kcore_log_printf(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
[[nodiscard]] std::string kcore_vformat(const char *format, va_list arguments);

// Memory: blocks owned by a module (or by the stand-in when owner is empty).
[[nodiscard]] void *kcore_allocate(uint64_t size, uint32_t flags, const void *caller);
void kcore_release(const void *block);
[[nodiscard]] std::vector<std::pair<const void *, uint64_t>> kcore_blocks_of(
    const std::string &owner);
void kcore_memory_reset();
// Aborts when a block in the quarantine of freed blocks was written to.
void kcore_check_quarantine();

// Objects a module left registered at unload; each service also drops them.
[[nodiscard]] uint32_t kcore_bus_leftovers(const module *owner);
[[nodiscard]] uint32_t kcore_crypto_leftovers(const module *owner);
[[nodiscard]] uint32_t kcore_class_leftovers(const module *owner);
void kcore_bus_reset();
void kcore_class_reset();
void kcore_crypto_reset();
void kcore_cpu_reset();

// ---- Processors, interrupt lines, network layer (net/irq/smp) ----

// The task and the locks held on the calling processor.
[[nodiscard]] uintptr_t kcore_current_task();
[[nodiscard]] uint32_t kcore_locks_held();
// True while kcore_run_on_processors runs more than one processor.
[[nodiscard]] bool kcore_processors_running();
// Interrupts raised while their line could not be served run here, once the
// calling processor holds no lock.
void kcore_irq_deliver_pending();
void kcore_irq_reset();
void kcore_net_reset();
[[nodiscard]] const std::vector<service_entry> &kcore_net_services();
