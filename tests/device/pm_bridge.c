/*
 * pm_bridge - a small port-manager service for the emulated device: what
 * the device's port manager does with its generic TCP server, reduced to
 * one connection.
 *
 *   pm_bridge STORE READY_FD
 *
 * STORE is the parameter store file (name=value lines) that the library's
 * commits write. The bridge listens on 127.0.0.1 at the port of
 * "root.PortManager.P0.GenericTCPServer.Listener.Port", writes one byte to
 * READY_FD once it listens, and accepts one connection. Then it reads the
 * store again: unless both the generic TCP server and its listener are
 * enabled it closes the connection; otherwise it opens /dev/ttyS1 raw with
 * the line settings of the port's group (BaudRate, DataBits, StopBits,
 * Parity) and copies bytes both ways until the client leaves. It serves no
 * second client and gives up after 120 s. Exit status 0 when it bridged a
 * connection to its end.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "guest.h"

enum { kMaxValue = 128 };

/* The value of `name` in the store file, or 0 when it has none. */
static int store_value(const char *store, const char *name, char *value) {
  FILE *f = fopen(store, "r");
  if (f == NULL) {
    return 0;
  }
  char text[512];
  const size_t len = strlen(name);
  int found = 0;
  while (!found && fgets(text, sizeof text, f) != NULL) {
    if (strncmp(text, name, len) == 0 && text[len] == '=') {
      snprintf(value, kMaxValue, "%s", text + len + 1);
      value[strcspn(value, "\r\n")] = '\0';
      found = 1;
    }
  }
  fclose(f);
  return found;
}

static int group_value(const char *store, const char *group, const char *leaf, char *value) {
  char name[256];
  snprintf(name, sizeof name, "root.%s.%s", group, leaf);
  return store_value(store, name, value);
}

static int open_port(const char *store) {
  char group[kMaxValue], value[kMaxValue];
  if (!store_value(store, "root.PortManager.P0.PortGroup", group)) {
    fprintf(stderr, "pm_bridge: the store names no port group\n");
    return -1;
  }
  long baud = 9600;
  if (group_value(store, group, "BaudRate", value)) {
    baud = strtol(value, NULL, 10);
  }
  speed_t speed = guest_speed_constant(baud);
  if (speed == 0) {
    speed = B9600;
  }
  tcflag_t cflag = CREAD | CLOCAL;
  cflag |= group_value(store, group, "DataBits", value) && strcmp(value, "7") == 0 ? CS7 : CS8;
  if (group_value(store, group, "StopBits", value) && strcmp(value, "2") == 0) {
    cflag |= CSTOPB;
  }
  if (group_value(store, group, "Parity", value)) {
    if (strcmp(value, "Even") == 0) {
      cflag |= PARENB;
    } else if (strcmp(value, "Odd") == 0) {
      cflag |= PARENB | PARODD;
    } else if (strcmp(value, "Mark") == 0) {
      cflag |= PARENB | PARODD | CMSPAR;
    } else if (strcmp(value, "Space") == 0) {
      cflag |= PARENB | CMSPAR;
    }
  }
  const int fd = open("/dev/ttyS1", O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    fprintf(stderr, "pm_bridge: /dev/ttyS1: %s\n", strerror(errno));
    return -1;
  }
  struct termios t;
  memset(&t, 0, sizeof t);
  cfmakeraw(&t);
  t.c_cflag = (t.c_cflag & ~(tcflag_t)(CSIZE | PARENB)) | cflag;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  if (tcsetattr(fd, TCSANOW, &t) != 0) {
    fprintf(stderr, "pm_bridge: tcsetattr: %s\n", strerror(errno));
    close(fd);
    return -1;
  }
  tcflush(fd, TCIOFLUSH);
  char text[128];
  guest_describe_cflag(t.c_cflag, text, sizeof text);
  printf("pm_bridge: ttyS1 opened for the connection with %s (group %s)\n", text, group);
  return fd;
}

/* Copies what one side has to the other; -1 when the side is done. */
static int pump(int from, int to) {
  unsigned char buf[512];
  const ssize_t n = read(from, buf, sizeof buf);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
    return 0;
  }
  if (n <= 0) {
    return -1;
  }
  return guest_write_all(to, buf, (size_t)n, 5000);
}

int main(int argc, char **argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (argc != 3) {
    fprintf(stderr, "usage: pm_bridge STORE READY_FD\n");
    return 2;
  }
  const char *store = argv[1];
  const int ready_fd = atoi(argv[2]);
  char value[kMaxValue];
  if (!store_value(store, "root.PortManager.P0.GenericTCPServer.Listener.Port", value)) {
    fprintf(stderr, "pm_bridge: the store has no listener port\n");
    return 2;
  }
  const long port = strtol(value, NULL, 10);

  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons((uint16_t)port);
  if (listener < 0 || bind(listener, (struct sockaddr *)&addr, sizeof addr) != 0 ||
      listen(listener, 1) != 0) {
    fprintf(stderr, "pm_bridge: cannot listen on 127.0.0.1:%ld: %s\n", port, strerror(errno));
    return 2;
  }
  printf("pm_bridge: listening on 127.0.0.1:%ld\n", port);
  (void)write(ready_fd, "R", 1);
  close(ready_fd);

  const long long deadline = guest_now_ms() + 120000;
  struct pollfd p = {.fd = listener, .events = POLLIN, .revents = 0};
  if (poll(&p, 1, 120000) != 1) {
    fprintf(stderr, "pm_bridge: no client within 120 s\n");
    return 1;
  }
  const int client = accept(listener, NULL, NULL);
  close(listener); /* one connection only: later clients are refused */
  if (client < 0) {
    fprintf(stderr, "pm_bridge: accept: %s\n", strerror(errno));
    return 1;
  }
  if (!store_value(store, "root.PortManager.P0.GenericTCPServer.Enabled", value) ||
      strcmp(value, "yes") != 0 ||
      !store_value(store, "root.PortManager.P0.GenericTCPServer.Listener.Enabled", value) ||
      strcmp(value, "yes") != 0) {
    fprintf(stderr, "pm_bridge: the generic TCP server is not enabled in the store\n");
    close(client);
    return 1;
  }
  const int tty = open_port(store);
  if (tty < 0) {
    close(client);
    return 1;
  }
  long long reads_from_client = 0, reads_from_tty = 0;
  int status = 1;
  while (guest_now_ms() < deadline) {
    struct pollfd fds[2] = {{.fd = client, .events = POLLIN, .revents = 0},
                            {.fd = tty, .events = POLLIN, .revents = 0}};
    if (poll(fds, 2, 1000) < 0 && errno != EINTR) {
      break;
    }
    if (fds[0].revents) {
      if (pump(client, tty) != 0) {
        status = 0; /* the client left */
        break;
      }
      ++reads_from_client;
    }
    if (fds[1].revents && pump(tty, client) != 0) {
      fprintf(stderr, "pm_bridge: ttyS1 failed\n");
      break;
    }
    if (fds[1].revents) {
      ++reads_from_tty;
    }
  }
  printf("pm_bridge: connection ended (%lld reads from the client, %lld from ttyS1)\n",
         reads_from_client, reads_from_tty);
  close(client);
  close(tty);
  return status;
}
