// juserial - set up and use the device's serial port from the command line.
#include <signal.h>
#include <stdio.h>

#include "cli.h"
#include "data.h"
#include "device.h"
#ifdef JU_WITH_MODBUS
#include "modbus-command.h"
#endif
#include "readback.h"
#include "terminal.h"

// Parses the command line, then runs one command and returns its exit status. Show, apply and
// modbus return from the first switch and open the port themselves, if they need it; send, receive
// and terminal share the path below, which opens the port, requests its data descriptor and lends
// that to the command.
int main(int argc, char **argv) {
  using namespace tool;
  g_set_prgname("juserial");
  Options options;
  if (!parse_command_line(argc, argv, &options)) return kExitUsage;

  switch (options.command) {
    case Command::kShow:
      return show(options.format, stdout);
    case Command::kApply: {
      juserial::Port port;
      return apply(options.change, port_manager_present(), stdout, &port);
    }
#ifdef JU_WITH_MODBUS
    case Command::kModbus:
      return modbus(options.words);
#endif
    default:
      break;
  }

  // Signals stop the data commands cleanly; the handlers are in place
  // before anything is opened.
  GError *error = nullptr;
  signal(SIGPIPE, SIG_IGN);
  if (!install_signal_handlers(&error)) return report("setting up", error);
  const bool port_manager = port_manager_present();
  juserial::Port port;
  // The changes are printed to stderr here, while the apply command prints them to stdout.
  if (options.change.any()) {
    const int status = apply(options.change, port_manager, stderr, &port);
    if (status != kExitOk) return status;
    fprintf(stderr, "juserial: settings applied\n");
  } else if (!open_port(port_manager, &port)) {
    return kExitFailure;
  }
  // A signal that came during the opening ends the run before the data channel is requested.
  if (g_signal != 0) return stopped_by_signal();
  std::error_code ec;
  const juserial::FdRequest data = port.request_fd(ec);
  if (ec) return report_unavailable("opening the data channel", ec, port_manager);
  // data keeps the descriptor; get() lends it, so data has to stay in scope until the command
  // returns.
  switch (options.command) {
    case Command::kSend:
      return send(data.fd.get(), options);
    case Command::kReceive:
      return receive(data.fd.get(), options);
    default:
      return terminal(data.fd.get(), options);
  }
}
