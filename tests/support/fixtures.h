// The outside world the tests give the library: a pty standing in for the
// serial device, and a loopback listener standing in for the port manager.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velmo.h"

namespace fixtures {

// A pty pair; the library opens the slave where it opens "/dev/ttyS1".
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
int unused_port();

int open_fd_count();
bool fd_is_open(int fd);

// Writes all of data; reads exactly n bytes (or fewer on timeout).
bool write_all(int fd, const std::string &data);
std::string read_n(int fd, size_t n, int timeout_ms = 2000);

// The stand-in's call log since its last clear, oldest first (valid until
// the log changes).
std::vector<const VelmoCall *> velmo_calls();

// Exactly `expected` texts from the stand-in parameter service are still
// unreleased. Fails, saying why, when free() tracking does not work in this
// run: a leak check that cannot see frees must not pass.
::testing::AssertionResult texts_outstanding(unsigned expected);

}  // namespace fixtures
