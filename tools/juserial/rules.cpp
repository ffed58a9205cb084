/*
 * Holds the tool's own tables of parameter names and texts, and a probe for the port manager. A
 * row number selects a name template, which param_name completes, and a kind that tells
 * setting_text how to spell a value. Rates are not repeated here but looked up through
 * juserial::baud_entry.
 */
#include "rules.h"

#include "velmo-client.h"

namespace tool::rules {

namespace {

struct RowTemplate {
  const char *name;
  PortParamKind kind;
};

// The position is the row number, so the order must match the Row constants: kRowPortGroup is 10
// and kRowListenerPort, 19, is the last entry. Inserting a row shifts those after it.
constexpr RowTemplate kRows[PORT_PARAM_ROWS] = {
    {"root.Serial.NbrOfPorts", PORT_PARAM_KIND_NONE},
    {"root.Serial.PurposePort1", PORT_PARAM_KIND_NONE},
    {"root.%s.PortMode", PORT_PARAM_KIND_PORTMODE},
    {"root.%s.BaudRate", PORT_PARAM_KIND_BAUDRATE},
    {"root.%s.DataBits", PORT_PARAM_KIND_DATABITS},
    {"root.%s.StopBits", PORT_PARAM_KIND_STOPBITS},
    {"root.%s.Parity", PORT_PARAM_KIND_PARITY},
    {"root.%s.Bias", PORT_PARAM_KIND_BIAS},
    {"root.%s.Termination", PORT_PARAM_KIND_TERMINATION},
    {"root.PortManager.P%d.PortType", PORT_PARAM_KIND_NONE},
    {"root.PortManager.P%d.PortGroup", PORT_PARAM_KIND_NONE},
    {"root.PortManager.P%d.SerialCGI.Enabled", PORT_PARAM_KIND_NONE},
    {"root.PortManager.P%d.GenericTCPServer.Enabled", PORT_PARAM_KIND_ENABLE},
    {"root.PortManager.P%d.GenericTCPServer.Timeout", PORT_PARAM_KIND_NONE},
    {"root.PortManager.P%d.GenericTCPServer.AllowedIPAddresses", PORT_PARAM_KIND_NONE},
    {"root.PortManager.P%d.GenericTCPServer.ConnectTo.Enabled", PORT_PARAM_KIND_NONE},
    {"root.PortManager.P%d.GenericTCPServer.ConnectTo.Host", PORT_PARAM_KIND_NONE},
    {"root.PortManager.P%d.GenericTCPServer.ConnectTo.Port", PORT_PARAM_KIND_NONE},
    {"root.PortManager.P%d.GenericTCPServer.Listener.Enabled", PORT_PARAM_KIND_ENABLE},
    {"root.PortManager.P%d.GenericTCPServer.Listener.Port", PORT_PARAM_KIND_NONE},
};

constexpr const char *kPortmodeTexts[] = {"RS232", "RS422", "RS485", "RS485_4"};
constexpr const char *kParityTexts[] = {"None", "Even", "Odd", "Mark", "Space"};

}  // namespace

// Returns a text for any value: one outside the known range falls back to a default instead of
// failing. Port mode 2 gives "RS485", while 7 gives "RS422".
const char *setting_text(PortParamKind kind, gint64 value) {
  switch (kind) {
    case PORT_PARAM_KIND_PORTMODE:
      return value >= 0 && value < 4 ? kPortmodeTexts[value] : "RS422";
    case PORT_PARAM_KIND_BAUDRATE:
      return juserial::baud_entry(static_cast<guint32>(value)).text;
    case PORT_PARAM_KIND_DATABITS:
      return value == 7 ? "7" : "8";
    case PORT_PARAM_KIND_STOPBITS:
      return value == 2 ? "2" : "1";
    case PORT_PARAM_KIND_PARITY:
      return value >= 0 && value < 5 ? kParityTexts[value] : "None";
    case PORT_PARAM_KIND_NONE:
      return "";
    default:
      return value != 0 ? "yes" : "no";
  }
}

std::string param_name(int row, const std::string &group) {
  std::string name = kRows[row].name;
  // A template has one placeholder at most. Row 10 becomes "root.PortManager.P0.PortGroup" and
  // ignores the group; row 3 with group "X" becomes "root.X.BaudRate".
  size_t at = name.find("%d");
  if (at != std::string::npos) return name.replace(at, 2, "0");
  at = name.find("%s");
  if (at != std::string::npos) return name.replace(at, 2, group);
  return name;
}

PortParamKind row_kind(int row) { return kRows[row].kind; }

bool port_manager_present() {
  VelmoOptions options;
  int error = 0;
  velmo_options_reset(&options);
  VelmoGroup *group = velmo_group_open("root.PortManager", &options, &error);
  // The read runs only after a successful open, and both report through the same error, so the
  // group counts as present only if both succeed. The close follows in either case.
  if (error == 0) {
    (void)velmo_group_read(group, &options, &error);
  }
  velmo_group_close(group);
  return error == 0;
}

}  // namespace tool::rules
