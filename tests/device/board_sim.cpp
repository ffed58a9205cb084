/*
 * board_sim - the emulated board's side of the device that juserial-sim
 * plays on a PC; installed in the board as /bin/juserial-sim, so that an
 * application's test script runs unchanged on both.
 *
 *   juserial-sim inject restart [--down-ms N] | drop | busy
 *                       | late --ms N [--count K] | noise [--count K]
 *   juserial-sim port-manager STORE    (the board's port manager, in the
 *                                       background while a scenario runs)
 *   juserial-sim control REQUEST...    (one request to the host's far end)
 *   juserial-sim report NAME STATUS FILE
 *
 * The port manager follows each commit in STORE by the same model as
 * juserial-sim's (pc/portmodel, built for the board): nothing listens until
 * both "root.PortManager.P0.GenericTCPServer.Enabled" and
 * "...Listener.Enabled" are "yes"; then it listens on 127.0.0.1 at the
 * committed listener port (a commit of another port moves it). What differs
 * is the line behind it: here it is the real UART, so a client gets
 * /dev/ttyS1 opened with the committed line settings of the port's group
 * (and each later commit applied to it), where juserial-sim runs ser2net on
 * a pty. A second client is turned away with "Port already in use\r\n".
 * inject restart, drop and busy reach it through the unix socket kControl;
 * late and noise concern the far end, which runs on the host behind the
 * board's ttyS0 (tests/device/far_end.py).
 *
 * Exit status of inject: 0 the fault is in place, 1 no device, 2 bad usage
 * or a fault this device cannot stage, as juserial-sim's.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include "guest.h"
#include "portmodel.h"

namespace {

constexpr char kControl[] = "/tmp/port-manager.sock";
constexpr char kHostLine[] = "/dev/ttyS0";
constexpr char kInUse[] = "Port already in use\r\n";
constexpr int kTickMs = 10;
constexpr size_t kBuffer = 4096;

/* ---- the port manager ------------------------------------------------ */

struct Pipe {
  int from = -1, to = -1;
  unsigned char buf[kBuffer];
  size_t len = 0, off = 0;
};

struct PortManager {
  explicit PortManager(const char *store) : model(store) {}
  ju_portmodel::Follower model;
  int listener = -1, listening_port = 0;
  int client = -1, tty = -1;
  bool busy = false;
  Pipe up, down; /* client -> ttyS1, ttyS1 -> client */
};

/* The committed line settings on the real UART: what the model leaves
 * unset (a rate the UART has no speed for, a missing text) at 9600 8N1. */
int apply_line(int fd, const ju_portmodel::Line &line) {
  const speed_t listed = guest_speed_constant(static_cast<long>(line.baud));
  const speed_t speed = listed != 0 ? listed : B9600;
  tcflag_t cflag = line.data_bits == 7 ? CS7 : CS8;
  if (line.stop_bits == 2) {
    cflag |= CSTOPB;
  }
  switch (line.parity) {
    case 'E':
      cflag |= PARENB;
      break;
    case 'O':
      cflag |= PARENB | PARODD;
      break;
    case 'M':
      cflag |= PARENB | PARODD | CMSPAR;
      break;
    case 'S':
      cflag |= PARENB | CMSPAR;
      break;
    default:
      break;
  }
  termios t{};
  cfmakeraw(&t);
  t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB)) |
              CREAD | CLOCAL | cflag;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  return tcsetattr(fd, TCSANOW, &t);
}

void end_client(PortManager *pm) {
  if (pm->client >= 0) {
    close(pm->client);
  }
  if (pm->tty >= 0) {
    close(pm->tty);
  }
  pm->client = pm->tty = -1;
  pm->up.len = pm->up.off = pm->down.len = pm->down.off = 0;
}

void stop_listening(PortManager *pm) {
  end_client(pm);
  if (pm->listener >= 0) {
    close(pm->listener);
  }
  pm->listener = -1;
}

int listen_on(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int on = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
    fprintf(stderr, "port-manager: cannot listen on 127.0.0.1:%d: %s\n", port, strerror(errno));
    if (fd >= 0) {
      close(fd);
    }
    return -1;
  }
  return fd;
}

/* What the model says to do with what is committed now. */
void tick(PortManager *pm) {
  if (pm->model.look() && pm->tty >= 0) {
    (void)apply_line(pm->tty, pm->model.committed().line);
  }
  if (pm->listener >= 0 && pm->model.must_close(pm->listening_port)) {
    stop_listening(pm);
  }
  if (pm->listener < 0 && pm->model.should_open()) {
    pm->listening_port = pm->model.committed().port;
    pm->listener = listen_on(pm->listening_port);
    if (pm->listener < 0) {
      pm->model.open_failed();
    }
  }
}

