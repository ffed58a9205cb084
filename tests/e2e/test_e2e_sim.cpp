// juserial-sim as application developers run it: a program on the simulated
// device, data and Modbus through the library on both backends, the exit
// status passed on, and nothing of the device left once it ends.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "peers.h"

namespace {

constexpr int kNoDevice = 125;

std::vector<std::string> sim(const std::string &backend, const std::string &far,
                             const std::vector<std::string> &command) {
  std::vector<std::string> argv = {JUSERIAL_SIM, "run", "--backend", backend, "--far", far, "--"};
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

// Skips the test when its backend cannot be had here, as juserial-sim said.
#define SKIP_WITHOUT_DEVICE(result)                                  \
  do {                                                               \
    if ((result).status == kNoDevice &&                              \
        (result).err.find("mount namespace") != std::string::npos) { \
      GTEST_SKIP() << (result).err;                                  \
    }                                                                \
  } while (0)

class Sim : public ::testing::TestWithParam<const char *> {
 protected:
  void SetUp() override {
    const std::string missing = e2e::missing_peers();
    if (!missing.empty()) GTEST_SKIP() << missing;
  }
  std::string backend() const { return GetParam(); }
};

TEST_P(Sim, DataComesBackFromTheEchoPeer) {
  e2e::Result r = e2e::run(
      sim(backend(), "echo", {JUSERIAL, "send", "--newline", "--timeout", "2", "ping 123"}));
  SKIP_WITHOUT_DEVICE(r);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ping 123\n");
}

struct ModbusCase {
  const char *address, *count;
  int status;
  const char *out, *err;
};

TEST_P(Sim, ModbusRegistersAndTheIllegalAddressException) {
  const ModbusCase cases[] = {
      {"0", "3", 0, "0 1000\n1 1001\n2 1002\n", ""},
      {"97", "3", 0, "97 1097\n98 1098\n99 1099\n", ""},
      {"99", "2", 1, "", "Illegal data address"},
      {"100", "1", 1, "", "Illegal data address"},
  };
  for (const ModbusCase &c : cases) {
    e2e::Result r = e2e::run(sim(backend(), "modbus", {MODBUS_CLIENT, c.address, c.count}));
    SKIP_WITHOUT_DEVICE(r);
    EXPECT_EQ(r.status, c.status) << c.address << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.address;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.address << ": " << r.err;
  }
}

TEST_P(Sim, ExitStatusAndEnvironmentReachTheCaller) {
  // The far end is a terminal COMMAND can open; the store is the device's.
  e2e::Result r = e2e::run(sim(backend(), "pty",
                               {"sh", "-c",
                                "test -c \"$JU_SIM_FAR\" && test -s \"$VELMO_STORE\" "
                                "&& exit 42"}));
  SKIP_WITHOUT_DEVICE(r);
  EXPECT_EQ(r.status, 42) << r.err;
  r = e2e::run(sim(backend(), "echo", {"sh", "-c", "kill -KILL $$"}));
  EXPECT_EQ(r.status, 128 + SIGKILL) << r.err;
  r = e2e::run(sim(backend(), "echo", {"no-such-program-here"}));
  EXPECT_EQ(r.status, 127) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Backends, Sim, ::testing::Values("port-manager", "direct"),
                         [](const ::testing::TestParamInfo<const char *> &p) {
                           return std::string(p.param) == "direct" ? "direct" : "port_manager";
                         });

// True when a running process names path in its command line.
bool anyone_uses(const std::string &path) {
  DIR *proc = opendir("/proc");
  bool found = false;
  while (dirent64 *entry = readdir64(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::string cmdline = e2e::read_file(std::string("/proc/") + entry->d_name + "/cmdline");
    for (char &c : cmdline) c = c == '\0' ? ' ' : c;
    found = found || cmdline.find(path) != std::string::npos;
  }
  closedir(proc);
  return found;
}

// When the line goes (socat ends), the far end's peer says so and stops
// watching it: juserial-sim stays idle (under a quarter of the CPU over the
// second COMMAND waits) and the run still ends cleanly.
TEST(SimLineLost, FarEndPeersStopWatchingAGoneLine) {
  const std::string missing = e2e::missing_peers();
  if (!missing.empty()) GTEST_SKIP() << missing;
  // The socat of this device names its scratch directory; COMMAND's parent
  // is juserial-sim, whose CPU ticks over the second after it prints.
  const std::string script =
      "ticks() { awk '{print $14 + $15}' /proc/$PPID/stat; }; before=$(ticks); "
      "d=$(dirname \"$VELMO_STORE\"); for p in $(pgrep -x socat); do "
      "grep -qa \"$d/\" /proc/$p/cmdline && kill $p; done; sleep 1; "
      "echo $(($(ticks) - before))";
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  for (const char *far : {"echo", "modbus"}) {
    e2e::Result r = e2e::run(sim("port-manager", far, {"sh", "-c", script}));
    EXPECT_EQ(r.status, 0) << far << ": " << r.err;
    EXPECT_LT(std::stol("0" + r.out), ticks_per_second / 4) << far << " spins on the gone line";
    EXPECT_NE(r.err.find("lost the far end of the line"), std::string::npos)
        << far << ": " << r.err;
    EXPECT_EQ(r.err.find("CRITICAL"), std::string::npos) << far << ": " << r.err;
  }
}

// Without ser2net the port manager cannot be played: 125 and the reason,
// and COMMAND never runs.
TEST(SimWithoutPeers, MissingSer2netGives125) {
  const std::string missing = e2e::missing_peers();
  if (!missing.empty()) GTEST_SKIP() << missing;
  e2e::TempDir bin;
  ASSERT_EQ(e2e::run({"sh", "-c", "ln -s \"$(command -v socat)\" \"$(command -v sh)\" " + bin.path})
                .status,
            0);
  e2e::Result r =
      e2e::run(sim("port-manager", "echo", {"sh", "-c", "echo ran"}), {"PATH=" + bin.path});
  EXPECT_EQ(r.status, kNoDevice);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("ser2net is not installed"), std::string::npos) << r.err;
}

// Each command's help, in the C locale too, and the malformed command lines:
// status 2 and a reason, with nothing started.
TEST(SimCommandLine, HelpPerCommandAndUsageErrors) {
  for (const char *command : {"run", "start", "stop"}) {
    const e2e::Result r = e2e::run({JUSERIAL_SIM, command, "--help"}, {"LC_ALL=C"});
    EXPECT_EQ(r.status, 0) << command << ": " << r.err;
    EXPECT_NE(r.out.find(std::string("juserial-sim ") + command + " [OPTION...]"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("VELMO_STORE"), std::string::npos) << r.out;
  }
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"run", "--backend", "serial", "--", "true"}, "unknown backend \"serial\""},
      {{"run", "--far", "loop", "--", "true"}, "unknown far end \"loop\""},
      {{"run"}, "run: no COMMAND"},
      {{"run", "--speed", "9600", "true"}, "Unknown option --speed"},
      {{"start", "--backend", "direct"}, "juserial-sim run --backend direct"},
      {{"start", "now"}, "start: unexpected \"now\""},
      {{"frobnicate"}, "Usage: juserial-sim run|start|stop"},
  };
  for (const auto &[args, message] : cases) {
    std::vector<std::string> argv = {JUSERIAL_SIM};
    argv.insert(argv.end(), args.begin(), args.end());
    const e2e::Result r = e2e::run(argv);
    EXPECT_EQ(r.status, 2) << args.front() << ": " << r.err;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// start and stop as in an interactive shell: eval the lines start prints,
// use the device, eval what stop prints.
TEST(SimStartStop, ExportLinesReachTheDeviceAndStopEndsIt) {
  const std::string missing = e2e::missing_peers();
  if (!missing.empty()) GTEST_SKIP() << missing;
  const std::string script = std::string("set -e; eval \"$(") + JUSERIAL_SIM +
                             " start)\"; echo \"$JU_SIM_DIR\"; " + JUSERIAL +
                             " send --newline --timeout 2 hello; eval \"$(" + JUSERIAL_SIM +
                             " stop)\"; echo \"[$VELMO_STORE$JU_SIM_DIR]\"";
  e2e::Result r = e2e::run({"sh", "-c", script});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string dir = r.out.substr(0, r.out.find('\n'));
  EXPECT_EQ(r.out, dir + "\nhello\n[]\n");
  EXPECT_FALSE(dir.empty());
  EXPECT_NE(access(dir.c_str(), F_OK), 0) << dir << " is left";
  EXPECT_FALSE(anyone_uses(dir)) << "a process of the device is left";
  EXPECT_EQ(e2e::run({JUSERIAL_SIM, "stop", "--dir", dir}).status, 1) << "stopped twice";
}

enum class Ending { kCommandEnds, kCommandKilled, kSimTerminated };

struct CleanupCase {
  const char *name;
  const char *backend;
  Ending ending;
  int status;
};

class SimCleanup : public ::testing::TestWithParam<CleanupCase> {};

// The command tells where the device is and what its process is, then
// ends or waits; the test ends it one way or another and looks for what is
// left.
TEST_P(SimCleanup, NothingOfTheDeviceOutlivesTheRun) {
  const CleanupCase &c = GetParam();
  const std::string missing = e2e::missing_peers();
  if (!missing.empty()) GTEST_SKIP() << missing;
  e2e::TempDir out;
  const std::string copy = out.path + "/store";
  // sh execs the sleep: $$ is the pid of what runs on.
  const std::string script =
      "cp \"$VELMO_STORE\" " + copy + " && echo \"$(dirname \"$VELMO_STORE\") $$\" && " +
      (c.ending == Ending::kCommandEnds ? "sleep 0.5; exit 3" : "exec sleep 60");
  e2e::Child run;
  ASSERT_TRUE(run.start(sim(c.backend, "echo", {"sh", "-c", script})));
  ASSERT_TRUE(run.wait_for_output("\n")) << run.err_text;
  const std::string line = run.out_text.substr(0, run.out_text.find('\n'));
  const std::string dir = line.substr(0, line.rfind(' '));
  const pid_t command = std::stoi(line.substr(line.rfind(' ') + 1));
  const std::string port_text =
      e2e::store_value(copy, "root.PortManager.P0.GenericTCPServer.Listener.Port");
  const int port = port_text == "(absent)" ? 0 : std::stoi(port_text);
  if (std::string(c.backend) == "port-manager") {
    ASSERT_NE(port, 0);
    EXPECT_TRUE(e2e::pid_listens_on(0, port));
  }
  EXPECT_TRUE(anyone_uses(dir)) << "socat runs in " << dir;

  if (c.ending == Ending::kCommandKilled) kill(command, SIGKILL);
  if (c.ending == Ending::kSimTerminated) kill(run.pid, SIGTERM);
  EXPECT_EQ(run.finish(15000), c.status) << run.err_text;
  EXPECT_FALSE(anyone_uses(dir)) << "a process of the device is left";
  EXPECT_NE(kill(command, 0), 0) << "the command is left";
  EXPECT_NE(access(dir.c_str(), F_OK), 0) << dir << " is left";
  if (port != 0) {
    EXPECT_FALSE(e2e::pid_listens_on(0, port)) << "ser2net still listens";
  }
}

const CleanupCase kCleanupCases[] = {
    {"port_manager_command_ends", "port-manager", Ending::kCommandEnds, 3},
    {"port_manager_command_killed", "port-manager", Ending::kCommandKilled, 128 + SIGKILL},
    {"port_manager_sim_terminated", "port-manager", Ending::kSimTerminated, 128 + SIGTERM},
    {"direct_command_ends", "direct", Ending::kCommandEnds, 3},
    {"direct_command_killed", "direct", Ending::kCommandKilled, 128 + SIGKILL},
    {"direct_sim_terminated", "direct", Ending::kSimTerminated, 128 + SIGTERM},
};

void PrintTo(const CleanupCase &c, std::ostream *os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Endings, SimCleanup, ::testing::ValuesIn(kCleanupCases),
                         [](const ::testing::TestParamInfo<CleanupCase> &p) {
                           return std::string(p.param.name);
                         });

}  // namespace
