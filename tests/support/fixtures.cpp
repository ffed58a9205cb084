/*
 * Wraps POSIX calls so that tests can open endpoints, read with a limit and check for leaked
 * descriptors. A constructor that cannot set up its endpoint throws, while the accepting and
 * reading calls report failure through a -1 or a short string. Accepted descriptors belong to the
 * caller.
 */
#include "fixtures.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace fixtures {

// The slave can be opened only after grantpt and unlockpt, so both come before its path is
// published.
Pty::Pty() {
  master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128];
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
      ptsname_r(master, name, sizeof name) != 0 ||
      fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK) != 0) {
    throw std::runtime_error("no pty");
  }
  slave_path = name;
}

Pty::~Pty() {
  if (master >= 0) {
    close(master);
  }
}

namespace {

// The port in the zeroed address is 0, so the kernel picks a free one, and getsockname reads it
// back.
int bound_socket(int *port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    throw std::runtime_error("no loopback socket");
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

Listener::Listener() {
  fd = bound_socket(&port);
  if (listen(fd, 8) != 0) {
    throw std::runtime_error("listen failed");
  }
}

Listener::~Listener() {
  if (fd >= 0) {
    close(fd);
  }
}

int Listener::accept_one(int timeout_ms) const {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) != 1) {
    return -1;
  }
  return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
}

int open_fd_count() {
  int count = 0;
  DIR *dir = opendir("/proc/self/fd");
  while (dirent *entry = readdir(dir)) {
    if (entry->d_name[0] != '.') {
      ++count;
    }
  }
  closedir(dir);
  return count - 1;  // the directory's own descriptor
}

bool fd_is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

std::string read_n(int fd, size_t n, int timeout_ms) {
  // The deadline is fixed once for the whole read, so bytes trickling in do not extend it.
  const long long deadline = ju_io::now_ms() + timeout_ms;
  std::string got;
  char buffer[512];
  while (got.size() < n) {
    const long long left = deadline - ju_io::now_ms();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) {
      break;
    }
    // Capping at what is still missing leaves later bytes for the next call: for n = 600, a full
    // first read takes 512 and the next asks for 88.
    const ssize_t r = read(fd, buffer, std::min(sizeof buffer, n - got.size()));
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
      continue;
    }
    if (r <= 0) {
      break;
    }
    got.append(buffer, static_cast<size_t>(r));
  }
  return got;
}

}  // namespace fixtures
