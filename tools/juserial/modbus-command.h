// juserial modbus: read, write, poll and scan a Modbus RTU device through
// the port's descriptor, with libmodbus, on either backend.
#pragma once

#include <string>
#include <vector>

namespace tool {

// The line in juserial's list of commands.
extern const char kModbusBrief[];

// Every modbus subcommand's help, for --help-all.
std::string modbus_help_all();

// `juserial modbus WORDS...`; an exit status.
int modbus(const std::vector<std::string> &words);

}  // namespace tool
