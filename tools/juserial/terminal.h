// The terminal command: standard input and output joined to the port, the
// keyboard in raw mode on a terminal, restored on every way out.
#pragma once

#include "cli.h"

namespace tool {

int terminal(int fd, const Options &options);

}  // namespace tool
