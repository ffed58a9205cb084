#include "params.h"

#include <glib.h>

#include "velmo.h"

namespace params {

// Row 14 is forced to the loopback address, the only client the library
// ever connects from.
const Row kTable[kRows] = {
    {"root.Serial.NbrOfPorts", nullptr, false},
    {"root.Serial.PurposePort1", "TCPIP", false},
    {"root.%s.PortMode", nullptr, true},
    {"root.%s.BaudRate", nullptr, true},
    {"root.%s.DataBits", nullptr, true},
    {"root.%s.StopBits", nullptr, true},
    {"root.%s.Parity", nullptr, true},
    {"root.%s.Bias", nullptr, true},
    {"root.%s.Termination", nullptr, true},
    {"root.PortManager.P%d.PortType", "serial", false},
    {"root.PortManager.P%d.PortGroup", nullptr, false},
    {"root.PortManager.P%d.SerialCGI.Enabled", "no", false},
    {"root.PortManager.P%d.GenericTCPServer.Enabled", "yes", true},
    {"root.PortManager.P%d.GenericTCPServer.Timeout", "0", false},
    {"root.PortManager.P%d.GenericTCPServer.AllowedIPAddresses", "127.0.0.1", false},
    {"root.PortManager.P%d.GenericTCPServer.ConnectTo.Enabled", nullptr, false},
    {"root.PortManager.P%d.GenericTCPServer.ConnectTo.Host", nullptr, false},
    {"root.PortManager.P%d.GenericTCPServer.ConnectTo.Port", nullptr, false},
    {"root.PortManager.P%d.GenericTCPServer.Listener.Enabled", "yes", true},
    {"root.PortManager.P%d.GenericTCPServer.Listener.Port", nullptr, false},
};

// The library's string is copied before g_free() releases it. Row 10 with any group gives
// "root.PortManager.P0.PortGroup"; row 2 with "SerialPort1" gives "root.SerialPort1.PortMode". The
// row must lie in 0..kRows-1, as it is not checked.
std::string name(int row, const std::string &group) {
  gchar *built = ju_internal::param_name(kTable[row].tmpl, 0, group.c_str());
  std::string out = built;
  g_free(built);
  return out;
}

std::vector<std::string> names(const std::string &group) {
  std::vector<std::string> out;
  for (int row = 0; row < kRows; ++row) {
    out.push_back(name(row, group));
  }
  return out;
}

// With the table above this gives 2 to 8, then 12 and 18.
std::vector<int> setting_rows() {
  std::vector<int> rows;
  for (int row = 0; row < kRows; ++row) {
    if (kTable[row].carries_setting) {
      rows.push_back(row);
    }
  }
  return rows;
}

void populate(const std::string &group) {
  velmo_sim_add_group("root.PortManager");
  for (int row = 0; row < kRows; ++row) {
    velmo_sim_put(name(row, group).c_str(), ("v" + std::to_string(row)).c_str());
  }
  // Has to follow the loop, which has just put a "v<i>" placeholder in this row.
  velmo_sim_put(name(PORT_PARAM_ROW_PORT_GROUP, group).c_str(), group.c_str());
}

}  // namespace params