void on_connection(PortManager *pm) {
  const int fd = accept4(pm->listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    return;
  }
  if (pm->client >= 0 || pm->busy) {
    /* A second client, or the busy fault: turned away as the port manager
     * turns away a second client. */
    pm->busy = pm->client >= 0 ? pm->busy : false;
    (void)write(fd, kInUse, sizeof kInUse - 1);
    close(fd);
    return;
  }
  pm->tty = open("/dev/ttyS1", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (pm->tty < 0 || apply_line(pm->tty, pm->model.committed().line) != 0) {
    fprintf(stderr, "port-manager: /dev/ttyS1: %s\n", strerror(errno));
    if (pm->tty >= 0) {
      close(pm->tty);
    }
    pm->tty = -1;
    close(fd);
    return;
  }
  tcflush(pm->tty, TCIOFLUSH);
  pm->client = fd;
  pm->up.from = pm->down.to = fd;
  pm->up.to = pm->down.from = pm->tty;
  pm->up.len = pm->up.off = pm->down.len = pm->down.off = 0;
}

/* Moves what one side has to the other, no more than the other takes; -1
 * when a side is done. */
int pump(Pipe *p, short from_events, short to_events) {
  if (p->len == p->off && (from_events & (POLLIN | POLLHUP | POLLERR))) {
    const ssize_t n = read(p->from, p->buf, sizeof p->buf);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      return -1;
    }
    p->off = 0;
    p->len = n > 0 ? static_cast<size_t>(n) : 0;
  }
  if (p->len > p->off && (to_events & POLLOUT)) {
    const ssize_t n = write(p->to, p->buf + p->off, p->len - p->off);
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return -1;
    }
    p->off += n > 0 ? static_cast<size_t>(n) : 0;
  }
  return 0;
}

void on_request(PortManager *pm, int control) {
  const int fd = accept4(control, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    return;
  }
  char request[128] = "";
  const ssize_t n = read(fd, request, sizeof request - 1);
  request[n > 0 ? n : 0] = '\0';
  const char *reply = "0\n";
  if (strncmp(request, "restart ", 8) == 0) {
    stop_listening(pm);
    pm->model.go_away(atoi(request + 8));
  } else if (strncmp(request, "drop", 4) == 0) {
    end_client(pm);
  } else if (strncmp(request, "busy", 4) == 0) {
    pm->busy = true;
  } else {
    reply = "2 unknown fault\n";
  }
  (void)write(fd, reply, strlen(reply));
  close(fd);
}

sockaddr_un control_address() {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", kControl);
  return addr;
}

int port_manager(const char *store) {
  signal(SIGPIPE, SIG_IGN);
  PortManager pm(store);
  unlink(kControl);
  const int control = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un addr = control_address();
  if (control < 0 || bind(control, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(control, 4) != 0) {
    fprintf(stderr, "port-manager: %s: %s\n", kControl, strerror(errno));
    return 1;
  }
  for (;;) {
    tick(&pm);
    pollfd fds[4] = {
        {control, POLLIN, 0}, {pm.listener, POLLIN, 0}, {pm.client, 0, 0}, {pm.tty, 0, 0}};
    if (pm.client >= 0) {
      fds[2].events = static_cast<short>((pm.up.len == pm.up.off ? POLLIN : 0) |
                                         (pm.down.len > pm.down.off ? POLLOUT : 0));
      fds[3].events = static_cast<short>((pm.down.len == pm.down.off ? POLLIN : 0) |
                                         (pm.up.len > pm.up.off ? POLLOUT : 0));
    }
    if (poll(fds, 4, kTickMs) < 0 && errno != EINTR) {
      return 1;
    }
    if (fds[0].revents & POLLIN) {
      on_request(&pm, control);
    }
    if (pm.listener >= 0 && fds[1].fd == pm.listener && (fds[1].revents & POLLIN)) {
      on_connection(&pm);
    }
    if (pm.client >= 0 && fds[2].fd == pm.client &&
        (pump(&pm.up, fds[2].revents, fds[3].revents) != 0 ||
         pump(&pm.down, fds[3].revents, fds[2].revents) != 0)) {
      end_client(&pm);
    }
  }
}

/* ---- requests ---------------------------------------------------------- */

/* One request line to the far end on the host, and its one-line reply. */
int ask_host(const char *request, char *reply, size_t size) {
  const int fd = open(kHostLine, O_RDWR | O_NOCTTY);
  if (fd < 0) {
    snprintf(reply, size, "1 %s: %s", kHostLine, strerror(errno));
    return -1;
  }
  char line[512];
  const int len = snprintf(line, sizeof line, "%s\n", request);
  size_t got = 0;
  int status = guest_write_all(fd, line, static_cast<size_t>(len), 5000);
  while (status == 0 && got + 1 < size) {
    if (guest_read_exact(fd, reply + got, 1, 20000) != 0) {
      status = -1;
    } else if (reply[got] == '\n') {
      break;
    } else if (reply[got] != '\r') {
      ++got;
    }
  }
  reply[got] = '\0';
  close(fd);
  return status;
}

int ask_port_manager(const char *request, char *reply, size_t size) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un addr = control_address();
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
    snprintf(reply, size, "2 %s needs the port-manager backend (there is no port manager here)",
             request);
    if (fd >= 0) {
      close(fd);
    }
    return 0;
  }
  (void)write(fd, request, strlen(request));
  const ssize_t n = read(fd, reply, size - 1);
  reply[n > 0 ? n : 0] = '\0';
  reply[strcspn(reply, "\n")] = '\0';
  close(fd);
  return n > 0 ? 0 : -1;
}

