// The public entry points, the setter layers and the choice of backend.
#include <unistd.h>

#include "juserial-private.h"
#include "port-probe.h"

namespace {

constexpr SerialBackend kPortManagerBackend = {ju_serial_init_pm, ju_serial_cleanup_pm,
                                               ju_serial_sync_port_settings_pm,
                                               ju_serial_port_enable_pm, ju_serial_get_fd_pm};
constexpr SerialBackend kDirectBackend = {ju_serial_init_tty, ju_serial_cleanup_tty,
                                          ju_serial_sync_port_settings_tty,
                                          ju_serial_port_enable_tty, ju_serial_get_fd_tty};

// A handle stays with the backend that created it: port-manager handles are
// the ones with bound parameter rows, which the direct backend never has.
const SerialBackend &backend_for(const JUSerialPort *port) {
  return port->param_rows != nullptr ? kPortManagerBackend : kDirectBackend;
}

}  // namespace

using ju_internal::run_locked_store;

extern "C" {

JU_EXPORT JUSerialPort *ju_serial_init(gint32 port, GError **error) {
  // Each init asks afresh and writes nothing process-wide, so inits may run
  // on several threads at once.
  const SerialBackend &backend =
      ju_internal::port_manager_present() ? kPortManagerBackend : kDirectBackend;
  return backend.init(port, error);
}

JU_EXPORT void ju_serial_cleanup(JUSerialPort *port) {
  if (port != nullptr) {
    backend_for(port).cleanup(port);
  }
}

JU_EXPORT gboolean ju_serial_sync_port_settings(JUSerialPort *port, GError **error) {
  return port != nullptr ? backend_for(port).sync(port, error) : FALSE;
}

JU_EXPORT gboolean ju_serial_port_enable(JUSerialPort *port, gboolean enable, GError **error) {
  return port != nullptr ? backend_for(port).port_enable(port, enable, error) : FALSE;
}

JU_EXPORT gint32 ju_serial_get_fd(JUSerialPort *port, GError **error) {
  return port != nullptr ? backend_for(port).get_fd(port, error) : -1;
}

JU_EXPORT gint32 internal_set_port_enable(JUSerialPort *port, gboolean enable) {
  port->port_enable = enable;
  return JU_SERIAL_RESULT_OK;
}

// Each setting has a store, a locked setter and a public setter.
#define JU_DEFINE_SETTER(setting, type)                                                        \
  JU_EXPORT gint32 internal_set_##setting(JUSerialPort *port, type value) {                    \
    port->setting = value;                                                                     \
    return JU_SERIAL_RESULT_OK;                                                                \
  }                                                                                            \
  JU_EXPORT gboolean ju_serial_set_##setting##_cfg(JUSerialPort *port, type value,             \
                                                   GError **error) {                           \
    return run_locked_store(port, value, internal_set_##setting, error);                       \
  }                                                                                            \
  JU_EXPORT gboolean ju_serial_set_##setting(JUSerialPort *port, type value, GError **error) { \
    return port != nullptr ? ju_serial_set_##setting##_cfg(port, value, error) : FALSE;        \
  }

JU_DEFINE_SETTER(portmode, JUSerialPortmode)
JU_DEFINE_SETTER(baudrate, guint32)
JU_DEFINE_SETTER(databits, gint32)
JU_DEFINE_SETTER(stopbits, gint32)
JU_DEFINE_SETTER(parity, JUSerialParity)
JU_DEFINE_SETTER(bias, gboolean)
JU_DEFINE_SETTER(termination, gboolean)

#undef JU_DEFINE_SETTER

JU_EXPORT gint32 wrap_close(gint32 fd) { return close(fd); }

}  // extern "C"
