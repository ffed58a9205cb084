// A Modbus RTU client on the library's descriptor, for the simulated
// device's Modbus far end: reads COUNT holding registers of unit 1 from
// ADDRESS and prints "ADDRESS VALUE" lines; an exception or a timeout
// prints libmodbus's message and exits 1. Usage: modbus_client ADDRESS COUNT
#include <errno.h>
#include <modbus.h>
#include <stdio.h>
#include <stdlib.h>

#include "juserialport.h"

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: modbus_client ADDRESS COUNT\n");
    return 2;
  }
  const int address = atoi(argv[1]);
  const int count = atoi(argv[2]);
  GError *error = nullptr;
  JUSerialPort *port = ju_serial_init(0, &error);
  if (port == nullptr) {
    fprintf(stderr, "init: %s\n", error->message);
    return 1;
  }
  // The simulated line runs 115200 8N1 whatever is applied: no sync.
  const int fd = ju_serial_get_fd(port, &error);
  if (fd < 0) {
    fprintf(stderr, "port: %s\n", error->message);
    ju_serial_cleanup(port);
    return 1;
  }
  // The handle owns fd: libmodbus only reads and writes on it (no
  // modbus_connect, no modbus_close).
  modbus_t *ctx = modbus_new_rtu("/dev/null", 115200, 'N', 8, 1);
  modbus_set_slave(ctx, 1);
  modbus_set_socket(ctx, fd);
  modbus_set_response_timeout(ctx, 2, 0);
  uint16_t values[125];
  const int got = modbus_read_registers(ctx, address, count, values);
  int status = 0;
  if (got != count) {
    fprintf(stderr, "read: %s\n", modbus_strerror(errno));
    status = 1;
  }
  for (int i = 0; i < got; ++i) printf("%d %u\n", address + i, values[i]);
  modbus_free(ctx);
  ju_serial_cleanup(port);
  return status;
}
