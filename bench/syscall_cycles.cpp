// Runs one kind of cycle a given number of times, for counting its system
// calls from outside (strace -c -f). One cycle runs first as a warm-up, so
// that a run with 0 cycles counts exactly what every run does besides the
// cycles; the difference to a run with N cycles, divided by N, is one cycle.
//
// It calls getppid(), which no cycle does, after the warm-up and again
// after the last cycle: a full trace (strace -f) of a run with N = 1 shows
// one cycle between those marks.
//
// Usage: ju_syscalls MODE N, MODE one of termios, library, backend, cpp,
// libserialport, connect, getfd, cppgetfd.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "cycles.h"
#include "juserialport.h"
#include "juserialport.hpp"

namespace {

constexpr long kMaxCycles = 4000;  // the listener's backlog holds every connection

// Descriptor requests through the C++ interface: each hands the previous
// one over, and it is closed as it goes.
int run_cpp_requests(long n) {
  cycles::Listener listener(false);
  if (!listener.ok()) {
    return 1;
  }
  cycles::use_port_manager(listener.port());
  std::error_code ec;
  juserial::Port port = juserial::Port::open(0, ec);
  if (ec) {
    return 1;
  }
  for (long i = 0; i <= n; ++i) {  // i == 0 is the warm-up
    if (!port.request_fd(ec).fd) {
      fprintf(stderr, "ju_syscalls: request %ld failed\n", i);
      return 1;
    }
    if (i == 0) {
      (void)getppid();  // the mark: warm-up done
    }
  }
  (void)getppid();  // the mark: cycles done
  return 0;
}

int run_connect(long n, bool library) {
  cycles::Listener listener(false);
  if (!listener.ok()) {
    return 1;
  }
  JUSerialPort *port = nullptr;
  if (library) {
    cycles::use_port_manager(listener.port());
    port = ju_serial_init(0, nullptr);
    if (port == nullptr) {
      return 1;
    }
  }
  int previous = -1;
  for (long i = 0; i <= n; ++i) {  // i == 0 is the warm-up
    const int fd =
        library ? ju_serial_get_fd(port, nullptr) : cycles::bare_connect(listener.port());
    if (fd < 0) {
      fprintf(stderr, "ju_syscalls: connect %ld failed\n", i);
      return 1;
    }
    if (previous >= 0) {
      close(previous);
    }
    previous = fd;
    if (i == 0) {
      (void)getppid();  // the mark: warm-up done
    }
  }
  (void)getppid();  // the mark: cycles done
  if (library) {
    ju_serial_cleanup(port);
  } else {
    close(previous);
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: ju_syscalls MODE N\n");
    return 2;
  }
  const char *mode = argv[1];
  const long n = strtol(argv[2], nullptr, 10);
  if (n < 0 || n > kMaxCycles) {
    fprintf(stderr, "ju_syscalls: N must be 0..%ld\n", kMaxCycles);
    return 2;
  }
  if (strcmp(mode, "connect") == 0 || strcmp(mode, "getfd") == 0) {
    return run_connect(n, strcmp(mode, "getfd") == 0);
  }
  if (strcmp(mode, "cppgetfd") == 0) {
    return run_cpp_requests(n);
  }
  bool (*cycle)() = nullptr;
  if (strcmp(mode, "termios") == 0) {
    cycle = cycles::termios_cycle;
  } else if (strcmp(mode, "library") == 0) {
    cycle = cycles::library_cycle;
  } else if (strcmp(mode, "backend") == 0) {
    cycle = cycles::backend_cycle;
  } else if (strcmp(mode, "cpp") == 0) {
    cycle = cycles::cpp_cycle;
  } else if (strcmp(mode, "libserialport") == 0) {
    cycle = cycles::libserialport_cycle;
  } else {
    fprintf(stderr, "ju_syscalls: unknown mode %s\n", mode);
    return 2;
  }
  cycles::use_direct_backend();
  for (long i = 0; i <= n; ++i) {
    if (!cycle()) {
      fprintf(stderr, "ju_syscalls: cycle %ld failed\n", i);
      return 1;
    }
    // The stand-in's call log is no part of the real client: keep it from
    // growing (it makes no system call while it stays small).
    cycles::clear_service_log();
    if (i == 0) {
      (void)getppid();  // the mark: warm-up done
    }
  }
  (void)getppid();  // the mark: cycles done
  return 0;
}
