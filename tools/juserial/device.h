// What the device runs: the backend it offers, the port's current settings
// read from the device, and applying settings to it through the library's
// C++ interface.
#pragma once

#include <glib.h>
#include <stdio.h>

#include <system_error>

#include "cli.h"
#include "juserialport.hpp"

namespace tool {

// Prints the backend and the port's current settings to out; an exit
// status.
int show(Format format, FILE *out);

// Opens the port on the backend the device offers (port_manager, as probed);
// when it cannot be opened, says why on stderr and returns false.
bool open_port(bool port_manager, juserial::Port *port);

// Opens the port and applies change to the settings it runs now (or to the
// defaults), printing each change to out, or "no change". Under the port
// manager, apply (out == stdout) that changes nothing syncs only with
// change.force. On stderr it also says "settings applied". Under the direct backend the
// port's attributes are read back: a port that does not run what was asked
// is an error. An exit status; on kExitOk the port stays open in *port.
int apply(const Change &change, bool port_manager, FILE *out, juserial::Port *port);

// Prints "juserial: WHAT: MESSAGE" for a failure; kExitFailure.
int report(const char *what, GError *error);
int report(const char *what, const std::error_code &ec);

// report(), then the backend tried, what was missing there, that the port
// is switched off (disabled) and how to switch it on, and where to run
// juserial on a PC; kExitFailure.
int report_unavailable(const char *what, const std::error_code &ec, bool port_manager,
                       bool disabled = false);

// Whether the port manager's committed parameters hold the port switched
// off. Read before the port is opened: the library's binding writes them.
bool committed_disabled();

}  // namespace tool
