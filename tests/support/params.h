// The port manager's twenty parameters for one port, in binding order, as
// the tests expect them: written down here, independent of the library's
// table, so that the tests check that table. Rows are picked by the
// library's row names (PORT_PARAM_ROW_*); names are built by its rule.
// A copy on purpose: pc/ (the simulated device) takes its names from that table.
#pragma once

#include <string>
#include <vector>

#include "juserial-rules.h"

namespace params {

constexpr int kRows = PORT_PARAM_ROWS;

struct Row {
  const char *tmpl;      // "%d": the port index; "%s": the port's group
  const char *forced;    // the value the binding forces, or none
  bool carries_setting;  // a row that every sync writes
};

extern const Row kTable[kRows];

// Row `row`'s name on port 0 with port group `group`.
std::string name(int row, const std::string &group);
std::vector<std::string> names(const std::string &group);

// The rows a sync writes, in the order it writes them.
std::vector<int> setting_rows();

// A device with the port manager: the "root.PortManager" group and every
// one of the port's parameters (row i holding "v<i>", the port group
// `group`) in the stand-in.
void populate(const std::string &group = "SerialPort1");

}  // namespace params
