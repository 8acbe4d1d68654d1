// The stand-in's device classes and attribute files, the id allocator, and
// the text helpers their handlers use (sysfs_emit, sscanf).
#include <velto/idr.h>
#include <velto/sysfs.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "host/kcore/kcore_class.h"
#include "host/kcore/kcore_internal.h"
#include "host/kcore/tasks.h"

namespace {

// Keeps device classes, runs the handlers behind their attribute files, hands out ids and provides
// the text helpers for those handlers. All of it rests on one class_state, where classes own their
// devices. A file call resolves a "device/file" path through the groups of the device's class,
// checks mode and handler, and then calls the handler through run_handler, which counts it.
// device_unregister blocks new calls, waits until that count is zero and only then destroys the
// device. A class must be empty before class_destroy.
constexpr uint16_t mode_read = 0444;
// Any one write bit is enough: 0644 & 0222 leaves 0200, so such a file counts as writable.
constexpr uint16_t mode_write = 0222;

// dev.name points into name and dev's driver field at subsystem, and callers hold &dev, so the
// record must stay at one address until it is removed.
struct class_device {
    device dev;
    device_driver subsystem;  // names the class in the device's log messages
    kobject kobj;
    std::string name;
    device_class *cls;
    module *owner;    // the module that created it
    uint32_t active;  // handlers running in its files
    bool removing;    // new file calls are refused
};

// cls is the handle given to callers, and its name points into name. Destroying the entry destroys
// its devices too.
struct class_entry {
    device_class cls;
    std::string name;
    module *owner;
    std::vector<std::unique_ptr<class_device>> devices;
};

// Maps each id in use to the caller's pointer; the pointers are not owned.
struct idr_table {
    std::map<uint32_t, void *> ids;
};

struct class_state {
    std::vector<std::unique_ptr<class_entry>> classes;
    std::vector<std::unique_ptr<idr_table>> tables;
    // Preload sections now open, shared by all idr tables.
    uint32_t preloads = 0;
    // One planted error for each kcore_class_step, indexed by its value; zero means none.
    int fail[3] = {0, 0, 0};
};

class_state &state() {
    static class_state s;
    return s;
}

// Reads and clears the slot, so a planted error hits exactly one call.
int take_failure(kcore_class_step step) {
    int &slot = state().fail[static_cast<int>(step)];
    int error = slot;
    slot = 0;
    return error;
}

// The address must be taken in the exported function itself; taken in a helper, it would point
// into the core and not at the module that called. Gives null when no module is found for it.
module *owner_of(const void *return_address) {
    loaded_module *m = kcore_caller_module(return_address);
    return m != nullptr ? m->record : nullptr;
}

// Compares addresses without following cls, so an unknown pointer is harmless here and gives null.
class_entry *entry_of(const device_class *cls) {
    for (auto &c : state().classes) {
        if (&c->cls == cls)
            return c.get();
    }
    return nullptr;
}

// Names are unique within a class only. If two classes hold the same name, the class created first
// wins.
class_device *find_device(const std::string &name) {
    for (auto &c : state().classes) {
        for (auto &d : c->devices) {
            if (d->name == name)
                return d.get();
        }
    }
    return nullptr;
}

class_device *device_record(const device *dev) {
    for (auto &c : state().classes) {
        for (auto &d : c->devices) {
            if (&d->dev == dev)
                return d.get();
        }
    }
    return nullptr;
}

// A file of a device: a plain attribute or a raw one, with the group that
// holds it and the raw file's index within the group.
struct file_ref {
    class_device *device = nullptr;
    // After a successful find_file exactly one of plain and raw is set, which is how callers tell
    // the two kinds apart.
    device_attribute *plain = nullptr;
    bin_attribute *raw = nullptr;
    const attribute_group *group = nullptr;
    int raw_index = 0;
};

// Splits at the first slash: "dev0/mode" gives device "dev0" and file "mode". The group list and
// the attribute lists in it end with a null pointer, and a missing list counts as empty. *out is
// written only on success.
int find_file(const std::string &path, file_ref *out) {
    size_t slash = path.find('/');
    if (slash == std::string::npos)
        return -ENOENT;
    class_device *d = find_device(path.substr(0, slash));
    if (d == nullptr)
        return -ENOENT;
    std::string file = path.substr(slash + 1);
    const attribute_group *const *groups = d->cls->dev_groups;
    for (size_t g = 0; groups != nullptr && groups[g] != nullptr; ++g) {
        const attribute_group *group = groups[g];
        for (size_t i = 0; group->attrs != nullptr && group->attrs[i] != nullptr; ++i) {
            // The group lists bare attributes; container_of steps back to the device_attribute
            // around one, so each listed attribute must be the attr member of such an object.
            if (file == group->attrs[i]->name) {
                *out = {d, container_of(group->attrs[i], device_attribute, attr), nullptr, group,
                        0};
                return 0;
            }
        }
        for (size_t i = 0; group->bin_attrs != nullptr && group->bin_attrs[i] != nullptr; ++i) {
            if (file == group->bin_attrs[i]->attr.name) {
                *out = {d, nullptr, group->bin_attrs[i], group, static_cast<int>(i)};
                return 0;
            }
        }
    }
    return -ENOENT;
}

// A raw file whose mode has one of `mode_bits`, at an offset in range.
int find_raw_file(const std::string &path, int64_t offset, uint16_t mode_bits, file_ref *out) {
    // The order decides which error wins: -ENOENT for a missing file, -EINVAL for a plain one,
    // -EACCES for the mode, and last -EINVAL for a negative offset.
    if (int error = find_file(path, out); error != 0)
        return error;
    if (out->raw == nullptr)
        return -EINVAL;
    if ((out->raw->attr.mode & mode_bits) == 0)
        return -EACCES;
    return offset < 0 ? -EINVAL : 0;
}

// Runs a handler unless the device is going; removal waits for it.
template <typename F>
int64_t run_handler(class_device *d, F &&handler) {
    if (d->removing)
        return -ENODEV;
    // A handler may let other tasks run, so the count tells device_unregister that the device is
    // still in use.
    ++d->active;
    int64_t result = handler();
    --d->active;
    return result;
}

// One page, aligned as a page, for show handlers and for the written text.
struct page_buffer {
    char *bytes;
    // The alignment is what sysfs_emit checks for. The zero fill ends written text with a NUL and
    // keeps bytes a handler did not set at zero.
    page_buffer()
        : bytes(static_cast<char *>(std::aligned_alloc(sysfs_page_size, sysfs_page_size))) {
        std::memset(bytes, 0, sysfs_page_size);
    }
    ~page_buffer() { std::free(bytes); }
    // A copy would free the same page twice.
    page_buffer(const page_buffer &) = delete;
    page_buffer &operator=(const page_buffer &) = delete;
};

// A group's bin_size callback takes precedence over the fixed size; the index tells it which of
// the group's raw files is meant.
int64_t raw_size(const file_ref &f) {
    if (f.group->bin_size != nullptr)
        return static_cast<int64_t>(kcore_call(f.group->bin_size, &f.device->kobj,
                                               static_cast<const bin_attribute *>(f.raw),
                                               f.raw_index));
    return static_cast<int64_t>(f.raw->size);
}

// Four octal digits, so 0444 reads "0444". The largest 16-bit mode needs six, which still fits the
// buffer.
std::string mode_text(uint16_t mode) {
    char text[8];
    std::snprintf(text, sizeof(text), "%04o", mode);
    return text;
}

void remove_device(class_device *d) {
    class_entry *c = entry_of(d->cls);
    for (auto it = c->devices.begin(); it != c->devices.end(); ++it) {
        if (it->get() == d) {
            c->devices.erase(it);
            return;
        }
    }
}

// The table is made on first use and remembered in ids->core. class_state owns it, not the idr.
idr_table *table_of(idr *ids) {
    if (ids->core == nullptr) {
        state().tables.push_back(std::make_unique<idr_table>());
        ids->core = state().tables.back().get();
    }
    return static_cast<idr_table *>(ids->core);
}

// The range runs from tab to carriage return and takes in line feed, vertical tab and form feed.
bool is_blank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// One decimal number of the kind "%d" takes (blanks, an optional sign,
// digits); false when there is none or it does not fit an int.
bool scan_number(const char **at, int *out) {
    // Works on a copy, so a failed scan leaves both the position and *out as they were.
    const char *p = *at;
    while (is_blank(*p))
        ++p;
    bool negative = false;
    if (*p == '-' || *p == '+') {
        negative = *p == '-';
        ++p;
    }
    if (*p < '0' || *p > '9')
        return false;
    int64_t value = 0;
    // The negative range is one larger: "-2147483648" is accepted, "2147483648" is not. Checking
    // after each digit also keeps value far from overflowing 64 bits.
    int64_t limit = negative ? -static_cast<int64_t>(INT_MIN) : INT_MAX;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > limit)
            return false;
    }
    *out = static_cast<int>(negative ? -value : value);
    *at = p;
    return true;
}

}  // namespace

