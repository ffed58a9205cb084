// The port-manager backend's sync: settings become parameter texts, are
// committed, and the port manager is given 3 seconds to reconfigure.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "juserial-private.h"
#include "velmo-client.h"

namespace {

// The stored setting that a row of `kind` carries.
gint64 setting_of(const JUSerialPort *port, PortParamKind kind) {
  switch (kind) {
    case PORT_PARAM_KIND_ENABLE:
      return port->port_enable;
    case PORT_PARAM_KIND_PORTMODE:
      return port->portmode;
    case PORT_PARAM_KIND_BAUDRATE:
      return port->baudrate;
    case PORT_PARAM_KIND_DATABITS:
      return port->databits;
    case PORT_PARAM_KIND_STOPBITS:
      return port->stopbits;
    case PORT_PARAM_KIND_PARITY:
      return port->parity;
    case PORT_PARAM_KIND_TERMINATION:
      return port->termination;
    case PORT_PARAM_KIND_BIAS:
      return port->bias;
    case PORT_PARAM_KIND_NONE:
      break;
  }
  return 0;
}

constexpr unsigned kReconfigureSeconds = 3;

}  // namespace

extern "C" {

JU_EXPORT gint32 internal_sync_port_settings(JUSerialPort *port) {
  VelmoOptions options = {};
  int error = 0;
  velmo_options_reset(&options);

  for (int i = 0; i < PORT_PARAM_ROWS; ++i) {
    const PortParamKind kind = port_param_table[i].kind;
    if (kind == PORT_PARAM_KIND_NONE) {
      continue;
    }
    const gchar *name = port->param_rows != nullptr ? port->param_rows[i].name : nullptr;
    if (name == nullptr) {
      // The binding stopped before this row: the setting cannot be applied.
      return JU_SERIAL_RESULT_CONFIG_ERROR;
    }
    char *present = velmo_param_get(name, &options, &error);
    error = 0;  // only the text tells whether the parameter exists
    if (present == nullptr) {
      continue;
    }
    free(present);
    char text[32] = {};
    (void)snprintf(text, sizeof text, "%s",
                   ju_internal::setting_text(kind, setting_of(port, kind)));
    velmo_param_set(name, text, &options, &error);
    if (error != 0) {
      return JU_SERIAL_RESULT_CONFIG_ERROR;
    }
  }

  options.word[VELMO_COMMIT_OPTION_WORD] = VELMO_COMMIT_OPTION;
  velmo_commit(&options, &error);
  if (error != 0) {
    return JU_SERIAL_RESULT_CONFIG_ERROR;
  }
  (void)sleep(kReconfigureSeconds);  // a signal may cut it short; not resumed
  return JU_SERIAL_RESULT_OK;
}

JU_EXPORT gboolean ju_serial_sync_port_settings_pm(JUSerialPort *port, GError **error) {
  return ju_internal::run_locked_worker(port, internal_sync_port_settings, error);
}

}  // extern "C"
