// The direct backend: the port as the terminal device "/dev/ttyS1".
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include "juserial-private.h"

namespace {

constexpr const char kDevicePath[] = "/dev/ttyS1";

// Indexed by the parity a stored value runs as.
constexpr tcflag_t kParityFlags[] = {
    0,                         // none
    PARENB,                    // even
    PARENB | PARODD,           // odd
    PARENB | PARODD | CMSPAR,  // mark: parity bit always 1
    PARENB | CMSPAR,           // space: parity bit always 0
};
// This compares the lengths only. The order must also follow the parity values, because the value
// itself is the index.
static_assert(G_N_ELEMENTS(kParityFlags) == G_N_ELEMENTS(ju_internal::kParityTexts));

}  // namespace

extern "C" {

JU_EXPORT gint32 internal_init_config_tty(JUSerialPort *port, gint32 port_number) {
  (void)port_number;  // the device has one port
  // A second call is refused and leaves the open descriptor in place, where the port manager's
  // binding returns quietly.
  if (port->initialized) {
    return JU_SERIAL_RESULT_NOT_INITIALIZED;
  }
  // O_NOCTTY keeps the port from becoming the process's controlling terminal. O_NONBLOCK keeps
  // open from waiting for a carrier, and stays set on the descriptor that callers receive.
  const int fd = open(kDevicePath, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    return JU_SERIAL_RESULT_NOT_INITIALIZED;
  }
  port->fd = fd;
  port->initialized = 1;
  return JU_SERIAL_RESULT_OK;
}

JU_EXPORT JUSerialPort *ju_serial_init_tty(gint32 port_number, GError **error) {
  // The zeroed settings are usable as they are: a sync before any setter runs 9600 baud, 8 data
  // bits, no parity and 1 stop bit.
  JUSerialPort *port = g_try_new0(JUSerialPort, 1);
  if (port == nullptr) {
    internal_set_error(JU_SERIAL_RESULT_NOT_INITIALIZED, error);
    return nullptr;
  }
  g_rec_mutex_init(&port->lock);
  g_rec_mutex_lock(&port->lock);
  const gint32 result = internal_init_config_tty(port, port_number);
  g_rec_mutex_unlock(&port->lock);
  if (result != JU_SERIAL_RESULT_OK) {
    // The lock has to be released before it is cleared. No descriptor is open on this path, so
    // freeing the record is enough.
    g_rec_mutex_clear(&port->lock);
    g_free(port);
    internal_set_error(JU_SERIAL_RESULT_NOT_INITIALIZED, error);
    return nullptr;
  }
  return port;
}

JU_EXPORT gint32 internal_sync_port_settings_tty(JUSerialPort *port) {
  const gint32 fd = port->fd;
  const speed_t speed = ju_internal::baud_entry(port->baudrate).speed;

  // Built from nothing every time: no earlier state of the device carries over.
  struct termios tio;
  memset(&tio, 0, sizeof tio);
  cfmakeraw(&tio);
  (void)cfsetospeed(&tio, speed);
  (void)cfsetispeed(&tio, speed);

  // CS7 and CS8 are values of one field, not separate flags, so the field is emptied first: CS7
  // set over the CS8 from cfmakeraw would still mean 8 bits. The speed bits are not in this mask
  // and survive.
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR);
  tio.c_cflag |=
      ju_internal::effective_setting(PORT_PARAM_KIND_DATABITS, port->databits) == 7 ? CS7 : CS8;
  if (ju_internal::effective_setting(PORT_PARAM_KIND_STOPBITS, port->stopbits) == 2) {
    tio.c_cflag |= CSTOPB;
  }
  // CLOCAL ignores the modem control lines; CREAD turns the receiver on.
  tio.c_cflag |=
      kParityFlags[ju_internal::effective_setting(PORT_PARAM_KIND_PARITY, port->parity)] | CLOCAL |
      CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | IGNBRK);
  tio.c_lflag = 0;
  tio.c_oflag = 0;
  // With VMIN 0, a blocking read returns once a byte arrives, or empty after 5 seconds. Both are
  // set after cfmakeraw, which may write its own values.
  tio.c_cc[VTIME] = 50;  // tenths of a second
  tio.c_cc[VMIN] = 0;

  (void)tcflush(fd, TCIFLUSH);
  if (tcsetattr(fd, TCSANOW, &tio) != 0) {
    // Saved first, since syslog may change errno.
    const int cause = errno;
    syslog(LOG_ERR, "error %d from tcsetattr, fd=%d", cause, fd);
    return JU_SERIAL_RESULT_CONFIG_ERROR;
  }
  return JU_SERIAL_RESULT_OK;
}

JU_EXPORT gboolean ju_serial_sync_port_settings_tty(JUSerialPort *port, GError **error) {
  return ju_internal::run_locked_worker(port, internal_sync_port_settings_tty, error);
}

// Only stored: this backend's sync does not read it.
JU_EXPORT gint32 internal_set_port_enable_tty(JUSerialPort *port, gboolean enable) {
  port->port_enable = enable;
  return JU_SERIAL_RESULT_OK;
}

JU_EXPORT gboolean ju_serial_port_enable_tty(JUSerialPort *port, gboolean enable, GError **error) {
  return ju_internal::run_locked_store(port, enable, internal_set_port_enable_tty, error);
}

// Each call returns the same descriptor, which the handle owns and cleanup closes; the port
// manager's query opens a new connection instead.
JU_EXPORT gint32 ju_serial_get_fd_tty(JUSerialPort *port, GError **error) {
  if (port == nullptr) {
    internal_set_error(JU_SERIAL_RESULT_NOT_INITIALIZED, error);
    return -1;
  }
  return port->fd;  // fixed from init to cleanup: no lock needed
}

// This backend binds no parameter rows, so there is nothing to release here.
JU_EXPORT void internal_cleanup_config_tty(JUSerialPort *port) { (void)port; }

JU_EXPORT void ju_serial_cleanup_tty(JUSerialPort *port) {
  if (port != nullptr) {
    ju_internal::destroy_handle(port, internal_cleanup_config_tty);
  }
}

}  // extern "C"