// ---- Control ----

attr_read_result kcore_attr_read(const std::string &path) {
    file_ref f;
    if (int error = find_file(path, &f); error != 0)
        return {error, ""};
    if (f.plain == nullptr)
        return {-EINVAL, ""};  // raw files are read at an offset
    // Both the mode and a show handler are needed; either one missing gives the same error.
    if ((f.plain->attr.mode & mode_read) == 0 || f.plain->show == nullptr)
        return {-EACCES, ""};
    kcore_might_sleep("attribute read");
    page_buffer page;
    int64_t result = run_handler(
        f.device, [&] { return kcore_call(f.plain->show, &f.device->dev, f.plain, page.bytes); });
    if (result > static_cast<int64_t>(sysfs_page_size))
        kcore_bug("show handler of %s returned %lld bytes, more than its page", path.c_str(),
                  static_cast<long long>(result));
    // Covers errors from the handler as well as -ENODEV from run_handler for a device being
    // removed.
    if (result < 0)
        return {result, ""};
    // The returned length decides how much text is taken; a NUL inside it does not end it.
    return {result, std::string(page.bytes, static_cast<size_t>(result))};
}

// Returns what the store handler returns, which need not be the length of the text.
int64_t kcore_attr_write(const std::string &path, const std::string &text) {
    file_ref f;
    if (int error = find_file(path, &f); error != 0)
        return error;
    if (f.plain == nullptr)
        return -EINVAL;
    if ((f.plain->attr.mode & mode_write) == 0 || f.plain->store == nullptr)
        return -EACCES;
    kcore_might_sleep("attribute write");
    // The text reaches the handler NUL-terminated, cut to what a page holds.
    size_t count = text.size() < sysfs_page_size ? text.size() : sysfs_page_size - 1;
    // At most sysfs_page_size - 1 bytes are copied into the zeroed page, so at least one NUL
    // always follows them.
    page_buffer page;
    std::memcpy(page.bytes, text.data(), count);
    return run_handler(f.device, [&] {
        return kcore_call(f.plain->store, &f.device->dev, f.plain,
                          static_cast<const char *>(page.bytes), count);
    });
}

