// Basic types, error numbers and error pointers shared by the modules and the
// kernel core that loads them.
#pragma once

#include <stddef.h>
#include <stdint.h>

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;
using s8 = int8_t;
using s16 = int16_t;
using s32 = int32_t;
using s64 = int64_t;

// Error numbers, negated in results. The values are the host's too, so the
// stand-in can include both this header and <errno.h>.
#ifndef ENOENT
#define ENOENT 2
#endif
#ifndef EIO
#define EIO 5
#endif
#ifndef ENOEXEC
#define ENOEXEC 8
#endif
#ifndef ENOMEM
#define ENOMEM 12
#endif
#ifndef EBUSY
#define EBUSY 16
#endif
#ifndef EEXIST
#define EEXIST 17
#endif
#ifndef ENODEV
#define ENODEV 19
#endif
#ifndef EINVAL
#define EINVAL 22
#endif
#ifndef ENOSPC
#define ENOSPC 28
#endif
#ifndef ERANGE
#define ERANGE 34
#endif
#ifndef ENODATA
#define ENODATA 61
#endif
#ifndef EBADMSG
#define EBADMSG 74
#endif
#ifndef ENOKEY
#define ENOKEY 126
#endif
#ifndef EKEYREJECTED
#define EKEYREJECTED 129
#endif

// A pointer result in the top 4,095 values of the address space carries a
// negative error number instead of an address.
inline constexpr uint64_t max_errno = 4095;

[[nodiscard]] inline void *err_ptr(int64_t error) {
    return reinterpret_cast<void *>(static_cast<intptr_t>(error));
}

[[nodiscard]] inline bool is_err(const void *pointer) {
    return reinterpret_cast<uintptr_t>(pointer) >= static_cast<uintptr_t>(-max_errno);
}

[[nodiscard]] inline bool is_err_or_null(const void *pointer) {
    return pointer == nullptr || is_err(pointer);
}

[[nodiscard]] inline int ptr_err(const void *pointer) {
    return static_cast<int>(reinterpret_cast<intptr_t>(pointer));
}

// The record of type `type` whose field `member` lies at `pointer`.
#define container_of(pointer, type, member) \
    reinterpret_cast<type *>(reinterpret_cast<uintptr_t>(pointer) - offsetof(type, member))

#define VELTO_CAT_(a, b) a##b
#define VELTO_CAT(a, b) VELTO_CAT_(a, b)
#define VELTO_UNIQUE(prefix) VELTO_CAT(prefix, __COUNTER__)
