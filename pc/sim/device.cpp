#include "device.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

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

}  // namespace

std::string libraries(const Paths &paths) { return paths.standin_dir + ":" + paths.library_dir; }

Device::~Device() {
  if (far_watch != 0) {
    g_source_remove(far_watch);
  }
}

bool Device::start(Backend chosen, Far far, const std::optional<LineSettings> &far_line,
                   const Paths &paths, std::string *why) {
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
    *why = missing + " is not installed or not on PATH (Debian package: " +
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
    if (!modbus.start(line.far_fd(), line.far_path(), &far_watch)) {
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
  }
  return true;
}

// The two ends differ in what the near end can show.
bool Device::mismatched() const {
  if (!far_settings) {
    return false;
  }
  if (backend == Backend::kDirect) {
    return differ(line.near_pty_settings(), *far_settings, true);
  }
  return differ(port_manager->committed().line, *far_settings, false);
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
      port_manager->arm_busy();
      break;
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
