// libFuzzer target: arbitrary parameter-service answers and an arbitrary
// sequence of API calls with arbitrary values.
//
// The input decides what the stand-in parameter service holds (whether the
// "root.PortManager" group is there, the port group text, each parameter
// absent or holding some text, the listener port text), which client calls
// fail and how, what "/dev/ttyS1" is (a pty, /dev/null, or missing), and
// then up to 48 calls on three handle slots. Besides the sanitizers'
// reports, a run fails when an outcome breaks the library's contract: an
// error code other than the documented ones, a text from the service not
// released, a group context left open, or a descriptor left behind.
//
// Interposed by the tests' interposers (tests/support/hooks.cpp), with this
// target's policy: nothing recorded, the library's sleep returns at once
// (libFuzzer's own still sleep), syslog dropped, "/dev/ttyS1" opens the
// chosen stand-in, and connect reaches only this target's own loopback
// listener (every other port is refused without touching the network).
#include <dirent.h>
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "hooks.h"
#include "juserialport.h"
#include "params.h"
#include "velmo.h"

namespace {

int g_listener = -1;
int g_listener_port = 0;
std::string g_pty_slave;

void setup_once() {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    abort();
  }
  g_pty_slave = ptsname(master);  // the master stays open for the whole run
  g_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (g_listener < 0 || bind(g_listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(g_listener, 256) != 0 ||
      getsockname(g_listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    abort();
  }
  g_listener_port = ntohs(addr.sin_port);
}

void drain_listener() {
  for (int i = 0; i < 1000; ++i) {
    const int peer = accept4(g_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) {
      return;
    }
    close(peer);
  }
}

int open_fd_count() {
  int count = 0;
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    abort();
  }
  while (dirent *entry = readdir(dir)) {
    count += entry->d_name[0] != '.';
  }
  closedir(dir);
  return count;
}

[[noreturn]] void contract_broken(const char *what) {
  fprintf(stderr, "fuzz_api: %s\n", what);
  abort();
}

void expect_error(GError *error, gint code, const char *what) {
  if (error == nullptr || error->domain != g_quark_from_string("JUSerialError") ||
      error->code != code) {
    contract_broken(what);
  }
}

constexpr int kGroupRow = PORT_PARAM_ROW_PORT_GROUP;
constexpr int kListenerRow = PORT_PARAM_ROW_LISTENER_PORT;

void fill_service(FuzzedDataProvider &in) {
  if (in.ConsumeBool()) {
    velmo_sim_add_group("root.PortManager");
  }
  const std::string group = in.ConsumeBool() ? "SerialPort1" : in.ConsumeRandomLengthString(24);
  if (in.ConsumeIntegralInRange(0, 7) != 0) {
    velmo_sim_put(params::name(kGroupRow, group).c_str(), group.c_str());
  }
  for (int row = 0; row < PORT_PARAM_ROWS; ++row) {
    if (row == kGroupRow) {
      continue;
    }
    const std::string name = params::name(row, group);
    switch (in.ConsumeIntegralInRange(0, 3)) {
      case 0:
        break;  // absent
      case 1:
        velmo_sim_put(name.c_str(), "v");
        break;
      case 2:
        velmo_sim_put(name.c_str(), in.ConsumeRandomLengthString(32).c_str());
        break;
      default:
        velmo_sim_put(name.c_str(),
                      row == kListenerRow ? std::to_string(g_listener_port).c_str() : "yes");
        break;
    }
  }
  const int faults = in.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < faults; ++i) {
    const auto op = static_cast<VelmoOp>(in.ConsumeIntegralInRange(0, VELMO_OP_COUNT - 1));
    const auto nth = in.ConsumeIntegralInRange<unsigned>(1, 96);
    const auto way = static_cast<VelmoFault>(in.ConsumeIntegralInRange(1, 3));
    velmo_sim_fault(op, nth, way);
  }
}

struct Slot {
  JUSerialPort *port = nullptr;
  int last_fd = -1;  // the descriptor the handle returned last, if any
};

void end_handle(Slot &slot) {
  ju_serial_cleanup(slot.port);  // closes the descriptor the handle holds
  slot = Slot{};
}

