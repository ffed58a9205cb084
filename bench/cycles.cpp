/*
 * Runs one open, configure, flush and close cycle of the same serial device by several routes, so
 * that their costs can be compared, and sets up the surroundings those routes need. The library's
 * C routes share one template and one chain of setters, while the C++, termios and libserialport
 * routes spell out their own steps. Which backend a library handle gets depends on the simulated
 * parameter service, a state shared by the whole process, so it must be filled or reset before the
 * handle is made. The socket code supplies a loopback peer for descriptor requests and a plain
 * connect to measure them against.
 */
#include "cycles.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libserialport.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "juserial-private.h"
#include "juserialport.hpp"
#include "port-probe.h"
#include "velmo.h"

namespace cycles {

namespace {

struct sp_port_config *libserialport_config() {
  // Built on the first call and kept for the life of the process, so later cycles don't pay for
  // it. A failed sp_new_config is remembered too: every later call then returns nullptr.
  static struct sp_port_config *config = [] {
    struct sp_port_config *c = nullptr;
    if (sp_new_config(&c) != SP_OK) {
      return static_cast<struct sp_port_config *>(nullptr);
    }
    sp_set_config_baudrate(c, 115200);
    sp_set_config_bits(c, 8);
    sp_set_config_parity(c, SP_PARITY_NONE);
    sp_set_config_stopbits(c, 1);
    sp_set_config_flowcontrol(c, SP_FLOWCONTROL_NONE);
    return c;
  }();
  return config;
}

}  // namespace

bool apply_settings(JUSerialPort *port, JUSerialPortmode mode, gboolean bias,
                    gboolean termination) {
  // The chain stops at the first setter that fails; the values stored before it stay in the
  // handle. They reach the device with the sync that follows, not here.
  return ju_serial_set_portmode(port, mode, nullptr) &&
         ju_serial_set_baudrate(port, 115200, nullptr) &&
         ju_serial_set_databits(port, 8, nullptr) && ju_serial_set_stopbits(port, 1, nullptr) &&
         ju_serial_set_parity(port, JU_SERIAL_PARITY_NONE, nullptr) &&
         ju_serial_set_bias(port, bias, nullptr) &&
         ju_serial_set_termination(port, termination, nullptr) &&
         ju_serial_port_enable(port, TRUE, nullptr);
}

namespace {

// One cycle through a backend's calls: the public ones, or the direct
// backend's own.
template <auto Init, auto Sync, auto GetFd, auto Cleanup>
bool cycle_through() {
  JUSerialPort *port = Init(0, nullptr);
  if (port == nullptr) {
    return false;
  }
  // The sync comes after the setters because it applies what they stored. A failed step skips the
  // rest, but Cleanup still runs, and it also closes the descriptor that GetFd returned.
  const bool ok = apply_settings(port) && Sync(port, nullptr) && GetFd(port, nullptr) >= 0;
  Cleanup(port);
  return ok;
}

}  // namespace

bool library_cycle() {
  return cycle_through<ju_serial_init, ju_serial_sync_port_settings, ju_serial_get_fd,
                       ju_serial_cleanup>();
}

bool cpp_cycle() {
  std::error_code ec;
  juserial::Port port = juserial::Port::open(0, ec);
  if (ec) {
    return false;
  }
  juserial::Settings settings;
  settings.baudrate = 115200;
  settings.enable = true;
  // apply returns an error code, so a true value means failure. On this and every later return the
  // destructor of `port` ends the cycle.
  if (port.apply(settings)) {
    return false;
  }
  return static_cast<bool>(port.request_fd(ec).fd);
}

bool backend_cycle() {
  // All four calls come from the same backend, since the handle made by one is passed to the
  // others.
  return cycle_through<ju_serial_init_tty, ju_serial_sync_port_settings_tty, ju_serial_get_fd_tty,
                       ju_serial_cleanup_tty>();
}

// The probe that every ju_serial_init makes, as the library makes it.
void service_probe() { (void)ju_internal::port_manager_present(); }

bool termios_cycle() {
  // O_NONBLOCK keeps open from waiting for a carrier, and O_NOCTTY keeps the terminal from
  // becoming the process's controlling one.
  const int fd = open(kDevice, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    return false;
  }
  struct termios tio;
  memset(&tio, 0, sizeof tio);
  cfmakeraw(&tio);
  cfsetospeed(&tio, B115200);
  cfsetispeed(&tio, B115200);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // A read waits at most 50 tenths of a second, that is 5 s, and may return with no bytes. Set
  // after cfmakeraw, which writes its own VMIN and VTIME.
  tio.c_cc[VTIME] = 50;
  tio.c_cc[VMIN] = 0;
  tcflush(fd, TCIFLUSH);
  const bool ok = tcsetattr(fd, TCSANOW, &tio) == 0;
  close(fd);
  return ok;
}

bool libserialport_cycle() {
  struct sp_port_config *config = libserialport_config();
  struct sp_port *port = nullptr;
  if (config == nullptr || sp_get_port_by_name(kDevice, &port) != SP_OK) {
    return false;
  }
  int fd = -1;
  const bool ok = sp_open(port, SP_MODE_READ_WRITE) == SP_OK;
  const bool configured = ok && sp_flush(port, SP_BUF_INPUT) == SP_OK &&
                          sp_set_config(port, config) == SP_OK &&
                          sp_get_port_handle(port, &fd) == SP_OK && fd >= 0;
  // Only an opened port is closed, but the port record is freed either way. The shared
  // configuration is left alone for the next cycle.
  if (ok) {
    sp_close(port);
  }
  sp_free_port(port);
  return configured;
}

void use_direct_backend() { velmo_sim_reset(); }

void clear_service_log() { velmo_sim_clear_log(); }

void use_port_manager(int listener_port) {
  velmo_sim_reset();
  velmo_sim_add_group("root.PortManager");
  const char *const names[] = {
      "root.Serial.NbrOfPorts",
      "root.Serial.PurposePort1",
      "root.SerialPort1.PortMode",
      "root.SerialPort1.BaudRate",
      "root.SerialPort1.DataBits",
      "root.SerialPort1.StopBits",
      "root.SerialPort1.Parity",
      "root.SerialPort1.Bias",
      "root.SerialPort1.Termination",
      "root.PortManager.P0.PortType",
      "root.PortManager.P0.SerialCGI.Enabled",
      "root.PortManager.P0.GenericTCPServer.Enabled",
      "root.PortManager.P0.GenericTCPServer.Timeout",
      "root.PortManager.P0.GenericTCPServer.AllowedIPAddresses",
      "root.PortManager.P0.GenericTCPServer.ConnectTo.Enabled",
      "root.PortManager.P0.GenericTCPServer.ConnectTo.Host",
      "root.PortManager.P0.GenericTCPServer.ConnectTo.Port",
      "root.PortManager.P0.GenericTCPServer.Listener.Enabled",
  };
  // Each name gets a "0" first; the two parameters that need a real value follow, the listener's
  // port as decimal text, such as 4001 as "4001".
  for (const char *name : names) {
    velmo_sim_put(name, "0");
  }
  velmo_sim_put("root.PortManager.P0.PortGroup", "SerialPort1");
  velmo_sim_put("root.PortManager.P0.GenericTCPServer.Listener.Port",
                std::to_string(listener_port).c_str());
}

// The caller owns the returned descriptor and must close it.
int bare_connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd == -1) {
    return -1;
  }
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = inet_addr("127.0.0.1");
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const int keepalive = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepalive, sizeof keepalive);
  if (connect(fd, reinterpret_cast<const struct sockaddr *>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

Listener::Listener(bool accepting) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    return;
  }
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port is still zero here, so bind lets the kernel pick a free one and getsockname reads it
  // back into `addr`.
  if (bind(fd_, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(fd_, 4096) != 0 ||
      getsockname(fd_, reinterpret_cast<struct sockaddr *>(&addr), &len) != 0) {
    close(fd_);
    // Marks the listener as unusable for ok() and keeps the destructor from closing the descriptor
    // a second time.
    fd_ = -1;
    return;
  }
  port_ = ntohs(addr.sin_port);
  if (!accepting) {
    return;
  }
  acceptor_ = std::thread([this] {
    struct pollfd p = {fd_, POLLIN, 0};
    while (!stop_.load()) {
      if (poll(&p, 1, 100) <= 0) {
        continue;  // wakes every 100 ms to look at stop_
      }
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        close(c);  // closed first here: TIME_WAIT stays on the listener's side
      }
    }
  });
}

Listener::~Listener() {
  // The thread must be joined before the descriptor is closed, because it still polls it. An idle
  // thread sees the flag within about 100 ms. Without an acceptor there is nothing to join.
  stop_.store(true);
  if (acceptor_.joinable()) {
    acceptor_.join();
  }
  if (fd_ >= 0) {
    close(fd_);
  }
}

}  // namespace cycles
