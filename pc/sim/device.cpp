#include "device.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <sstream>

#include "faults.h"
#include "messages.h"

namespace jusim {

namespace {

// DIRS, then what the variable VAR holds now, as a search path.
std::string prepended(const std::string &dirs, const char *var) {
  const char *old = getenv(var);
  return dirs + (old != nullptr && *old != '\0' ? ":" + std::string(old) : "");
}

// What the variable VAR holds now, then DIRS.
std::string prepended_after(const std::string &dirs, const char *var) {
  const char *old = getenv(var);
  return (old != nullptr && *old != '\0' ? std::string(old) + ":" : "") + dirs;
}

}  // namespace

std::string libraries(const Paths &paths) { return paths.standin_dir + ":" + paths.library_dir; }

Device::~Device() {
  if (far_watch != 0) {
    g_source_remove(far_watch);
  }
}

bool Device::start(Backend chosen, Far far, const std::optional<LineSettings> &far_line, bool paced,
                   int far_slave, const Paths &paths, std::string *why) {
  backend = chosen;
  far_settings = far_line;
  std::vector<std::string> programs;
  if (backend == Backend::kPortManager) {
    programs.emplace_back("ser2net");
  }
  if (backend == Backend::kDirect) {
    programs.emplace_back("unshare");
  }
  const std::string missing = missing_program(programs);
  if (!missing.empty()) {
    *why = missing +
           " is not installed (not on PATH, nor in /usr/local/sbin, /usr/sbin or /sbin; "
           "Debian package: " +
           (missing == "unshare" ? "util-linux" : missing) + ")";
    return false;
  }
  if (dir.path.empty()) {
    *why = std::string("no scratch directory: ") + strerror(errno);
    return false;
  }
  if (!line.open(why)) {
    return false;
  }
  line.set_mismatched([this] { return mismatched(); });
  if (paced) {
    line.set_rate([this] { return bytes_per_second(near_settings()); });
  }
  if (backend == Backend::kDirect && !set_tty_defaults(why)) {
    return false;
  }
  store = dir.path + "/device.params";
  if (backend == Backend::kDirect && !namespace_works(paths.with_ttys1, why)) {
    return false;
  }
  const int port = backend == Backend::kPortManager ? ju_io::free_loopback_port() : 0;
  if (!write_store(store, backend == Backend::kPortManager, port)) {
    *why = "cannot write " + store;
    return false;
  }
  if (backend == Backend::kPortManager) {
    port_manager = std::make_unique<PortManager>(dir.path, store, line.near_path());
  }
  if (far == Far::kEcho) {
    echo.start(line.far_fd(), &far_watch);
  } else if (far == Far::kModbus) {
    if (!modbus.start(line.far_fd(), line.far_path(), far_slave, &far_watch)) {
      *why = std::string("the Modbus server did not start: ") + modbus_strerror(errno);
      return false;
    }
  } else {
    environment.push_back("JU_SIM_FAR=" + line.far_path());
  }
  if (!control.listen(dir.path, why)) {
    return false;
  }
  environment.push_back("VELMO_STORE=" + store);
  environment.push_back("LD_LIBRARY_PATH=" + prepended(libraries(paths), "LD_LIBRARY_PATH"));
  environment.push_back("PATH=" + prepended(paths.examples_dir, "PATH"));
  environment.push_back("JU_SIM_DIR=" + dir.path);
  if (backend == Backend::kDirect) {
    command_prefix = {paths.with_ttys1, line.near_path()};
    // "/dev/ttyS1" keeps 7 data bits and parity, as a UART does. After the
    // sanitizers' runtimes, which must come first in the list.
    environment.push_back("LD_PRELOAD=" + prepended_after(paths.uart_attributes, "LD_PRELOAD"));
    // A program built with AddressSanitizer's shared runtime wants it first
    // in the list; after it, the preload works as well.
    environment.push_back("ASAN_OPTIONS=" +
                          prepended_after("verify_asan_link_order=0", "ASAN_OPTIONS"));
  }
  return true;
}

// A freshly booted device's "/dev/ttyS1" runs the terminal driver's
// defaults: 9600 8N1, canonical mode, echo. It keeps what the last program
// applied from then on (the line holds the pty open).
bool Device::set_tty_defaults(std::string *why) {
  const int fd = open(line.near_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  termios t{};
  t.c_iflag = ICRNL | IXON;
  t.c_oflag = OPOST | ONLCR;
  t.c_cflag = CS8 | CREAD | HUPCL | CLOCAL;
  t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
  const cc_t chars[][2] = {{VINTR, 003},  {VQUIT, 034},   {VERASE, 0177},  {VKILL, 025},
                           {VEOF, 004},   {VTIME, 0},     {VMIN, 1},       {VSTART, 021},
                           {VSTOP, 023},  {VSUSP, 032},   {VREPRINT, 022}, {VWERASE, 027},
                           {VLNEXT, 026}, {VDISCARD, 017}};
  for (const auto &c : chars) {
    t.c_cc[c[0]] = c[1];
  }
  cfsetispeed(&t, B9600);
  cfsetospeed(&t, B9600);
  const bool ok = fd >= 0 && tcsetattr(fd, TCSANOW, &t) == 0;
  if (!ok) {
    *why = std::string("cannot set \"/dev/ttyS1\" to the driver's defaults: ") + strerror(errno);
  }
  if (fd >= 0) {
    close(fd);
  }
  return ok;
}

LineSettings Device::near_settings() const {
  if (backend == Backend::kPortManager) {
    return port_manager->near_line();
  }
  // The speed and the stop bits from the pty; the data bits and the parity
  // enable bit, which a pty drops, from the record uart-attributes.c keeps
  // while the pty holds what it applied.
  LineSettings near = line.near_pty_settings();
  termios t{};
  if (!line.near_attributes(&t)) {
    return near;
  }
  tcflag_t cflag = t.c_cflag;
  // "KEPT HELD" in hex: the bits asked for, and the flags the pty then held.
  const std::string record = read_file(dir.path + "/ttyS1-attributes");
  char *end = nullptr;
  const unsigned long kept = strtoul(record.c_str(), &end, 16);
  const unsigned long held = end != record.c_str() ? strtoul(end, &end, 16) : 0;
  if (end != nullptr && *end == '\n' && held == t.c_cflag) {
    cflag = (cflag & ~static_cast<tcflag_t>(CSIZE | PARENB)) | static_cast<tcflag_t>(kept);
  }
  constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  for (int i = 0; i < 4; ++i) {
    if ((cflag & CSIZE) == kSizes[i]) {
      near.data_bits = 5 + i;
    }
  }
  if ((cflag & PARENB) == 0) {
    near.parity = 'N';
  } else if ((cflag & CMSPAR) != 0) {
    near.parity = (cflag & PARODD) != 0 ? 'M' : 'S';
  } else {
    near.parity = (cflag & PARODD) != 0 ? 'O' : 'E';
  }
  return near;
}

// The two ends differ in any of the four settings.
bool Device::mismatched() const {
  return far_settings && differ(near_settings(), *far_settings, false);
}

// The helper exits 77 when no mount namespace can be had: try it once
// with a command that does nothing, so that COMMAND's own 77 means its own.
bool Device::namespace_works(const std::string &helper, std::string *why) {
  Process probe;
  const std::string log = dir.path + "/namespace.log";
  if (!probe.start({helper, line.near_path(), "true"}, log)) {
    *why = "cannot run " + helper;
    return false;
  }
  const int status = probe.wait(10000);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return true;
  }
  *why = "\"/dev/ttyS1\" cannot be made in a private mount namespace" + log_tail(log);
  return false;
}

// Stages one fault: its name and its options' values, as inject sends
// them. The reply starts with the exit status inject gives.
std::string Device::inject(const std::string &request) {
  std::istringstream words(request);
  std::string name;
  long long value[kFaultOptions] = {};
  words >> name;
  for (long long &v : value) {
    words >> v;
  }
  const Fault *fault = find_fault(name);
  if (fault == nullptr) {
    return "2 unknown fault '" + name + "'";
  }
  if (fault->needs == FaultNeeds::kPortManager && !port_manager) {
    return "2 " + name + " needs the port-manager backend (there is no port manager here)";
  }
  if (fault->needs == FaultNeeds::kModbus && !modbus.running()) {
    return "2 " + name + " needs the Modbus far end (--far modbus)";
  }
  switch (fault->kind) {
    case FaultKind::kRestart:
      port_manager->restart(static_cast<int>(value[kDownMs]));
      break;
    case FaultKind::kDrop:
      if (!port_manager->drop()) {
        return "1 the connection did not end";
      }
      break;
    case FaultKind::kBusy:
      return port_manager->arm_busy();
    case FaultKind::kLate:
      modbus.delay(static_cast<int>(value[kMs]), static_cast<int>(value[kCount]));
      break;
    case FaultKind::kNoise:
      line.noise(static_cast<int>(value[kCount]));
      break;
  }
  return "0";
}

}  // namespace jusim
