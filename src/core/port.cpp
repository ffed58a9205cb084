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

// Each setting has a store, a locked setter and a public setter. Every row
// below spells the three names it defines, so that a search for a function's
// name lands on its definition.
#define JU_DEFINE_SETTER(field, type, store, locked_setter, setter)                  \
  JU_EXPORT gint32 store(JUSerialPort *port, type value) {                           \
    port->field = value;                                                             \
    return JU_SERIAL_RESULT_OK;                                                      \
  }                                                                                  \
  JU_EXPORT gboolean locked_setter(JUSerialPort *port, type value, GError **error) { \
    return run_locked_store(port, value, store, error);                              \
  }                                                                                  \
  JU_EXPORT gboolean setter(JUSerialPort *port, type value, GError **error) {        \
    return port != nullptr ? locked_setter(port, value, error) : FALSE;              \
  }

// clang-format off
JU_DEFINE_SETTER(portmode,    JUSerialPortmode, internal_set_portmode,    ju_serial_set_portmode_cfg,    ju_serial_set_portmode)
JU_DEFINE_SETTER(baudrate,    guint32,          internal_set_baudrate,    ju_serial_set_baudrate_cfg,    ju_serial_set_baudrate)
JU_DEFINE_SETTER(databits,    gint32,           internal_set_databits,    ju_serial_set_databits_cfg,    ju_serial_set_databits)
JU_DEFINE_SETTER(stopbits,    gint32,           internal_set_stopbits,    ju_serial_set_stopbits_cfg,    ju_serial_set_stopbits)
JU_DEFINE_SETTER(parity,      JUSerialParity,   internal_set_parity,      ju_serial_set_parity_cfg,      ju_serial_set_parity)
JU_DEFINE_SETTER(bias,        gboolean,         internal_set_bias,        ju_serial_set_bias_cfg,        ju_serial_set_bias)
JU_DEFINE_SETTER(termination, gboolean,         internal_set_termination, ju_serial_set_termination_cfg, ju_serial_set_termination)
// clang-format on

#undef JU_DEFINE_SETTER

JU_EXPORT gint32 wrap_close(gint32 fd) { return close(fd); }

}  // extern "C"
