// The port-manager backend's sync: settings become parameter texts, are
// committed, and the port manager is given 3 seconds to reconfigure.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "juserial-private.h"
#include "velmo-client.h"

namespace {

// Indexed by JUSerialPortmode; any other mode is taken as RS-422.
constexpr const gchar *kPortmodeTexts[] = {"RS232", "RS422", "RS485", "RS485_4"};
constexpr const gchar kFallbackPortmode[] = "RS422";

// Indexed by JUSerialParity; any other value means none.
constexpr const gchar *kParityTexts[] = {"None", "Even", "Odd", "Mark", "Space"};
constexpr const gchar kFallbackParity[] = "None";

template <size_t N>
const gchar *indexed_text(const gchar *const (&table)[N], int value, const gchar *fallback) {
  return value >= 0 && static_cast<size_t>(value) < N ? table[value] : fallback;
}

const gchar *yes_no(gint32 value) { return value != 0 ? "yes" : "no"; }

const gchar *setting_text(const JUSerialPort *port, PortParamKind kind) {
  switch (kind) {
    case PORT_PARAM_KIND_ENABLE:
      return yes_no(port->port_enable);
    case PORT_PARAM_KIND_PORTMODE:
      return indexed_text(kPortmodeTexts, port->portmode, kFallbackPortmode);
    case PORT_PARAM_KIND_BAUDRATE:
      return juserial::baud_entry(port->baudrate).text;
    case PORT_PARAM_KIND_DATABITS:
      return port->databits == 7 ? "7" : "8";
    case PORT_PARAM_KIND_STOPBITS:
      return port->stopbits == 2 ? "2" : "1";
    case PORT_PARAM_KIND_PARITY:
      return indexed_text(kParityTexts, port->parity, kFallbackParity);
    case PORT_PARAM_KIND_TERMINATION:
      return yes_no(port->termination);
    case PORT_PARAM_KIND_BIAS:
      return yes_no(port->bias);
    case PORT_PARAM_KIND_NONE:
      break;
  }
  return "";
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
    (void)snprintf(text, sizeof text, "%s", setting_text(port, kind));
    velmo_param_set(name, text, &options, &error);
    if (error != 0) {
      return JU_SERIAL_RESULT_CONFIG_ERROR;
    }
  }

  options.word[1] = 10;
  velmo_commit(&options, &error);
  if (error != 0) {
    return JU_SERIAL_RESULT_CONFIG_ERROR;
  }
  (void)sleep(kReconfigureSeconds);  // a signal may cut it short; not resumed
  return JU_SERIAL_RESULT_OK;
}

JU_EXPORT gboolean ju_serial_sync_port_settings_pm(JUSerialPort *port, GError **error) {
  return juserial::run_locked_worker(port, internal_sync_port_settings, error);
}

}  // extern "C"
