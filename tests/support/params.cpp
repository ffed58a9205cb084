#include "params.h"

namespace params {

const char *const kTemplates[kRows] = {
    "root.Serial.NbrOfPorts",
    "root.Serial.PurposePort1",
    "root.%s.PortMode",
    "root.%s.BaudRate",
    "root.%s.DataBits",
    "root.%s.StopBits",
    "root.%s.Parity",
    "root.%s.Bias",
    "root.%s.Termination",
    "root.PortManager.P%d.PortType",
    "root.PortManager.P%d.PortGroup",
    "root.PortManager.P%d.SerialCGI.Enabled",
    "root.PortManager.P%d.GenericTCPServer.Enabled",
    "root.PortManager.P%d.GenericTCPServer.Timeout",
    "root.PortManager.P%d.GenericTCPServer.AllowedIPAddresses",
    "root.PortManager.P%d.GenericTCPServer.ConnectTo.Enabled",
    "root.PortManager.P%d.GenericTCPServer.ConnectTo.Host",
    "root.PortManager.P%d.GenericTCPServer.ConnectTo.Port",
    "root.PortManager.P%d.GenericTCPServer.Listener.Enabled",
    "root.PortManager.P%d.GenericTCPServer.Listener.Port",
};

std::string fill(const std::string &tmpl, const std::string &group) {
  std::string name = tmpl;
  if (const size_t at = name.find("%d"); at != std::string::npos) {
    name.replace(at, 2, "0");
  } else if (const size_t at_s = name.find("%s"); at_s != std::string::npos) {
    name.replace(at_s, 2, group);
  }
  return name;
}

}  // namespace params
