/*
 * The host side of the emulated device's UART for the Modbus run: a
 * libmodbus RTU server (unit 1; holding registers 0 to 99 hold 1000 + their
 * address) on the socket that QEMU gives the UART behind /dev/ttyS1. It
 * serves until QEMU closes the connection or DEADLINE seconds pass, and
 * exits 0 when it answered at least one request.
 *
 *   modbus_peer PORT [DEADLINE]
 */
#define _DEFAULT_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <modbus.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static int connect_uart(int port, time_t deadline) {
  /* QEMU takes the next client once the frame peer has left. */
  while (time(NULL) < deadline) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, (struct sockaddr *)&addr, sizeof addr) == 0) return fd;
    if (fd >= 0) close(fd);
    usleep(20000);
  }
  return -1;
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: modbus_peer PORT [DEADLINE]\n");
    return 2;
  }
  const time_t deadline = time(NULL) + (argc > 2 ? atoi(argv[2]) : 120);
  const int fd = connect_uart(atoi(argv[1]), deadline);
  if (fd < 0) {
    printf("modbus-peer: no UART socket on 127.0.0.1:%s\n", argv[1]);
    return 1;
  }
  printf("modbus-peer: serving unit 1 on the UART\n");
  fflush(stdout);
  /* The line settings are the guest's business: the socket carries bytes. */
  modbus_t *ctx = modbus_new_rtu("/dev/null", 19200, 'E', 8, 1);
  modbus_mapping_t *map = modbus_mapping_new(0, 0, 100, 0);
  for (int i = 0; i < 100; ++i) map->tab_registers[i] = (uint16_t)(1000 + i);
  modbus_set_slave(ctx, 1);
  modbus_set_socket(ctx, fd);
  int served = 0, bad = 0;
  uint8_t request[MODBUS_RTU_MAX_ADU_LENGTH];
  /* A second at most per wait, so that the deadline is seen. */
  modbus_set_indication_timeout(ctx, 1, 0);
  while (time(NULL) < deadline) {
    const int n = modbus_receive(ctx, request);
    if (n > 0) {
      if (modbus_reply(ctx, request, n, map) > 0) ++served;
    } else if (n < 0 && errno == ECONNRESET) {
      break; /* QEMU is gone */
    } else if (n < 0 && errno != ETIMEDOUT) {
      /* A request cut short while the peers changed over. */
      ++bad;
      modbus_flush(ctx);
    }
  }
  printf("modbus-peer: %d requests answered, %d bad frames\n", served, bad);
  modbus_mapping_free(map);
  modbus_free(ctx);
  close(fd);
  return served > 0 ? 0 : 1;
}
