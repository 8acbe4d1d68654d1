// The module record, the metadata table, parameters and the export table: the
// records of a module file that the kernel core's loader reads.
#pragma once

#include <velto/types.h>

// Filled by the build for every module (the generated record file) and found
// by the loader in the section ".this_module".
struct module {
    char name[56];
    int (*init)();
    void (*exit)();
};
static_assert(sizeof(module) == 72);
static_assert(offsetof(module, init) == 56);

extern "C" module __this_module __attribute__((section(".this_module")));
#define THIS_MODULE (&__this_module)

// The metadata table: NUL-terminated "key=value" texts in ".modinfo".
#define MODULE_INFO(key, value)                                                                  \
    [[gnu::section(".modinfo"), gnu::used, gnu::aligned(1)]] static constexpr char VELTO_UNIQUE( \
        velto_modinfo_)[] = #key "=" value

#define MODULE_DESCRIPTION(text) MODULE_INFO(description, text)
#define MODULE_ALIAS(text) MODULE_INFO(alias, text)
#define MODULE_PARM_DESC(param, text) MODULE_INFO(parm, #param ":" text)

// Exports: one kernel_symbol per symbol in "__ksymtab", its name in
// "__ksymtab_strings". No namespaces are used.
struct kernel_symbol {
    const void *value;
    const char *name;
    const char *name_space;
};
static_assert(sizeof(kernel_symbol) == 24);

// A function address converted to `const void*` is not a core constant
// expression, so the entry cannot be constinit; the module check still refuses
// any object whose tables would need run-time construction.
#define EXPORT_SYMBOL(symbol)                                                                \
    [[gnu::section("__ksymtab_strings"), gnu::used,                                          \
      gnu::aligned(1)]] static constexpr char VELTO_CAT(velto_kstrtab_, symbol)[] = #symbol; \
    [[gnu::section("__ksymtab"), gnu::used, gnu::aligned(8)]] static const kernel_symbol     \
    VELTO_CAT(velto_ksymtab_, symbol) = {reinterpret_cast<const void *>(&symbol),            \
                                         VELTO_CAT(velto_kstrtab_, symbol), nullptr}

// Parameters: one kernel_param per parameter in "__param", set by the loader
// from the load arguments before init_module runs.
struct kernel_param;

struct kernel_param_ops {
    uint32_t flags;
    int (*set)(const char *value, const kernel_param *param);
    int (*get)(char *buffer, const kernel_param *param);
    void (*free)(void *argument);
};
static_assert(sizeof(kernel_param_ops) == 32);

struct kernel_param {
    const char *name;
    module *mod;
    const kernel_param_ops *ops;
    uint16_t perm;
    int8_t level;
    uint8_t flags;
    void *arg;
};
static_assert(sizeof(kernel_param) == 40);
static_assert(offsetof(kernel_param, arg) == 32);

extern "C" const kernel_param_ops param_ops_int;

// module_param(name, int, perm): the variable `name` becomes a parameter of
// the same name; perm is the mode of its file (0 = no file).
#define module_param(variable, type, permission)                                                \
    MODULE_INFO(parmtype, #variable ":" #type);                                                 \
    [[gnu::section("__param"), gnu::used, gnu::aligned(8)]] static constinit const kernel_param \
    VELTO_CAT(velto_param_, variable) = {                                                       \
        #variable, THIS_MODULE, &VELTO_CAT(param_ops_, type), (permission), -1, 0, &(variable)}

// The module's two entries, named by the build's generated record.
extern "C" int init_module();
extern "C" void cleanup_module();