int64_t kcore_attr_read_at(const std::string &path, int64_t offset, size_t count,
                           std::vector<uint8_t> *out) {
    // Cleared first, so after an error the caller does not find bytes from an earlier read.
    out->clear();
    file_ref f;
    if (int error = find_raw_file(path, offset, mode_read, &f); error != 0)
        return error;
    if (f.raw->read == nullptr)
        return -EACCES;
    kcore_might_sleep("raw attribute read");
    // One call moves at most a page; a longer read takes further calls with a higher offset.
    if (count > sysfs_page_size)
        count = sysfs_page_size;
    page_buffer page;
    int64_t result = run_handler(f.device, [&] {
        return kcore_call(f.raw->read, static_cast<file *>(nullptr), &f.device->kobj, f.raw,
                          page.bytes, offset, count);
    });
    // The handler may return less than was asked, but more would mean it wrote or claimed bytes
    // beyond the request.
    if (result > static_cast<int64_t>(count))
        kcore_bug("read handler of %s returned %lld bytes for %zu asked", path.c_str(),
                  static_cast<long long>(result), count);
    if (result > 0)
        out->assign(page.bytes, page.bytes + result);
    return result;
}

int64_t kcore_attr_write_at(const std::string &path, int64_t offset,
                            const std::vector<uint8_t> &bytes) {
    file_ref f;
    if (int error = find_raw_file(path, offset, mode_write, &f); error != 0)
        return error;
    if (f.raw->write == nullptr)
        return -EACCES;
    // An empty write succeeds without calling the handler.
    if (bytes.empty())
        return 0;
    kcore_might_sleep("raw attribute write");
    // Raw data needs no terminator, so the whole page can be used, unlike in kcore_attr_write.
    // Longer input is cut, and the result tells the caller how far the handler got.
    size_t count = bytes.size() < sysfs_page_size ? bytes.size() : sysfs_page_size;
    page_buffer page;
    std::memcpy(page.bytes, bytes.data(), count);
    int64_t result = run_handler(f.device, [&] {
        return kcore_call(f.raw->write, static_cast<file *>(nullptr), &f.device->kobj, f.raw,
                          page.bytes, offset, count);
    });
    if (result > static_cast<int64_t>(count))
        kcore_bug("write handler of %s took %lld bytes of %zu", path.c_str(),
                  static_cast<long long>(result), count);
    return result;
}

