// The port-manager backend's handles and their binding to the port
// manager's parameters.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "juserial-private.h"
#include "port-probe.h"
#include "velmo-client.h"

namespace {

// The row's name for this port; NULL when it needs the port group and the
// service has none.
gchar *resolve_name(const JUSerialPort *port, const gchar *tmpl) {
  if (!ju_internal::param_name_needs_group(tmpl)) {
    return ju_internal::param_name(tmpl, port->port_index, nullptr);
  }
  char *group = ju_internal::port_group(port->port_index);
  if (group == nullptr) {
    return nullptr;
  }
  gchar *name = ju_internal::param_name(tmpl, port->port_index, group);
  free(group);
  return name;
}

}  // namespace

extern "C" {

JU_EXPORT void internal_init_config(JUSerialPort *port) {
  if (port->initialized) {
    return;
  }
  port->param_rows = g_new0(PortParamRow, PORT_PARAM_ROWS);
  VelmoOptions options = {};
  int error = 0;
  velmo_options_reset(&options);

  for (int i = 0; i < PORT_PARAM_ROWS; ++i) {
    const PortParamRow &tmpl = port_param_table[i];
    PortParamRow &row = port->param_rows[i];
    row.name = resolve_name(port, tmpl.template_name);
    if (row.name == nullptr) {
      break;
    }
    row.value = nullptr;
    char *present = velmo_param_get(row.name, &options, &error);
    error = 0;  // only the text tells whether the parameter exists
    if (present == nullptr) {
      continue;
    }
    free(present);
    if (tmpl.default_value != nullptr) {
      row.value = g_strdup(tmpl.default_value);
      velmo_param_set(row.name, row.value, &options, &error);
    } else {
      row.value = velmo_param_get(row.name, &options, &error);
    }
    if (error != 0) {
      break;
    }
  }
  port->initialized = 1;
}

JU_EXPORT void internal_cleanup_config(JUSerialPort *port) {
  if (port->param_rows == nullptr) {
    return;
  }
  for (int i = 0; i < PORT_PARAM_ROWS; ++i) {
    PortParamRow &row = port->param_rows[i];
    g_free(row.name);
    // A forced row holds the binding's own copy; the others hold the
    // client's text, which goes back the way the client gave it.
    if (port_param_table[i].default_value != nullptr) {
      g_free(row.value);
    } else {
      free(row.value);
    }
  }
  g_free(port->param_rows);
  port->param_rows = nullptr;
}

JU_EXPORT JUSerialPort *ju_serial_init_pm(gint32 port_number, GError **error) {
  (void)port_number;  // the device has one port
  JUSerialPort *port = g_try_new0(JUSerialPort, 1);
  if (port == nullptr) {
    internal_set_error(JU_SERIAL_RESULT_NOT_INITIALIZED, error);
    return nullptr;
  }
  port->fd = -1;
  g_rec_mutex_init(&port->lock);
  g_rec_mutex_lock(&port->lock);
  internal_init_config(port);
  g_rec_mutex_unlock(&port->lock);
  return port;
}

JU_EXPORT void ju_serial_cleanup_pm(JUSerialPort *port) {
  if (port != nullptr) {
    ju_internal::destroy_handle(port, internal_cleanup_config);
  }
}

}  // extern "C"
