// What the modbus subcommands share: the request a command line asks for,
// the port with libmodbus on its descriptor, one exchange and how its
// failure reads for a technician.
#pragma once

#include <modbus.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cli.h"
#include "readback.h"
#include "settings.h"

namespace tool {

enum class Table { kHolding, kInput, kCoil, kDiscrete };
enum class ValueFormat { kDec, kHex, kInt16, kUint32, kInt32, kFloat };

// One read: what, where, and from whom.
struct Probe {
  int slave = 1;
  Table table = Table::kHolding;
  int address = 0;
  int count = 1;  // on the wire: registers or bits
};

// What one exchange came to.
struct Outcome {
  int error = 0;      // 0, or errno as libmodbus sets it
  long long us = 0;   // the round trip, in microseconds
  bool lost = false;  // the connection to the port ended
  bool late = false;  // the line did not fall quiet after the failure
  bool ok() const { return error == 0; }
};

// The port, opened as the command line asks, with libmodbus on its
// descriptor. libmodbus only borrows the descriptor: the port closes it.
class Link {
 public:
  Link() = default;
  Link(const Link &) = delete;
  Link &operator=(const Link &) = delete;
  ~Link();

  // Opens the port and applies the settings as the modbus commands do:
  // under the port manager only when change names some (else the port runs
  // what it runs, without the sync), on the direct backend always. An exit
  // status; messages on stderr.
  int open(const Change &change, int timeout_ms);

  // The port without settings applied yet, and what it runs now: for scan.
  int open_for_scan(int timeout_ms, Values *before);
  // Applies values; on the port manager, then connects again. 0 or errno.
  int apply(const Values &values);
  // A fresh connection (port manager) or the same descriptor; 0 or errno.
  int reconnect();
  // How long libmodbus waits between two bytes of a reply.
  void set_byte_timeout(int ms);

  // Reads probe.count registers into *registers (holding, input) or bits
  // into *bits (coil, discrete): the discard before, the settle after a
  // failure.
  Outcome read(const Probe &probe, std::vector<uint16_t> *registers, std::vector<uint8_t> *bits,
               int settle_ms);
  // Writes registers (holding) or bits (coil) from address: slave 0
  // broadcasts and waits for no reply.
  Outcome write(int slave, Table table, int address, const std::vector<uint16_t> &values);

  bool port_manager() const { return port_manager_; }
  int fd() const { return fd_; }

 private:
  bool make_context(int timeout_ms);
  bool port_manager_ = false;
  juserial::Port port_;
  int fd_ = -1;
  modbus_t *ctx_ = nullptr;
};

// "no reply from slave 1 in 500 ms", "exception 2 (illegal data address)
// from slave 1", ...: a failure as a technician can act on it.
std::string describe(const Outcome &outcome, int slave, int timeout_ms);
// A second line for a reply that failed its checks: the settings may be
// wrong, and scan finds them; empty for other failures.
std::string hint(const Outcome &outcome);
// The exception's name ("illegal data address"), or "" for other errors.
const char *exception_name(int error);

// A round trip as people read it: "0.4 ms", "9 ms".
std::string duration_text(long long us);

// "19200 8E1".
std::string line_settings(const Values &values);
// "holding register", "coil", ...
const char *table_word(Table table, bool plural);

// A stop signal arrived (see data.h).
bool stop_requested();
// Waits ms or until a stop signal; false on the signal.
bool pause_ms(long long ms);

// Says that the port manager's port is switched off, and how to switch it on.
void say_not_enabled();

}  // namespace tool
