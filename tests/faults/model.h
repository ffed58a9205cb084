// What the parameter service should see, and what the library should do,
// for one operation with at most one failing client call: an independent
// model of the documented behaviour, written from the description of the
// probe, the binding and the sync rather than from the library's code.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "juserial-rules.h"
#include "velmo.h"

namespace model {

constexpr int kRows = PORT_PARAM_ROWS;
constexpr const char kPortManagerGroup[] = "root.PortManager";
constexpr const char kGroupKey[] = "root.PortManager.P0.PortGroup";

using Store = std::map<std::string, std::string>;
using Text = std::optional<std::string>;

// One client call as the stand-in logs it; the value only for writes.
struct Call {
  VelmoOp op;
  Text name;
  Text value;
  bool operator==(const Call &other) const {
    return op == other.op && name == other.name && value == other.value;
  }
};

std::string describe(const Call &call);
std::string describe(const std::vector<Call> &calls);

// The nth client call (1-based, counting every call) fails the given way;
// n 0 is a clean run.
struct Fault {
  unsigned n = 0;
  VelmoFault kind = VELMO_FAULT_NONE;
};

struct InitOutcome {
  std::vector<Call> calls;
  bool port_manager = false;
  std::array<Text, kRows> names;   // port manager: each row's resolved name
  std::array<Text, kRows> values;  // and its value
  Store store;                     // the service's parameters afterwards
};

// ju_serial_init against `store`, with the "root.PortManager" group there
// or not.
InitOutcome init(const Store &store, bool group_present, Fault fault);

// The settings of a handle, as the sync writes them, for the rows that
// carry one (2 to 8, 12 and 18).
using SettingTexts = std::map<int, std::string>;

struct SyncOutcome {
  std::vector<Call> calls;
  bool ok = false;
  bool paused = false;
  bool committed = false;  // a commit took effect
  Store store;
};

// ju_serial_sync_port_settings on a port-manager handle bound to `names`.
SyncOutcome sync(const std::array<Text, kRows> &names, const Store &store,
                 const SettingTexts &texts, Fault fault);

// The listener port that a row 19 text names, or -1 for none: strtol rules
// (leading blanks and one sign, digits up to the first other character),
// and only 1 to 65535 is a port.
int listener_port(const Text &text);

// The twenty parameter names for port 0 and port group `group`.
std::array<std::string, kRows> names(const std::string &group);

}  // namespace model
