// The simulated device's parts, shared by juserial-sim and the end-to-end
// tests: a scratch directory, child processes that are always stopped,
// ser2net as the port manager's TCP server, and the stand-in parameter
// service's store file (whose parameter names come from the library's own
// table, juserial-rules.h); the serial line is in line.h. Plain POSIX, GLib
// and the C++ standard library; nothing here knows about tests.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "ju-io.h"
#include "juserial-rules.h"

namespace jusim {

// The first of programs that is not on PATH, or "" when all are.
std::string missing_program(const std::vector<std::string> &programs);

// A private scratch directory under $TMPDIR (or /tmp), removed with
// everything in it. path is "" when it could not be made.
struct TempDir {
  explicit TempDir(const std::string &prefix = "ju-e2e");
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  std::string path;
};

// A child process in a process group of its own, stopped on destruction:
// SIGTERM, again, then SIGKILL. It is also killed when the thread that
// started it ends.
struct Process {
  Process() = default;
  ~Process();
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;
  // Starts argv with stdin from /dev/null and stdout and stderr appended to
  // log_path ("" keeps them).
  bool start(const std::vector<std::string> &argv, const std::string &log_path);
  bool running();
  // Waits up to timeout_ms for the process to end by itself; its wait
  // status, or -1 while it runs on.
  int wait(int timeout_ms);
  // Stops the process; returns its wait status (or -1 if none ran).
  int stop();
  pid_t pid = -1;
};

// ser2net 4 bridging 127.0.0.1:port to a serial device at 115200n81, on
// the given port or (0) a free one. Ready (ok) once its own LISTEN socket
// exists: connecting to find out would open the device.
struct Ser2net {
  Ser2net(const std::string &dir, const std::string &device, int port = 0);
  ~Ser2net();
  Ser2net(const Ser2net &) = delete;
  Ser2net &operator=(const Ser2net &) = delete;
  // True when ser2net currently holds the device open (a client is there).
  bool device_open() const;
  // Ends the current client's connection (ser2net's admin interface, a unix
  // socket in dir); true once it is gone, or when there was none.
  bool disconnect();
  bool ok = false;
  int port = 0;
  std::string log_path;
  std::string admin_path;
  Process process;
  std::string device;
};

// A loopback TCP port that was free a moment ago.
using ju_io::free_loopback_port;

// True when a LISTEN socket on 127.0.0.1:port is owned by pid, or, with
// pid 0, by anyone.
bool pid_listens_on(pid_t pid, int port);

// True when one of pid's descriptors leads to target (a path, or
// "socket:[inode]").
bool process_holds(pid_t pid, const std::string &target);

// The group of the simulated device's one port.
inline constexpr char kPortGroup[] = "Port1";

// The name of a row of the port manager's parameter table (the library's
// own, juserial-rules.h) for port 0 in group.
std::string param_name(PortParamRowIndex row, const std::string &group = kPortGroup);

// The stand-in's store file for a device with a port manager whose listener
// is at listener_port (0: no listener port recorded), or, with
// port_manager false, a device without one (the library then opens
// "/dev/ttyS1" itself). False when the file cannot be written.
bool write_store(const std::string &path, bool port_manager, int listener_port);

std::string read_file(const std::string &path);

// Removes a directory and the files in it (no subdirectories).
void remove_dir(const std::string &path);

// Waits up to timeout_ms for the child pid to end; its wait status, or -1
// (it runs on, or is no child of this process).
int wait_for(pid_t pid, int timeout_ms);

// Milliseconds on the monotonic clock, and a sleep in them.
using ju_io::now_ms;
void sleep_ms(int ms);

}  // namespace jusim
