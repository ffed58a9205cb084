// What the end-to-end tests of the example programs need: a program's
// command line, and of a device that `juserial-sim run` makes its command
// line, a command that says where the device's parts are, faults injected
// into it, and the device's ser2net, to stop and start again.
// Header-only: JUSERIAL_SIM is each test program's own definition.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "peers.h"

namespace {

// A program of this build with its arguments, as it runs here.
std::vector<std::string> example(const char *path, const std::vector<std::string> &args) {
  std::vector<std::string> argv = e2e::program(path);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// `juserial-sim run SIM_OPTIONS -- argv`.
std::vector<std::string> on_device(const std::vector<std::string> &sim_options,
                                   const std::vector<std::string> &argv) {
  std::vector<std::string> words = {JUSERIAL_SIM, "run"};
  words.insert(words.end(), sim_options.begin(), sim_options.end());
  words.push_back("--");
  words.insert(words.end(), argv.begin(), argv.end());
  return words;
}

// The words that run argv after writing its pid, $JU_SIM_FAR, $VELMO_STORE
// and $JU_SIM_DIR, a line each, to info_path: what the test needs to know
// of the device that juserial-sim made.
std::vector<std::string> reporting(const std::string &info_path,
                                   const std::vector<std::string> &argv) {
  std::vector<std::string> words = {
      "sh", "-c",
      "printf '%s\\n%s\\n%s\\n%s\\n' $$ \"$JU_SIM_FAR\" \"$VELMO_STORE\" \"$JU_SIM_DIR\" "
      "> \"$0.new\" && "
      "mv \"$0.new\" \"$0\" && exec \"$@\"",
      info_path};
  words.insert(words.end(), argv.begin(), argv.end());
  return words;
}

// What the command of `juserial-sim run` reported of its device (see
// reporting): its pid, $JU_SIM_FAR (empty but with --far pty), $VELMO_STORE
// and $JU_SIM_DIR.
struct DeviceReport {
  pid_t pid = -1;
  std::string far, store, sim_dir;
};

// Starts `juserial-sim run SIM_OPTIONS -- command` in child, the command
// reporting its device into info_path, and waits for that report.
inline DeviceReport start_reporting(e2e::Child &child, const std::string &info_path,
                                    const std::vector<std::string> &sim_options,
                                    const std::vector<std::string> &command) {
  DeviceReport report;
  if (!child.start(on_device(sim_options, reporting(info_path, command)))) return report;
  for (int i = 0; i < 1000 && access(info_path.c_str(), F_OK) != 0; ++i) child.pump(10);
  std::istringstream lines(e2e::read_file(info_path));
  std::string pid;  // line by line: a line may be empty
  std::getline(lines, pid);
  std::getline(lines, report.far);
  std::getline(lines, report.store);
  std::getline(lines, report.sim_dir);
  report.pid = std::atoi(pid.c_str());
  return report;
}

// `juserial-sim inject WORDS` on the device at sim_dir; true when it is in place.
inline bool inject(const std::string &sim_dir, const std::vector<std::string> &words) {
  std::vector<std::string> argv = {JUSERIAL_SIM, "inject"};
  argv.insert(argv.end(), words.begin(), words.end());
  return e2e::run(argv, {"JU_SIM_DIR=" + sim_dir}).status == 0;
}

// The delays announced in text ("reconnecting in N ms"), in order.
inline std::vector<int> announced_delays(const std::string &text) {
  std::vector<int> delays;
  static const std::string kWords = "reconnecting in ";
  for (size_t at = text.find(kWords); at != std::string::npos; at = text.find(kWords, at + 1)) {
    delays.push_back(std::atoi(text.c_str() + at + kWords.size()));
  }
  return delays;
}

// The simulator's ser2net, found from what the device shows: the listener
// port in the store, the process that listens on it, and the serial device
// named in that process's configuration. It listens only once the port is
// enabled and synced.
struct DeviceSer2net {
  bool find(const std::string &store_path) {
    store = store_path;
    port = std::atoi(
        e2e::store_value(store, "root.PortManager.P0.GenericTCPServer.Listener.Port").c_str());
    DIR *proc = opendir("/proc");
    while (dirent *entry = readdir(proc)) {
      const pid_t candidate = std::atoi(entry->d_name);
      if (candidate > 0 && e2e::pid_listens_on(candidate, port)) pid = candidate;
    }
    closedir(proc);
    if (pid <= 0) return false;
    std::string cmdline = e2e::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    argv.clear();
    for (size_t at = 0; at < cmdline.size(); at = cmdline.find('\0', at) + 1) {
      argv.emplace_back(cmdline.c_str() + at);
    }
    const auto config = std::find(argv.begin(), argv.end(), "-c");
    if (config == argv.end() || config + 1 == argv.end()) return false;
    const std::string yaml = e2e::read_file(*(config + 1));
    const size_t at = yaml.find("serialdev,");
    if (at == std::string::npos) return false;
    device = yaml.substr(at + 10, yaml.find(',', at + 10) - at - 10);
    return true;
  }
  bool device_open() const { return jusim::process_holds(pid, device); }
  // The port manager goes away (juserial-sim inject restart, which
  // returns once it is gone) until start_again brings it back, as a new
  // ser2net that this one then names.
  bool stop() {
    return inject(sim_dir, {"restart", "--down-ms", "600000"}) && !e2e::pid_listens_on(pid, port);
  }
  bool start_again() {
    if (!inject(sim_dir, {"restart", "--down-ms", "0"})) return false;
    for (int i = 0; i < 1000; ++i) {
      pid = -1;
      if (find(store)) return true;
      usleep(10000);
    }
    return false;
  }
  int port = 0;
  pid_t pid = -1;
  std::string device;
  std::vector<std::string> argv;
  std::string store;
  std::string sim_dir;  // $JU_SIM_DIR, for inject
};

}  // namespace
