// What the device runs: the backend it offers, the port's current settings
// read from the device, and applying settings to it.
#pragma once

#include <stdio.h>

#include "cli.h"
#include "juserialport.h"

namespace tool {

// An open port of the library, closed on destruction.
struct Port {
  Port() = default;
  ~Port() { ju_serial_cleanup(handle); }
  Port(const Port &) = delete;
  Port &operator=(const Port &) = delete;
  JUSerialPort *handle = nullptr;
  bool port_manager = false;
};

// Prints the backend and the port's current settings; an exit status.
int show(Format format);

// Opens the port; the library's message on stderr when it fails.
bool open_port(Port *port);

// Opens the port and applies change to the settings it runs now (or to the
// defaults), printing each change to out. Under the direct backend the
// port's attributes are read back: a port that does not run what was asked
// is an error. An exit status; on kExitOk the port stays open in *port.
int apply(const Change &change, FILE *out, Port *port);

// Prints "juserial: WHAT: MESSAGE" for a library failure; kExitFailure.
int report(const char *what, GError *error);

}  // namespace tool
