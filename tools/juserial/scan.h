// juserial modbus scan: tries line settings and slave addresses until a
// device answers, with its progress on stderr.
#pragma once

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
extern const std::vector<Value> kScanBauds;
extern const std::vector<Value> kScanParities;
extern const std::vector<Value> kScanStopBits;

// An exit status: 0 found, 1 nothing found or a failure.
int scan(const ScanRequest &request);

}  // namespace tool