int option_value(int argc, char **argv, const char *name, int fallback) {
  for (int i = 0; i + 1 < argc; ++i) {
    if (strcmp(argv[i], name) == 0) {
      return atoi(argv[i + 1]);
    }
  }
  return fallback;
}

int inject(int argc, char **argv) {
  if (argc < 1) {
    fprintf(stderr, "juserial-sim: inject: no FAULT (restart, drop, busy, late, noise)\n");
    return 2;
  }
  const char *fault = argv[0];
  char request[128], reply[256];
  int sent;
  if (strcmp(fault, "restart") == 0) {
    snprintf(request, sizeof request, "restart %d", option_value(argc, argv, "--down-ms", 1000));
    sent = ask_port_manager(request, reply, sizeof reply);
  } else if (strcmp(fault, "drop") == 0 || strcmp(fault, "busy") == 0) {
    sent = ask_port_manager(fault, reply, sizeof reply);
  } else if (strcmp(fault, "late") == 0) {
    const int ms = option_value(argc, argv, "--ms", -1);
    if (ms < 0) {
      fprintf(stderr, "juserial-sim: inject late needs --ms N\n");
      return 2;
    }
    snprintf(request, sizeof request, "inject late %d %d", ms,
             option_value(argc, argv, "--count", 1));
    sent = ask_host(request, reply, sizeof reply);
  } else if (strcmp(fault, "noise") == 0) {
    snprintf(request, sizeof request, "inject noise %d", option_value(argc, argv, "--count", 1));
    sent = ask_host(request, reply, sizeof reply);
  } else {
    fprintf(stderr, "juserial-sim: inject: unknown fault \"%s\"\n", fault);
    return 2;
  }
  if (sent != 0) {
    fprintf(stderr, "juserial-sim: inject: no device answered (%s)\n", reply);
    return 1;
  }
  if (reply[0] != '0') {
    fprintf(stderr, "juserial-sim: inject: %s\n", reply[0] != '\0' ? reply + 2 : "no answer");
    return reply[0] == '2' ? 2 : 1;
  }
  return 0;
}

/* The scenario's output, line by line, then its status. */
int report(const char *name, const char *status, const char *path) {
  char line[512], request[600], reply[64];
  FILE *f = fopen(path, "r");
  if (f != nullptr) {
    const int fd = open(kHostLine, O_RDWR | O_NOCTTY);
    while (fd >= 0 && fgets(line, sizeof line, f) != nullptr) {
      line[strcspn(line, "\n")] = '\0';
      const int len = snprintf(request, sizeof request, "out %s\n", line);
      (void)guest_write_all(fd, request, static_cast<size_t>(len), 5000);
    }
    if (fd >= 0) {
      close(fd);
    }
    fclose(f);
  }
  snprintf(request, sizeof request, "result %s %s", name, status);
  return ask_host(request, reply, sizeof reply) == 0 && strcmp(reply, "0") == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc >= 2 && strcmp(argv[1], "inject") == 0) {
    return inject(argc - 2, argv + 2);
  }
  if (argc == 3 && strcmp(argv[1], "port-manager") == 0) {
    return port_manager(argv[2]);
  }
  if (argc >= 3 && strcmp(argv[1], "control") == 0) {
    char request[512] = "", reply[256];
    for (int i = 2; i < argc; ++i) {
      snprintf(request + strlen(request), sizeof request - strlen(request), "%s%s",
               i > 2 ? " " : "", argv[i]);
    }
    const int status = ask_host(request, reply, sizeof reply);
    printf("%s\n", reply);
    return status == 0 ? 0 : 1;
  }
  if (argc == 5 && strcmp(argv[1], "report") == 0) {
    return report(argv[2], argv[3], argv[4]);
  }
  fprintf(stderr,
          "usage: juserial-sim inject FAULT [OPTION...] | port-manager STORE | control REQUEST "
          "| report NAME STATUS FILE\n");
  return 2;
}
