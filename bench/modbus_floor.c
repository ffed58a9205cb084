/*
 * modbus_floor - the floor for a whole-process Modbus read: a plain
 * libmodbus program that opens the tty itself (no GLib, no library), reads
 * COUNT holding registers from ADDRESS of slave 1 and prints them.
 *
 *   modbus_floor DEVICE ADDRESS COUNT   (at 19200 8N1)
 */
#include <errno.h>
#include <modbus.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: modbus_floor DEVICE ADDRESS COUNT\n");
    return 2;
  }
  const int address = atoi(argv[2]);
  const int count = atoi(argv[3]);
  if (count < 1 || count > MODBUS_MAX_READ_REGISTERS) return 2;
  modbus_t *ctx = modbus_new_rtu(argv[1], 19200, 'N', 8, 1);
  uint16_t values[MODBUS_MAX_READ_REGISTERS];
  int status = 1;
  if (ctx == NULL || modbus_set_slave(ctx, 1) != 0 || modbus_connect(ctx) != 0 ||
      modbus_read_registers(ctx, address, count, values) != count) {
    fprintf(stderr, "modbus_floor: %s\n", modbus_strerror(errno));
  } else {
    for (int i = 0; i < count; ++i) printf("[%d]: %u\n", address + i, values[i]);
    status = 0;
  }
  if (ctx != NULL) {
    modbus_close(ctx);
    modbus_free(ctx);
  }
  return status;
}
