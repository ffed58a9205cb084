#include "fixtures.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "hooks.h"
#include "velmo.h"

namespace fixtures {

Pty::Pty() {
  master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    throw std::runtime_error("no pty");
  }
  slave_path = ptsname(master);
}

Pty::~Pty() {
  if (master >= 0) {
    close(master);
  }
}

namespace {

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

int unused_port() {
  int port = 0;
  close(bound_socket(&port));
  return port;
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

bool write_all(int fd, const std::string &data) {
  size_t done = 0;
  for (int tries = 0; done < data.size() && tries < 1000; ++tries) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 10);
    }
  }
  return done == data.size();
}

std::string read_n(int fd, size_t n, int timeout_ms) {
  std::string out;
  char buffer[512];
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) {
      break;
    }
    const ssize_t got = read(fd, buffer, std::min(sizeof buffer, n - out.size()));
    if (got <= 0) {
      break;
    }
    out.append(buffer, static_cast<size_t>(got));
  }
  return out;
}

std::vector<const VelmoCall *> velmo_calls() {
  std::vector<const VelmoCall *> calls;
  for (size_t i = 0; i < velmo_sim_log_size(); ++i) {
    calls.push_back(velmo_sim_log_entry(i));
  }
  return calls;
}

::testing::AssertionResult texts_outstanding(unsigned expected) {
  if (!hooks::free_tracking_available()) {
    return ::testing::AssertionFailure()
           << "free() does not reach the stand-in's text accounting in this run, so released "
              "texts cannot be checked (under valgrind, pass "
              "--soname-synonyms=somalloc=nouserintercepts)";
  }
  const unsigned outstanding = velmo_sim_texts_outstanding();
  if (outstanding != expected) {
    return ::testing::AssertionFailure() << outstanding << " texts from the parameter service "
                                         << "are unreleased, " << expected << " expected";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace fixtures
