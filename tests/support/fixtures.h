// The outside world the tests give the library: a pty standing in for the
// serial device, a loopback listener standing in for the port manager, and
// data helpers with a time limit. Shared by the unit and end-to-end tests;
// plain POSIX, no interposers.
#pragma once

#include <stddef.h>

#include <string>

#include "ju-io.h"

namespace fixtures {

// A pty pair of the test's own: the master here (non-blocking), the slave's
// path for the library (or a child) to open where it opens "/dev/ttyS1".
struct Pty {
  Pty();
  ~Pty();
  Pty(const Pty &) = delete;
  Pty &operator=(const Pty &) = delete;
  int master = -1;
  std::string slave_path;
};

// A TCP listener on 127.0.0.1 at a free port.
struct Listener {
  Listener();
  ~Listener();
  Listener(const Listener &) = delete;
  Listener &operator=(const Listener &) = delete;
  int accept_one(int timeout_ms = 2000) const;  // -1 on timeout
  int fd = -1;
  int port = 0;
};

// A loopback port on which nothing listens (bound, then released).
inline int unused_port() { return ju_io::free_loopback_port(); }

int open_fd_count();
bool fd_is_open(int fd);

// Writes all of data, giving up after timeout_ms without progress; reads
// exactly n bytes, or fewer when the time runs out.
inline bool write_all(int fd, const std::string &data, int timeout_ms = 5000) {
  return ju_io::write_all(fd, data.data(), data.size(), timeout_ms) == 0;
}
std::string read_n(int fd, size_t n, int timeout_ms = 5000);

}  // namespace fixtures