int64_t kcore_attr_size(const std::string &path) {
    file_ref f;
    if (int error = find_file(path, &f); error != 0)
        return error;
    if (f.raw == nullptr)
        return -EINVAL;
    return raw_size(f);
}

// One line per file, such as "mode 0644", or "data 0444 raw" for a raw file. In each group the
// plain files come first. An unknown device gives an empty list.
std::vector<std::string> kcore_attr_list(const std::string &name) {
    std::vector<std::string> files;
    class_device *d = find_device(name);
    if (d == nullptr)
        return files;
    const attribute_group *const *groups = d->cls->dev_groups;
    for (size_t g = 0; groups != nullptr && groups[g] != nullptr; ++g) {
        for (size_t i = 0; groups[g]->attrs != nullptr && groups[g]->attrs[i] != nullptr; ++i) {
            const attribute *a = groups[g]->attrs[i];
            files.push_back(std::string(a->name) + " " + mode_text(a->mode));
        }
        for (size_t i = 0; groups[g]->bin_attrs != nullptr && groups[g]->bin_attrs[i] != nullptr;
             ++i) {
            const attribute &a = groups[g]->bin_attrs[i]->attr;
            files.push_back(std::string(a.name) + " " + mode_text(a.mode) + " raw");
        }
    }
    return files;
}

std::vector<std::string> kcore_class_devices(const std::string &class_name) {
    std::vector<std::string> names;
    for (auto &c : state().classes) {
        if (c->name == class_name) {
            for (auto &d : c->devices)
                names.push_back(d->name);
        }
    }
    return names;
}

bool kcore_class_exists(const std::string &class_name) {
    for (auto &c : state().classes) {
        if (c->name == class_name)
            return true;
    }
    return false;
}

// Planting a second error for a step before the first is used replaces it; zero cancels it.
void kcore_class_fail_next(kcore_class_step step, int error) {
    state().fail[static_cast<int>(step)] = error;
}

// An unknown device gives 0, the same as one with no handler running.
uint32_t kcore_attr_active(const std::string &name) {
    class_device *d = find_device(name);
    return d != nullptr ? d->active : 0;
}

