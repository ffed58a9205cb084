/*
 * Carries one request line and one reply per connection over a unix socket in a given directory.
 * listen() binds the socket and hooks it to the GLib main loop, which calls on_client() when a
 * connection waits; that reads, answers and closes before it returns, so clients are served in
 * turn. control_request() is the blocking other end.
 */
#include "control.h"

#include <errno.h>
#include <glib-unix.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <utility>

#include "ju-io.h"

namespace jusim {

namespace {

constexpr char kControl[] = "/control";

// The socket's address in dir; false when the path does not fit.
bool address_in(const std::string &dir, sockaddr_un *address) {
  const std::string path = dir + kControl;
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  // The comparison keeps a byte for the closing NUL: with a sun_path of 108 bytes, 107 characters
  // still fit.
  if (path.size() >= sizeof address->sun_path) {
    return false;
  }
  memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

ControlServer::~ControlServer() {
  // The watch goes first, so the main loop neither polls a closed descriptor nor calls back into a
  // destroyed object.
  if (watch != 0) {
    g_source_remove(watch);
  }
  if (fd >= 0) {
    close(fd);
  }
}

ControlServer::ControlServer(std::function<std::string(const std::string &)> handle)
    : handler(std::move(handle)) {}

bool ControlServer::listen(const std::string &dir, std::string *why) {
  fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  const bool fits = address_in(dir, &address);
  if (fd < 0 || !fits || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      ::listen(fd, 8) != 0) {
    *why = "cannot listen on " + dir + kControl + ": " + strerror(errno);
    return false;
  }
  watch = g_unix_fd_add(fd, G_IO_IN, on_client, this);
  return true;
}

gboolean ControlServer::on_client(gint fd, GIOCondition, gpointer data) {
  const int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) {
    return G_SOURCE_CONTINUE;
  }
  const timeval limit{2, 0};
  // Applies to each read: after two seconds without a byte the loop below ends, and the handler
  // gets what has come so far.
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string request;
  char c;
  while (request.size() < 256 && read(client, &c, 1) == 1 && c != '\n') {
    request.push_back(c);
  }
  const std::string reply = static_cast<ControlServer *>(data)->handler(request) + "\n";
  (void)ju_io::write_all(client, reply.data(), reply.size());
  close(client);
  return G_SOURCE_CONTINUE;
}

bool control_request(const std::string &dir, const std::string &request, std::string *reply) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  if (fd < 0 || !address_in(dir, &address) ||
      connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    if (fd >= 0) {
      close(fd);
    }
    return false;
  }
  const std::string line = request + "\n";
  reply->clear();
  if (ju_io::write_all(fd, line.data(), line.size()) == 0) {
    char buffer[512];
    ssize_t n;
    // The server closes after its reply, so end of file marks the end; a read interrupted by a
    // signal is repeated.
    while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) {
        reply->append(buffer, static_cast<size_t>(n));
      }
    }
  }
  close(fd);
  while (!reply->empty() && reply->back() == '\n') {
    reply->pop_back();
  }
  return true;
}

}  // namespace jusim
