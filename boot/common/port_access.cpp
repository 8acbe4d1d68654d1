/*
 * Holds the table of port functions and calls through it, testing the entry for null at each call.
 * Before install_default_port_access, or with an empty table, writes are dropped and reads give
 * 0xff.
 */
#include "boot/common/port_access.h"

#include "boot/base/cpu_ops.h"

port_access_ops port_access_table;

void install_default_port_access() {
    port_access_table.read_byte = port_read_byte;
    port_access_table.write_byte = port_write_byte;
    port_access_table.write_word = port_write_word;
}

bool port_access_bytes_available() {
    // write_word is left out of the test, so true does not promise that word writes reach a port.
    return port_access_table.read_byte != nullptr && port_access_table.write_byte != nullptr;
}

uint8_t port_access_read_byte(uint16_t port) {
    if (port_access_table.read_byte == nullptr) {
        return 0xff;
    }
    return port_access_table.read_byte(port);
}

void port_access_write_byte(uint8_t value, uint16_t port) {
    if (port_access_table.write_byte != nullptr) {
        port_access_table.write_byte(value, port);
    }
}

void port_access_write_word(uint16_t value, uint16_t port) {
    if (port_access_table.write_word != nullptr) {
        port_access_table.write_word(value, port);
    }
}
