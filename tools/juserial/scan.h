// juserial modbus scan: tries line settings and slave addresses until a
// device answers, with its progress on stderr.
#pragma once

#include <array>
#include <vector>

#include "modbus-link.h"

namespace tool {

struct ScanRequest {
  Change change;  // the other settings named (mode, data bits, ...)
  std::vector<Value> bauds, parities, stop_bits;
  std::vector<int> slaves;
  Table table = Table::kHolding;
  int address = 0;
  int timeout_ms = 1000;
  bool all = false;
  bool quiet = false;
};

// The defaults: every rate the device runs, the most common first; even,
// none, odd; 1 stop bit; slave 1.
constexpr std::array<Value, 12> kScanBauds = {9600, 19200, 38400,  115200, 57600, 4800,
                                              2400, 1200,  230400, 460800, 600,   300};
constexpr std::array<Value, 3> kScanParities = {JU_SERIAL_PARITY_EVEN, JU_SERIAL_PARITY_NONE,
                                                JU_SERIAL_PARITY_ODD};
constexpr std::array<Value, 1> kScanStopBits = {1};

// An exit status: 0 found, 1 nothing found or a failure.
int scan(const ScanRequest &request);

}  // namespace tool
