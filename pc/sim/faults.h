// The faults that `inject` stages, one row each. inject's option parser and
// its help text read the table, and so does the device that stages them: a
// new fault is a row here and its behaviour in Device::inject.
#pragma once

#include <string>

namespace jusim {

enum class FaultKind { kRestart, kDrop, kBusy, kLate, kNoise };
// What a fault needs of the device.
enum class FaultNeeds { kNothing, kPortManager, kModbus };

// inject's options with a number, in the order the request carries them.
enum FaultOption { kDownMs, kMs, kCount, kFaultOptions };
struct FaultOptionInfo {
  const char *name;  // as on the command line
  const char *metavar;
  const char *help;
  int lowest;
};
inline constexpr FaultOptionInfo kFaultOptionInfo[kFaultOptions] = {
    {"--down-ms", "N", "restart: how long it is away (default 1000)", 0},
    {"--ms", "N", "late: how late each reply comes", 1},
    {"--count", "K", "late: how many replies; noise: how many bytes", 1}};

// An option's place in a row: not taken, needed, or its default.
constexpr int kNotTaken = -1;
constexpr int kNeeded = -2;

struct Fault {
  FaultKind kind;
  const char *name;
  FaultNeeds needs;
  int options[kFaultOptions];  // kNotTaken, kNeeded or the default
  const char *help;            // its lines in inject --help
};

inline constexpr Fault kFaults[] = {
    {FaultKind::kRestart,
     "restart",
     FaultNeeds::kPortManager,
     {1000, kNotTaken, kNotTaken},
     "  restart [--down-ms N]   the port manager goes away for N ms (default 1000)\n"
     "                          and comes back: connections end, connects are\n"
     "                          refused meanwhile\n"},
    {FaultKind::kDrop,
     "drop",
     FaultNeeds::kPortManager,
     {kNotTaken, kNotTaken, kNotTaken},
     "  drop                    the current data connection ends\n"},
    {FaultKind::kBusy,
     "busy",
     FaultNeeds::kPortManager,
     {kNotTaken, kNotTaken, kNotTaken},
     "  busy                    the next connection is turned away with \"Port\n"
     "                          already in use\\r\\n\", as the port manager turns\n"
     "                          away a second client; then the port manager listens\n"
     "                          again (a connect in between is refused). With a\n"
     "                          client connected, that waits until it leaves\n"},
    {FaultKind::kLate,
     "late",
     FaultNeeds::kModbus,
     {kNotTaken, kNeeded, 1},
     "  late --ms N [--count K]\n"
     "                          the Modbus far end answers the next K requests\n"
     "                          (default 1) N ms late, in order\n"},
    {FaultKind::kNoise,
     "noise",
     FaultNeeds::kNothing,
     {kNotTaken, kNotTaken, 1},
     "  noise [--count K]       K bytes of noise (default 1) go toward the application\n"},
};

// The row named name, or nullptr.
const Fault *find_fault(const std::string &name);
// The faults' names: "restart, drop, busy, late, noise".
std::string fault_names();
// inject --help's text.
std::string inject_help();

}  // namespace jusim
