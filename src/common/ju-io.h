// ju-io.h - the small I/O helpers that the programs of this tree share
// (juserial, juserial-sim and the simulated device, the stand-in client, the
// tests): the monotonic clock in milliseconds, a write that finishes or says
// why not, and a loopback port on which nothing listens. Header-only, plain
// POSIX; not part of the library.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace ju_io {

// Milliseconds on the monotonic clock (the clock GLib's main loop uses).
inline long long now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Writes all `size` bytes to fd, which may be non-blocking: waits for the
// descriptor to take more, up to idle_ms without progress (-1: no limit). An
// interrupted write is retried unless *stop (when given) is nonzero; wake_fd,
// when given, is a descriptor that becomes readable when *stop is set (a
// signal handler's self-pipe), so that a signal that comes just before the
// wait still ends it at once.
// Returns 0, or the errno of the failure: ETIMEDOUT after idle_ms without
// progress, EINTR when stopped, else write()'s or poll()'s own.
inline int write_all(int fd, const void *data, size_t size, int idle_ms = -1,
                     const volatile sig_atomic_t *stop = nullptr, int wake_fd = -1) {
  const char *next = static_cast<const char *>(data);
  while (size > 0) {
    const ssize_t n = write(fd, next, size);
    if (n > 0) {
      next += n;
      size -= static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      if (stop != nullptr && *stop != 0) return EINTR;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (stop != nullptr && *stop != 0) return EINTR;
      pollfd p[2] = {{fd, POLLOUT, 0}, {wake_fd, POLLIN, 0}};  // poll skips a negative fd
      const int ready = poll(p, 2, idle_ms);
      if (stop != nullptr && *stop != 0) return EINTR;
      if (ready == 0) return ETIMEDOUT;
      if (ready < 0 && errno != EINTR) return errno;
    } else {
      return n < 0 ? errno : EIO;
    }
  }
  return 0;
}

// A loopback TCP port on which nothing listens now: bound, then released
// (another program may take it before the caller does). -1 when no socket
// can be had.
inline int free_loopback_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool bound = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0;
  close(fd);
  return bound ? ntohs(addr.sin_port) : -1;
}

}  // namespace ju_io
