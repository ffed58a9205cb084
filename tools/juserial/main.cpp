// juserial - set up and use the device's serial port from the command line.
#include <signal.h>
#include <stdio.h>

#include "cli.h"
#include "data.h"
#include "device.h"
#include "terminal.h"

int main(int argc, char **argv) {
  using namespace tool;
  g_set_prgname("juserial");
  Options options;
  if (!parse_command_line(argc, argv, &options)) return kExitUsage;

  switch (options.command) {
    case Command::kShow:
      return show(options.format);
    case Command::kApply: {
      Port port;
      return apply(options.change, stdout, &port);
    }
    default:
      break;
  }

  // Signals stop the data commands cleanly; the handlers are in place
  // before anything is opened.
  GError *error = nullptr;
  signal(SIGPIPE, SIG_IGN);
  if (!install_signal_handlers(&error)) return report("setting up", error);
  Port port;
  if (options.change.any()) {
    const int status = apply(options.change, stderr, &port);
    if (status != kExitOk) return status;
    fprintf(stderr, "juserial: settings applied\n");
  } else if (!open_port(&port)) {
    return kExitFailure;
  }
  if (g_signal != 0) return stopped_by_signal();
  const gint32 fd = ju_serial_get_fd(port.handle, &error);
  if (fd < 0) return report("opening the data channel", error);
  switch (options.command) {
    case Command::kSend:
      return send(fd, options);
    case Command::kReceive:
      return receive(fd, options);
    default:
      return terminal(fd, options);
  }
}
