// The port-manager backend's handles and their binding to the port
// manager's parameters.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "juserial-private.h"
#include "velmo-client.h"

// Row 14 is forced to the loopback address: the library only ever connects
// from there, and an open allow-list would expose the port to the network.
const PortParamRow port_param_table[PORT_PARAM_ROWS] = {
    {"root.Serial.NbrOfPorts", nullptr, nullptr, PORT_PARAM_KIND_NONE, nullptr},
    {"root.Serial.PurposePort1", nullptr, nullptr, PORT_PARAM_KIND_NONE, "TCPIP"},
    {"root.%s.PortMode", nullptr, nullptr, PORT_PARAM_KIND_PORTMODE, nullptr},
    {"root.%s.BaudRate", nullptr, nullptr, PORT_PARAM_KIND_BAUDRATE, nullptr},
    {"root.%s.DataBits", nullptr, nullptr, PORT_PARAM_KIND_DATABITS, nullptr},
    {"root.%s.StopBits", nullptr, nullptr, PORT_PARAM_KIND_STOPBITS, nullptr},
    {"root.%s.Parity", nullptr, nullptr, PORT_PARAM_KIND_PARITY, nullptr},
    {"root.%s.Bias", nullptr, nullptr, PORT_PARAM_KIND_BIAS, nullptr},
    {"root.%s.Termination", nullptr, nullptr, PORT_PARAM_KIND_TERMINATION, nullptr},
    {"root.PortManager.P%d.PortType", nullptr, nullptr, PORT_PARAM_KIND_NONE, "serial"},
    {"root.PortManager.P%d.PortGroup", nullptr, nullptr, PORT_PARAM_KIND_NONE, nullptr},
    {"root.PortManager.P%d.SerialCGI.Enabled", nullptr, nullptr, PORT_PARAM_KIND_NONE, "no"},
    {"root.PortManager.P%d.GenericTCPServer.Enabled", nullptr, nullptr, PORT_PARAM_KIND_ENABLE,
     "yes"},
    {"root.PortManager.P%d.GenericTCPServer.Timeout", nullptr, nullptr, PORT_PARAM_KIND_NONE, "0"},
    {"root.PortManager.P%d.GenericTCPServer.AllowedIPAddresses", nullptr, nullptr,
     PORT_PARAM_KIND_NONE, "127.0.0.1"},
    {"root.PortManager.P%d.GenericTCPServer.ConnectTo.Enabled", nullptr, nullptr,
     PORT_PARAM_KIND_NONE, nullptr},
    {"root.PortManager.P%d.GenericTCPServer.ConnectTo.Host", nullptr, nullptr, PORT_PARAM_KIND_NONE,
     nullptr},
    {"root.PortManager.P%d.GenericTCPServer.ConnectTo.Port", nullptr, nullptr, PORT_PARAM_KIND_NONE,
     nullptr},
    {"root.PortManager.P%d.GenericTCPServer.Listener.Enabled", nullptr, nullptr,
     PORT_PARAM_KIND_ENABLE, "yes"},
    {"root.PortManager.P%d.GenericTCPServer.Listener.Port", nullptr, nullptr, PORT_PARAM_KIND_NONE,
     nullptr},
};

namespace {

constexpr int kPortGroupRow = 10;

// The template with its two-character placeholder at `at` replaced by
// `text`, sized to fit: no text can overflow it, and none is a format.
gchar *splice(const gchar *tmpl, const gchar *at, const gchar *text) {
  const size_t head = static_cast<size_t>(at - tmpl);
  const size_t middle = strlen(text);
  const size_t tail = strlen(at + 2);
  auto *name = static_cast<gchar *>(g_malloc(head + middle + tail + 1));
  memcpy(name, tmpl, head);
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result): the tail brings the NUL
  memcpy(name + head, text, middle);
  memcpy(name + head + middle, at + 2, tail + 1);
  return name;
}

gchar *with_index(const JUSerialPort *port, const gchar *tmpl, const gchar *at) {
  gchar index[16];
  g_snprintf(index, sizeof index, "%d", port->port_index);
  return splice(tmpl, at, index);
}

// The port's group name, asked afresh; NULL when the service has none.
char *lookup_port_group(const JUSerialPort *port) {
  const gchar *key_template = port_param_table[kPortGroupRow].template_name;
  gchar *key = with_index(port, key_template, strstr(key_template, "%d"));
  VelmoOptions options = {};
  int error = 0;
  velmo_options_reset(&options);
  char *group = velmo_param_get(key, &options, &error);
  g_free(key);
  if (group == nullptr || error != 0) {
    free(group);
    return nullptr;
  }
  return group;
}

// "%d" is tested first, then "%s"; NULL when the port group is unknown.
gchar *resolve_name(const JUSerialPort *port, const gchar *tmpl) {
  const gchar *at = strstr(tmpl, "%d");
  if (at != nullptr) {
    return with_index(port, tmpl, at);
  }
  at = strstr(tmpl, "%s");
  if (at == nullptr) {
    return g_strdup(tmpl);
  }
  char *group = lookup_port_group(port);
  if (group == nullptr) {
    return nullptr;
  }
  gchar *name = splice(tmpl, at, group);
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
    juserial::destroy_handle(port, internal_cleanup_config);
  }
}

}  // extern "C"
