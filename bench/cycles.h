// The work that the benchmarks, the system-call counter and the allocation
// counter measure, written once. Every cycle opens "/dev/ttyS1", applies
// 115200 8N1 without flow control, discards pending input, and closes it
// again; each returns false when a step failed.
#pragma once

#include <atomic>
#include <thread>

#include "juserialport.h"

namespace cycles {

constexpr const char kDevice[] = "/dev/ttyS1";

// (a) The library through its public calls: ju_serial_init, the setters,
// ju_serial_sync_port_settings, ju_serial_get_fd, ju_serial_cleanup.
bool library_cycle();
// (a') The same with the direct backend's own calls, without the probe of
// the parameter service that ju_serial_init makes first.
bool backend_cycle();
// The probe alone: what ju_serial_init asks the parameter service.
void service_probe();
// The cycle's seven setters and ju_serial_port_enable on an open handle:
// 115200 8N1 in `mode`, with `bias` and `termination` (the cycle's own are
// RS-232 without either).
bool apply_settings(JUSerialPort *port, JUSerialPortmode mode = JU_SERIAL_PORTMODE_RS232,
                    gboolean bias = FALSE, gboolean termination = FALSE);
// (a'') The same through the C++ interface: Port::open, Port::apply with
// the same eight settings, Port::request_fd, the port's end.
bool cpp_cycle();
// (b) By hand with termios: the floor.
bool termios_cycle();
// (c) libserialport, with a configuration record made once.
bool libserialport_cycle();

// Leaves the parameter service empty: ju_serial_init chooses the direct
// backend. The stand-in logs every call: clear_service_log() drops that log.
void use_direct_backend();
void clear_service_log();

// A loopback listener. With `accepting` it accepts and closes connections
// on its own thread until destroyed; without, connections wait in its
// backlog (4096), and the process makes no system call on their behalf.
class Listener {
 public:
  explicit Listener(bool accepting = true);
  ~Listener();
  Listener(const Listener &) = delete;
  Listener &operator=(const Listener &) = delete;
  int port() const { return port_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
};

// Fills the parameter service with a port-manager device whose listener
// port is `listener_port`: ju_serial_init then chooses the port manager.
void use_port_manager(int listener_port);

// (d) A socket made, set to SO_KEEPALIVE and connected to 127.0.0.1:port by
// hand, as ju_serial_get_fd does it under the port manager; -1 on failure.
int bare_connect(int port);

}  // namespace cycles