void run_calls(FuzzedDataProvider &in, Slot (&slots)[3]) {
  for (int step = 0; step < 48 && in.remaining_bytes() > 0; ++step) {
    Slot &slot = slots[in.ConsumeIntegralInRange(0, 2)];
    JUSerialPort *port = slot.port;
    GError *error = nullptr;
    const int action = in.ConsumeIntegralInRange(0, 14);
    switch (action) {
      case 0:
        end_handle(slot);
        slot.port = ju_serial_init(in.ConsumeIntegral<gint32>(), &error);
        if (slot.port == nullptr) {
          expect_error(error, JU_SERIAL_RESULT_NOT_INITIALIZED, "init failed without -100");
        } else if (error != nullptr) {
          contract_broken("init succeeded with an error");
        }
        break;
      case 1:  // the device changes its mind about the port manager
        if (in.ConsumeBool()) {
          velmo_sim_add_group("root.PortManager");
        } else {
          velmo_sim_remove_group("root.PortManager");
        }
        break;
      case 2:
        hooks::state().tty_path = in.ConsumeBool() ? g_pty_slave : "/nonexistent/ttyS1";
        break;
      case 3:
        ju_serial_set_portmode(port, static_cast<JUSerialPortmode>(in.ConsumeIntegral<int>()),
                               &error);
        break;
      case 4:
        ju_serial_set_baudrate(port, in.ConsumeIntegral<guint32>(), &error);
        break;
      case 5:
        ju_serial_set_databits(port, in.ConsumeIntegral<gint32>(), &error);
        break;
      case 6:
        ju_serial_set_stopbits(port, in.ConsumeIntegral<gint32>(), &error);
        break;
      case 7:
        ju_serial_set_parity(port, static_cast<JUSerialParity>(in.ConsumeIntegral<int>()), &error);
        break;
      case 8:
        ju_serial_set_bias(port, in.ConsumeIntegral<gboolean>(), &error);
        break;
      case 9:
        ju_serial_set_termination(port, in.ConsumeIntegral<gboolean>(), &error);
        break;
      case 10:
        if (ju_serial_port_enable(port, in.ConsumeIntegral<gboolean>(), &error) !=
            (port != nullptr)) {
          contract_broken("enable gave the wrong answer");
        }
        break;
      case 11:
      case 12:
        if (!ju_serial_sync_port_settings(port, &error) && port != nullptr) {
          expect_error(error, JU_SERIAL_RESULT_CONFIG_ERROR, "sync failed without -10");
        }
        break;
      case 13: {
        const int fd = ju_serial_get_fd(port, &error);
        if (port == nullptr) {
          break;
        }
        if (fd < 0) {
          expect_error(error, JU_SERIAL_RESULT_NOT_INITIALIZED, "get_fd failed without -100");
        }
        // The descriptor returned before is the caller's once another
        // request was made (a direct handle returns its own every time).
        if (slot.last_fd >= 0 && slot.last_fd != fd) {
          close(slot.last_fd);
        }
        slot.last_fd = fd;
        break;
      }
      default:
        end_handle(slot);
        break;
    }
    const bool takes_handle = action >= 3 && action <= 13;
    if (takes_handle && port == nullptr && error != nullptr) {
      contract_broken("a NULL handle touched the error location");
    }
    g_clear_error(&error);
  }
}

}  // namespace

extern "C" {

int LLVMFuzzerInitialize(int *, char ***) {
  setup_once();
  hooks::Policy &policy = hooks::policy();
  policy.record = false;
  policy.library_sleeps_only = true;
  policy.reachable_port = g_listener_port;
  return 0;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  velmo_sim_reset();
  const int fds_before = open_fd_count();
  static const char *const kTargets[] = {nullptr, "/dev/null", "/nonexistent/ttyS1"};
  const int tty = in.ConsumeIntegralInRange(0, 2);
  hooks::state().tty_path = tty == 0 ? g_pty_slave.c_str() : kTargets[tty];
  fill_service(in);

  Slot slots[3];
  run_calls(in, slots);
  for (Slot &slot : slots) {
    end_handle(slot);
  }
  drain_listener();

  if (velmo_sim_groups_open() != 0) {
    contract_broken("a group context was left open");
  }
  if (velmo_sim_texts_outstanding() != 0) {
    contract_broken("a text from the parameter service was not released");
  }
  if (open_fd_count() != fds_before) {
    contract_broken("a descriptor was left open");
  }
  return 0;
}

}  // extern "C"