uint32_t kcore_class_leftovers(const module *owner) {
    uint32_t leftovers = 0;
    auto &classes = state().classes;
    // Devices are searched in all classes, because a module can create a device in a class that
    // another module owns.
    for (auto &c : classes) {
        auto &devices = c->devices;
        // Counting down keeps the remaining indexes valid after an erase. The class loop below
        // does the same.
        for (size_t i = devices.size(); i-- > 0;) {
            if (devices[i]->owner != owner)
                continue;
            ++leftovers;
            kcore_log_printf(3, "%s: device %s still registered at unload\n", owner->name,
                             devices[i]->name.c_str());
            devices.erase(devices.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    for (size_t i = classes.size(); i-- > 0;) {
        if (classes[i]->owner != owner)
            continue;
        ++leftovers;
        kcore_log_printf(3, "%s: class %s still registered at unload\n", owner->name,
                         classes[i]->name.c_str());
        classes.erase(classes.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return leftovers;
}

void kcore_class_reset() {
    state().classes.clear();
    state().tables.clear();
    state().preloads = 0;
    for (int &f : state().fail)
        f = 0;
}

// ---- Services ----

extern "C" device_class *class_create(const char *name) {
    kcore_might_sleep("class_create");
    // Checked before the name, so a planted error also hits a call with a bad name.
    if (int error = take_failure(kcore_class_step::class_create); error != 0)
        return static_cast<device_class *>(err_ptr(error));
    // Errors travel inside the returned pointer, so callers must test it with the is_err helpers
    // and not just for null.
    if (name == nullptr || kcore_class_exists(name))
        return static_cast<device_class *>(err_ptr(name == nullptr ? -EINVAL : -EEXIST));
    auto entry = std::make_unique<class_entry>();
    entry->name = name;
    entry->owner = owner_of(__builtin_return_address(0));
    // The name points at the entry's own copy, so the caller's string need not live on. No file
    // groups are set yet; find_file reads dev_groups on every call, so groups assigned later take
    // effect.
    entry->cls = {entry->name.c_str(), nullptr, entry.get()};
    device_class *cls = &entry->cls;
    state().classes.push_back(std::move(entry));
    return cls;
}

extern "C" void class_destroy(device_class *cls) {
    kcore_might_sleep("class_destroy");
    // Lets a cleanup path pass on whatever class_create returned, even an error.
    if (is_err_or_null(cls))
        return;
    auto &classes = state().classes;
    for (auto it = classes.begin(); it != classes.end(); ++it) {
        if (&(*it)->cls != cls)
            continue;
        // Devices keep pointers to the class and its name, so the class must outlive them.
        if (!(*it)->devices.empty())
            kcore_bug("class_destroy of %s with %zu devices left", (*it)->name.c_str(),
                      (*it)->devices.size());
        classes.erase(it);
        return;
    }
    kcore_bug("class_destroy of a class the core does not know (%p)", static_cast<void *>(cls));
}

extern "C" device *device_create(device_class *cls, device *parent, device_number, void *drvdata,
                                 const char *format, ...) {
    kcore_might_sleep("device_create");
    class_entry *c = entry_of(cls);
    if (c == nullptr)
        kcore_bug("device_create in a class the core does not know (%p)", static_cast<void *>(cls));
    if (int error = take_failure(kcore_class_step::device_create); error != 0)
        return static_cast<device *>(err_ptr(error));
    va_list arguments;
    va_start(arguments, format);
    std::string name = kcore_vformat(format, arguments);
    va_end(arguments);
    // Only this class is searched, so another class may use the same device name.
    for (auto &d : c->devices) {
        if (d->name == name) {
            kcore_log_printf(3, "sysfs: cannot create duplicate filename '/class/%s/%s'\n",
                             c->name.c_str(), name.c_str());
            return static_cast<device *>(err_ptr(-EEXIST));
        }
    }
    auto d = std::make_unique<class_device>();
    d->name = name;
    d->cls = cls;
    d->owner = owner_of(__builtin_return_address(0));
    // Stored as the device's driver, so the device carries the class name and the owning module.
    d->subsystem = {c->name.c_str(), d->owner};
    d->dev = {parent, d->name.c_str(), nullptr, &d->subsystem, drvdata, nullptr};
    d->kobj = {&d->dev};
    // Taken before the move; the record itself stays where it is on the heap.
    device *dev = &d->dev;
    c->devices.push_back(std::move(d));
    // The files are visible now: a reader may get in before the creator
    // continues.
    kcore_task_yield();
    return dev;
}

extern "C" void device_unregister(device *dev) {
    kcore_might_sleep("device_unregister");
    class_device *d = device_record(dev);
    if (d == nullptr)
        kcore_bug("device_unregister of a device the core does not know (%p)",
                  static_cast<void *>(dev));
    // Set before waiting: otherwise new file calls could keep the count above zero. From here on
    // run_handler answers -ENODEV.
    d->removing = true;
    // A handler that unregisters its own device is itself counted, so active cannot reach zero
    // while it waits here.
    if (!kcore_task_wait_until([d] { return d->active == 0; })) {
        kcore_bug("device_unregister of %s waits forever for %u running file handlers",
                  d->name.c_str(), d->active);
    }
    // No handler is running now, so the record can be destroyed; dev is invalid after this.
    remove_device(d);
}

extern "C" int sysfs_emit(char *buffer, const char *format, ...) {
    // Only the start of a page passes, so a handler cannot append by passing buffer plus an
    // offset.
    if (buffer == nullptr || reinterpret_cast<uintptr_t>(buffer) % sysfs_page_size != 0)
        kcore_bug("sysfs_emit into %p, which is not a show handler's page",
                  static_cast<void *>(buffer));
    va_list arguments;
    va_start(arguments, format);
    int length = std::vsnprintf(buffer, sysfs_page_size, format, arguments);
    va_end(arguments);
    if (length < 0)
        return 0;
    // vsnprintf returns the length the full text would have had. When it was cut, the number of
    // characters really stored is the page size less one for the NUL.
    return length < static_cast<int>(sysfs_page_size) ? length
                                                      : static_cast<int>(sysfs_page_size) - 1;
}

// Returns how many numbers were stored. With the format "%d,%d", the text "3, 7" gives 2, because
// the conversion skips the blank, while "3;7" stops at the semicolon and gives 1.
extern "C" int kcore_sscanf(const char *text, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int made = 0;
    const char *p = text;
    for (const char *f = format; *f != '\0'; ++f) {
        // A blank in the format matches any run of blanks in the text, including none.
        if (is_blank(*f)) {
            while (is_blank(*p))
                ++p;
            continue;
        }
        if (*f != '%') {
            if (*p != *f)
                break;
            ++p;
            continue;
        }
        ++f;
        if (*f != 'd')
            kcore_bug("sscanf conversion %%%c is not offered", *f);
        int value = 0;
        // Stops at the first number that is missing or too large; the arguments from there on are
        // not written.
        if (!scan_number(&p, &value))
            break;
        *va_arg(arguments, int *) = value;
        ++made;
    }
    va_end(arguments);
    return made;
}

extern "C" void idr_preload(gfp_t flags) {
    // GFP_KERNEL may consist of several bits, so all of them must be present for the call to count
    // as one that may sleep.
    if ((flags & GFP_KERNEL) == GFP_KERNEL)
        kcore_might_sleep("idr_preload");
    ++state().preloads;
}

// Each call must pair with an earlier idr_preload; an extra one would make the unsigned counter
// wrap.
extern "C" void idr_preload_end() {
    if (state().preloads == 0)
        kcore_bug("idr_preload_end without idr_preload");
    --state().preloads;
}

extern "C" int idr_alloc(idr *ids, void *pointer, int start, int end, gfp_t flags) {
    // Without sleeping, memory for the new node must have been preloaded.
    if ((flags & GFP_KERNEL) != GFP_KERNEL && state().preloads == 0)
        kcore_bug("idr_alloc that may not sleep without idr_preload");
    if (int error = take_failure(kcore_class_step::idr_alloc); error != 0)
        return error;
    if (start < 0)
        return -EINVAL;
    idr_table *t = table_of(ids);
    // end is exclusive, and zero or less means no upper bound, so INT_MAX itself can be given out.
    // The 64-bit type holds INT_MAX + 1 without overflow.
    int64_t limit = end > 0 ? end : static_cast<int64_t>(INT_MAX) + 1;
    // Takes the lowest free id from start on: with 0, 1 and 3 in use and start 0 it gives 2. With
    // start 1, end 2 and 1 in use, it gives -ENOSPC.
    for (int64_t id = start; id < limit; ++id) {
        if (t->ids.count(static_cast<uint32_t>(id)) == 0) {
            t->ids[static_cast<uint32_t>(id)] = pointer;
            return static_cast<int>(id);
        }
    }
    return -ENOSPC;
}

// Returns the stored pointer for the caller to dispose of, or null when the id is not in use. The
// id can be handed out again at once.
extern "C" void *idr_remove(idr *ids, uint32_t id) {
    idr_table *t = table_of(ids);
    auto found = t->ids.find(id);
    if (found == t->ids.end())
        return nullptr;
    void *pointer = found->second;
    t->ids.erase(found);
    return pointer;
}

// ---- Services added by test doubles ----
