// A Modbus RTU client on the library's descriptor, for the simulated
// device's Modbus far end: enables the port and syncs, then reads COUNT
// holding registers (with -4: input registers) of unit 1 from ADDRESS,
// TIMES times (default once), and prints "ADDRESS VALUE" lines and, on
// stderr, "read N: MS ms" for each; an exception or a timeout prints
// libmodbus's message and exits 1.
// Usage: modbus_client [-4] ADDRESS COUNT [TIMES]
#include <errno.h>
#include <modbus.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ju-io.h"
#include "juserialport.h"

int main(int argc, char **argv) {
  const bool input = argc > 1 && strcmp(argv[1], "-4") == 0;
  if (input) {
    --argc;
    ++argv;
  }
  if (argc != 3 && argc != 4) {
    fprintf(stderr, "usage: modbus_client [-4] ADDRESS COUNT [TIMES]\n");
    return 2;
  }
  const int address = atoi(argv[1]);
  const int count = atoi(argv[2]);
  const int times = argc == 4 ? atoi(argv[3]) : 1;
  GError *error = nullptr;
  JUSerialPort *port = ju_serial_init(0, &error);
  if (port == nullptr) {
    fprintf(stderr, "init: %s\n", error->message);
    return 1;
  }
  // The port manager serves the port once it is enabled and synced.
  if (!ju_serial_port_enable(port, TRUE, &error) || !ju_serial_sync_port_settings(port, &error)) {
    fprintf(stderr, "sync: %s\n", error->message);
    ju_serial_cleanup(port);
    return 1;
  }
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
  int status = 0;
  for (int n = 1; n <= times && status == 0; ++n) {
    uint16_t values[125];
    const long long start = ju_io::now_ms();
    const int got = input ? modbus_read_input_registers(ctx, address, count, values)
                          : modbus_read_registers(ctx, address, count, values);
    fprintf(stderr, "read %d: %lld ms\n", n, ju_io::now_ms() - start);
    if (got != count) {
      fprintf(stderr, "read: %s\n", modbus_strerror(errno));
      status = 1;
    }
    for (int i = 0; i < got; ++i) printf("%d %u\n", address + i, values[i]);
  }
  modbus_free(ctx);
  ju_serial_cleanup(port);
  return status;
}
