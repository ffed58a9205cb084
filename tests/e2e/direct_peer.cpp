// Runs inside a mount namespace whose "/dev/ttyS1" is a pty of the test:
// opens the port through the library (direct backend), applies the settings
// given as arguments, says "synced", sends all 256 byte values and expects
// them back reversed. Usage: direct_peer BAUD DATABITS STOPBITS PARITY
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "juserialport.h"

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: direct_peer BAUD DATABITS STOPBITS PARITY\n");
    return 2;
  }
  GError *error = nullptr;
  JUSerialPort *port = ju_serial_init(0, &error);
  if (port == nullptr) {
    fprintf(stderr, "init: %s\n", error->message);
    return 1;
  }
  ju_serial_set_baudrate(port, static_cast<guint32>(strtoul(argv[1], nullptr, 10)), nullptr);
  ju_serial_set_databits(port, atoi(argv[2]), nullptr);
  ju_serial_set_stopbits(port, atoi(argv[3]), nullptr);
  ju_serial_set_parity(port, static_cast<JUSerialParity>(atoi(argv[4])), nullptr);
  if (!ju_serial_sync_port_settings(port, &error)) {
    fprintf(stderr, "sync: %s\n", error->message);
    return 1;
  }
  const int fd = ju_serial_get_fd(port, &error);
  if (fd < 0) {
    fprintf(stderr, "get_fd: %s\n", error->message);
    return 1;
  }
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  size_t done = 0;
  for (int tries = 0; done < bytes.size() && tries < 500; ++tries) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 10);
    }
  }
  printf("synced\n");
  fflush(stdout);
  std::string got;
  char buffer[256];
  for (int tries = 0; got.size() < bytes.size() && tries < 500; ++tries) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10) == 1) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n > 0) got.append(buffer, static_cast<size_t>(n));
    }
  }
  ju_serial_cleanup(port);
  if (got != std::string(bytes.rbegin(), bytes.rend())) {
    fprintf(stderr, "received %zu bytes, not the 256 expected\n", got.size());
    return 1;
  }
  printf("ok\n");
  return 0;
}
