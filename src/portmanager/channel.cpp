// The port-manager backend's data channel: a loopback TCP connection to
// the port manager's listener for every descriptor request.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "juserial-private.h"

namespace {

constexpr long kLowestPort = 1;
constexpr long kHighestPort = 65535;

// Opens, configures and connects one socket to the listener; -1 on failure,
// with nothing left open and errno that of socket() or connect(). The
// handle's listener_addr is this call's scratch.
gint32 connect_listener(JUSerialPort *port, gint32 listener) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd == -1) {
    return -1;
  }
  memset(&port->listener_addr, 0, sizeof port->listener_addr);
  port->listener_addr.sin_family = AF_INET;
  port->listener_addr.sin_addr.s_addr = inet_addr("127.0.0.1");
  port->listener_addr.sin_port = htons(static_cast<uint16_t>(listener));
  const int keepalive = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepalive, sizeof keepalive);
  if (connect(fd, reinterpret_cast<const struct sockaddr *>(&port->listener_addr),
              sizeof port->listener_addr) != 0) {
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

extern "C" {

JU_EXPORT gint32 get_tcp_listener_port(JUSerialPort *port) {
  // Every handle from ju_serial_init_pm is bound already, so this returns at
  // once; it binds a record that reaches this exported worker unbound, which
  // would otherwise have no listener port to give.
  internal_init_config(port);
  const gchar *text =
      port->param_rows != nullptr ? port->param_rows[PORT_PARAM_ROW_LISTENER_PORT].value : nullptr;
  if (text == nullptr) {
    return -1;
  }
  // strtol rules (leading blanks, a sign, trailing junk ignored), but only a
  // real TCP port counts: anything else would reach an unrelated port.
  const long value = strtol(text, nullptr, 10);
  if (value < kLowestPort || value > kHighestPort) {
    return -1;
  }
  return static_cast<gint32>(value);
}

JU_EXPORT gint32 ju_serial_get_fd_pm(JUSerialPort *port, GError **error) {
  if (port == nullptr) {
    internal_set_error(JU_SERIAL_RESULT_NOT_INITIALIZED, error);
    return -1;
  }
  g_rec_mutex_lock(&port->lock);
  const gint32 listener = get_tcp_listener_port(port);
  port->fd = listener == -1 ? -1 : connect_listener(port, listener);
  const gint32 fd = port->fd;
  // What the caller may read in errno after a failure: no address to
  // connect to, or why the socket or the connection failed.
  const int err = listener == -1 ? EDESTADDRREQ : errno;
  g_rec_mutex_unlock(&port->lock);
  if (fd == -1) {
    internal_set_error(JU_SERIAL_RESULT_NOT_INITIALIZED, error);
    errno = err;
  }
  return fd;
}

JU_EXPORT gboolean ju_serial_port_enable_pm(JUSerialPort *port, gboolean enable, GError **error) {
  return ju_internal::run_locked_store(port, enable, internal_set_port_enable, error);
}

}  // extern "C"
