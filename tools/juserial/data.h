// The data commands: send and receive on the port's descriptor, and what
// they share with the terminal: the stop signals and bounded writes.
#pragma once

#include <signal.h>
#include <stddef.h>

#include <cstdint>

#include "cli.h"
#include "ju-io.h"

namespace tool {

// The stop signal that arrived (0: none), and a pipe that becomes readable
// when one does, so that a poll wakes up.
extern volatile sig_atomic_t g_signal;
extern int g_signal_pipe[2];

// SIGINT, SIGTERM, SIGHUP and SIGQUIT stop the data commands cleanly.
bool install_signal_handlers(GError **error);
// Says which stop signal arrived; kExitFailure.
int stopped_by_signal();

using ju_io::now_ms;
void set_io_error(GError **error, const char *what, int err);

// Writes all of data to fd (which may be non-blocking), giving up after 10 s
// without progress or at a stop signal.
bool write_all(int fd, const char *data, size_t size, const char *what, GError **error);

// The commands; each returns an exit status.
int send(int fd, const Options &options);
int receive(int fd, const Options &options);

}  // namespace tool
