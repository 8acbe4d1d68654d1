// A C2 client driver for tests: ports whose wires are those of the C2 test
// bench, one bench target per port index. At load it registers `ports` ports
// (all with the flash geometry of `block_size` and `blocks_num`); tests add
// and remove ports by index with c2port_client_add/c2port_client_remove.
#include <velto/module.h>
#include <velto/printk.h>

#include "drivers/misc/c2port/c2port.h"
#include "tests/c2target/c2_wires.h"

MODULE_DESCRIPTION("C2 port client on the test bench");

namespace {

int ports = 1;
int block_size = 512;
int blocks_num = 32;

}  // namespace

module_param(ports, int, 0444);
MODULE_PARM_DESC(ports, "Ports registered at load (0-4)");
module_param(block_size, int, 0444);
MODULE_PARM_DESC(block_size, "Bytes per flash block of every port");
module_param(blocks_num, int, 0444);
MODULE_PARM_DESC(blocks_num, "Flash blocks of every port");

namespace {

// One operations record per port: the record tells the wires which bench
// port they are.
constinit c2port_ops client_ops[c2_bench_ports] = {};
constinit c2port_device *client_ports[c2_bench_ports] = {};
constinit const char *const port_names[c2_bench_ports] = {"bench port 0", "bench port 1",
                                                          "bench port 2", "bench port 3"};

int index_of(const c2port_device *dev) {
    return static_cast<int>(dev->ops - client_ops);
}

void client_access(c2port_device *dev, int status) {
    c2_bench_access(index_of(dev), status);
}

void client_c2d_dir(c2port_device *dev, int dir) {
    c2_bench_c2d_dir(index_of(dev), dir);
}

int client_c2d_get(c2port_device *dev) {
    return c2_bench_c2d_get(index_of(dev));
}

void client_c2d_set(c2port_device *dev, int level) {
    c2_bench_c2d_set(index_of(dev), level);
}

void client_c2ck_set(c2port_device *dev, int level) {
    c2_bench_c2ck_set(index_of(dev), level);
}

}  // namespace

// 0, or the registration's error.
extern "C" int c2port_client_add(int index) {
    if (index < 0 || index >= c2_bench_ports || client_ports[index] != nullptr)
        return -EINVAL;
    c2port_ops *ops = &client_ops[index];
    ops->block_size = static_cast<u16>(block_size);
    ops->blocks_num = static_cast<u16>(blocks_num);
    ops->access = client_access;
    ops->c2d_dir = client_c2d_dir;
    ops->c2d_get = client_c2d_get;
    ops->c2d_set = client_c2d_set;
    ops->c2ck_set = client_c2ck_set;
    c2port_device *dev = c2port_device_register(port_names[index], ops, nullptr);
    if (is_err(dev))
        return ptr_err(dev);
    client_ports[index] = dev;
    return 0;
}

extern "C" void c2port_client_remove(int index) {
    if (index < 0 || index >= c2_bench_ports)
        return;
    c2port_device_unregister(client_ports[index]);
    client_ports[index] = nullptr;
}

// The port's id, or -1 when the index has none.
extern "C" int c2port_client_id(int index) {
    if (index < 0 || index >= c2_bench_ports || client_ports[index] == nullptr)
        return -1;
    return client_ports[index]->id;
}

extern "C" int init_module() {
    if (ports < 0 || ports > c2_bench_ports || block_size < 0 || block_size > 0xffff ||
        blocks_num < 0 || blocks_num > 0xffff) {
        pr_err("c2port_client: bad geometry or port count\n");
        return -EINVAL;
    }
    for (int i = 0; i < ports; ++i) {
        if (int error = c2port_client_add(i); error != 0) {
            while (i-- > 0)
                c2port_client_remove(i);
            return error;
        }
    }
    return 0;
}

extern "C" void cleanup_module() {
    for (int i = 0; i < c2_bench_ports; ++i)
        c2port_client_remove(i);
}
