/*
 * Answers what the commands and the device ask about faults, each time by scanning kFaults in row
 * order, so that a new row shows up in lookup, name list and help without a change here.
 * find_fault hands out a pointer into the constant table, which callers must not free; the help
 * also groups rows by what they need of the device.
 */
#include "faults.h"

#include <vector>

namespace jusim {

namespace {

// "a", "a and b", "a, b and c".
std::string joined(const std::vector<std::string> &names) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      text += i + 1 == names.size() ? " and " : ", ";
    }
    text += names[i];
  }
  return text;
}

std::vector<std::string> needing(FaultNeeds needs) {
  std::vector<std::string> names;
  for (const Fault &f : kFaults) {
    if (f.needs == needs) {
      names.emplace_back(f.name);
    }
  }
  return names;
}

}  // namespace

const Fault *find_fault(const std::string &name) {
  for (const Fault &f : kFaults) {
    if (name == f.name) {
      return &f;
    }
  }
  return nullptr;
}

std::string fault_names() {
  std::string text;
  for (const Fault &f : kFaults) {
    text += std::string(text.empty() ? "" : ", ") + f.name;
  }
  return text;
}

std::string inject_help() {
  std::string text =
      "Stages a fault on the simulated device named by $JU_SIM_DIR (set for COMMAND\n"
      "by run, and by start's export lines), and returns once it is in place.\n"
      "\n"
      "Faults:\n";
  for (const Fault &f : kFaults) {
    text += f.help;
  }
  const std::vector<std::string> port_manager = needing(FaultNeeds::kPortManager);
  const std::vector<std::string> modbus = needing(FaultNeeds::kModbus);
  // The verb follows the size of the port-manager group: the present three rows give "restart,
  // drop and busy need", a single row would give "needs".
  text += joined(port_manager) + (port_manager.size() == 1 ? " needs" : " need") +
          " the port-manager backend, " + joined(modbus) + " the Modbus far end.\n";
  text +=
      "\n"
      "Exit status: 0 the fault is in place; 1 no simulated device is running;\n"
      "2 bad usage (also a fault this device cannot stage).";
  return text;
}

}  // namespace jusim
