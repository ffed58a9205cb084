// What juserial must know exactly as the library knows it: the rates, the
// parameter texts of the settings, the parameter names and the backend
// probe.
#pragma once

#include <string>

#include "juserial-private.h"

namespace tool::rules {

using juserial::kBaudTable;

// The rate the port runs for a rate asked (any unlisted one: 9600).
inline guint32 baud_runs(guint32 rate) { return juserial::baud_entry(rate).rate; }

// The text the library's sync writes for a setting of this kind.
const char *setting_text(PortParamKind kind, gint64 value);

// Rows of the port manager's parameter table.
enum Row {
  kRowPortMode = 2,
  kRowBaudRate = 3,
  kRowDataBits = 4,
  kRowStopBits = 5,
  kRowParity = 6,
  kRowBias = 7,
  kRowTermination = 8,
  kRowPortGroup = 10,
  kRowTcpServerEnabled = 12,
  kRowListenerEnabled = 18,
  kRowListenerPort = 19,
};

// The full name of a row's parameter for port 0, with the port group's name
// where the row needs one.
std::string param_name(int row, const std::string &group);
PortParamKind row_kind(int row);

// True when the device's parameter service offers the port manager, by the
// library's own test.
bool port_manager_present();

}  // namespace tool::rules
