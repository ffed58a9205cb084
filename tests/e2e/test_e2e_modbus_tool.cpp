// juserial modbus on the simulated device, on both backends, against the
// simulator's Modbus far end (slave 1 or --far-slave; at 0 to 99 holding
// registers hold 1000 + their address, input registers 2000 + theirs, coils
// are on at odd addresses, discrete inputs at multiples of 3; holding
// register 1000 counts the requests answered before the one it answers;
// anything else is answered with exception 2). Each test runs its commands
// in one script on one device, and reads back what each command printed and
// its exit status.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "peers.h"
#include "sim_device.h"

namespace {

// One command of a script on the device: shell, with "$J" for juserial and
// "$S" for juserial-sim; and what it should give.
struct Step {
  std::string command;
  int status;
  const char *out;                    // stdout as a whole, unless null
  std::vector<std::string> err = {};  // texts stderr holds
};

struct StepResult {
  int status = -1;
  std::string out, err;
};

bool contains(const std::string &text, const std::string &what) {
  return text.find(what) != std::string::npos;
}

// Runs the commands in turn on one device (juserial-sim run SIM_OPTIONS),
// each with its stdout, stderr and exit status kept apart. Under the port
// manager the port is enabled first.
std::vector<StepResult> run_steps(const std::string &backend,
                                  const std::vector<std::string> &sim_options,
                                  const std::vector<std::string> &commands,
                                  std::string *sim_err = nullptr) {
  e2e::TempDir dir;
  std::string script = "J=$0 S=$1 D=$2; export J S\n";
  if (backend == "port-manager") script += "\"$J\" apply --enable >/dev/null 2>&1 || exit 99\n";
  for (size_t i = 0; i < commands.size(); ++i) {
    const std::string n = std::to_string(i);
    script += "{ " + commands[i] + "\n} >\"$D/o" + n + "\" 2>\"$D/e" + n + "\"; echo $? >\"$D/s" +
              n + "\"\n";
  }
  std::vector<std::string> options = {"--backend", backend, "--far", "modbus"};
  options.insert(options.end(), sim_options.begin(), sim_options.end());
  const e2e::Result r = e2e::run(
      on_device(options, {"sh", "-c", script, JUSERIAL, JUSERIAL_SIM, dir.path}), {}, "", 110000);
  if (sim_err != nullptr) *sim_err = r.err;
  std::vector<StepResult> results(commands.size());
  for (size_t i = 0; i < commands.size(); ++i) {
    const std::string n = std::to_string(i);
    const std::string status = e2e::read_file(dir.path + "/s" + n);
    results[i].status = status.empty() ? -1 : std::atoi(status.c_str());
    results[i].out = e2e::read_file(dir.path + "/o" + n);
    results[i].err = e2e::read_file(dir.path + "/e" + n);
  }
  return results;
}

void expect_steps(const std::string &backend, const std::vector<std::string> &sim_options,
                  const std::vector<Step> &steps) {
  std::vector<std::string> commands;
  for (const Step &s : steps) commands.push_back(s.command);
  std::string sim_err;
  const std::vector<StepResult> got = run_steps(backend, sim_options, commands, &sim_err);
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step &s = steps[i];
    const StepResult &r = got[i];
    EXPECT_EQ(r.status, s.status) << s.command << "\n" << r.err << sim_err;
    if (s.out != nullptr) {
      EXPECT_EQ(r.out, s.out) << s.command << "\n" << r.err;
    }
    for (const std::string &text : s.err)
      EXPECT_TRUE(contains(r.err, text)) << s.command << "\n" << r.err;
  }
}

// command's stdout without the round trips (", reply in 0.4 ms"), its
// exit status kept.
std::string without_times(const std::string &command) {
  return "( " + command + " >\"$D/t\"; rc=$?; sed 's/, reply in .*//' \"$D/t\"; exit $rc )";
}

class ModbusTool : public ::testing::TestWithParam<const char *> {
 protected:
  void SetUp() override {
    if (const std::string missing = e2e::missing_peers(); !missing.empty()) {
      GTEST_SKIP() << missing;
    }
  }
};

// Every format over the far end's known registers, written values read
// back (one and several, decimal and hex, and a broadcast, which waits for
// no reply), and both word orders.
TEST_P(ModbusTool, ReadsEveryFormatAndReadsBackWhatItWrote) {
  expect_steps(
      GetParam(), {},
      {
          {"\"$J\" modbus read 0 3", 0, "[0]: 1000\n[1]: 1001\n[2]: 1002\n"},
          {"\"$J\" modbus read --format hex 98 2", 0, "[98]: 0x044A\n[99]: 0x044B\n"},
          {"\"$J\" modbus read --format uint32 0 2", 0, "[0]: 65537001\n[2]: 65668075\n"},
          {"\"$J\" modbus read --format uint32 --word-order low-first 0 1", 0, "[0]: 65602536\n"},
          {"\"$J\" modbus write 10 0xFFFE", 0, ""},
          {"\"$J\" modbus read --format int16 10 1", 0, "[10]: -2\n"},
          {"\"$J\" modbus write 20 0xFFFF 0 0 0xFFFF", 0, ""},
          {"\"$J\" modbus read --format int32 20 2", 0, "[20]: -65536\n[22]: 65535\n"},
          {"\"$J\" modbus read --format int32 --word-order low-first 20 2", 0,
           "[20]: 65535\n[22]: -65536\n"},
          {"\"$J\" modbus write 30 0x3FC0 0 0 0xC2F7", 0, ""},
          {"\"$J\" modbus read --format float 30 1", 0, "[30]: 1.5\n"},
          {"\"$J\" modbus read --format float --word-order low-first 32 1", 0, "[32]: -123.5\n"},
          {"\"$J\" modbus write --verbose -- 40 -1",
           0,
           "",
           {"wrote 1 holding register at 40 to slave 1: 65535 (function 6), reply in"}},
          {"\"$J\" modbus write --slave 0 --verbose 41 7 8 9",
           0,
           "",
           {"wrote 3 holding registers at 41 to every slave (broadcast): 7 8 9 (function 16)"}},
          {"\"$J\" modbus read 39 4", 0, "[39]: 1039\n[40]: 65535\n[41]: 7\n[42]: 8\n"},
      });
}

// Every table, at a slave address of the test's choosing; coils written one
// and several at a time and by broadcast, and read back.
TEST_P(ModbusTool, ReadsEveryTableAndWritesCoils) {
  expect_steps(
      GetParam(), {"--far-slave", "17"},
      {
          {"\"$J\" modbus read --slave 17 --type input 98 2", 0, "[98]: 2098\n[99]: 2099\n"},
          {"\"$J\" modbus read --slave 17 --type input --format hex 0 1", 0, "[0]: 0x07D0\n"},
          {"\"$J\" modbus read --slave 17 --type coil 0 4", 0, "[0]: 0\n[1]: 1\n[2]: 0\n[3]: 1\n"},
          {"\"$J\" modbus read --slave 17 --type discrete 2 3", 0, "[2]: 0\n[3]: 1\n[4]: 0\n"},
          {"\"$J\" modbus read --slave 17 --type discrete 99 2",
           1,
           "",
           {"exception 2 (illegal data address) from slave 17"}},
          {"\"$J\" modbus write --slave 17 --type coil 0 on", 0, ""},
          {"\"$J\" modbus write --slave 17 --type coil --verbose 10 1 off on",
           0,
           "",
           {"wrote 3 coils at 10 to slave 17: 1 0 1 (function 15)"}},
          {"\"$J\" modbus write --slave 0 --type coil 3 off", 0, ""},
          {"\"$J\" modbus read --slave 17 --type coil 0 4", 0, "[0]: 1\n[1]: 1\n[2]: 0\n[3]: 0\n"},
          {"\"$J\" modbus read --slave 17 --type coil 10 3", 0, "[10]: 1\n[11]: 0\n[12]: 1\n"},
          {"\"$J\" modbus write --slave 17 1000 5", 1, "", {"exception 2 (illegal data address)"}},
          {"\"$J\" modbus read --slave 1 --timeout-ms 200 0 1",
           1,
           "",
           {"no reply from slave 1 in 200 ms"}},
      });
}

// The line settings: under the port manager a command that names none uses
// what the port runs, without a sync, and one on a disabled port says how
// to enable it; named settings are applied first, and change only what they
// name. On the direct backend every command syncs, which leaves the line raw
// whatever ran on it before (here the tty driver's cooked defaults).
TEST_P(ModbusTool, AppliesOnlyWhatIsNamedAndSyncsAsTheBackendNeeds) {
  if (GetParam()[0] == 'p') {
    expect_steps(GetParam(), {},
                 {
                     {"\"$J\" modbus read 0 1 2>&1", 0, "[0]: 1000\n"},
                     {"\"$J\" modbus read --baud 19200 0 1",
                      0,
                      "[0]: 1000\n",
                      {"the port manager takes 3 seconds", "juserial: baud: 9600 -> 19200\n"}},
                     {"\"$J\" show --format keyvalue | grep -E '^(baud|parity)='", 0,
                      "baud=19200\nparity=none\n"},
                     {"\"$J\" apply --disable >/dev/null 2>&1 && \"$J\" modbus read 0 1",
                      1,
                      "",
                      {"juserial: the port is not enabled",
                       "enable it with 'juserial apply --enable', or name --enable here"}},
                     {"\"$J\" modbus read --enable 0 1", 0, "[0]: 1000\n"},
                 });
    return;
  }
  expect_steps(GetParam(), {},
               {
                   {"stty -F /dev/ttyS1 sane 19200 && \"$J\" modbus read 0 1", 0, "[0]: 1000\n"},
                   {"stty -F /dev/ttyS1 -a | grep -o -- '-icanon' | head -1", 0, "-icanon\n"},
                   {"\"$J\" modbus read --stop-bits 2 0 1 2>&1", 0,
                    "juserial: stop-bits: 1 -> 2\njuserial: settings applied\n[0]: 1000\n"},
                   {"\"$J\" show --format keyvalue | grep -E '^(baud|stop-bits)='", 0,
                    "baud=19200\nstop-bits=2\n"},
               });
}

// Scan finds the far end's settings and slave address, and the port runs
// them afterwards: every line setting counts (here the parity; on the
// direct backend the speed and the stop bits too). An exception is an
// answer too.
TEST_P(ModbusTool, ScanFindsTheSettingsAndTheSlave) {
  const bool pm = GetParam()[0] == 'p';
  const std::vector<std::string> far = {"--far-slave", "3", "--far-settings",
                                        pm ? "19200,8E1" : "19200,8E2"};
  const std::string scan = pm ? "\"$J\" modbus scan --bauds 19200 --parities none,even "
                                "--slaves 3 --timeout-ms 200"
                              : "\"$J\" modbus scan --bauds 9600,19200 --parities none,even "
                                "--stop-bits 1,2 --slaves 2-3 --timeout-ms 200";
  const std::string found = pm ? "19200 8E1" : "19200 8E2";
  const std::string total = pm ? "2" : "16";
  expect_steps(
      GetParam(), far,
      {
          {without_times(scan),
           0,
           ("found: slave 3 at " + found + " (value 1000)\n").c_str(),
           {"juserial: scan " + total + "/" + total + ": " + found + " slave 3: found\n",
            "juserial: the port runs " + found + " now\n"}},
          {"\"$J\" show --format keyvalue | grep -E '^(baud|parity|stop-bits)='", 0,
           pm ? "baud=19200\nstop-bits=1\nparity=even\n"
              : "baud=19200\nstop-bits=2\nparity=even\n"},
          {"\"$J\" modbus read --slave 3 99 1", 0, "[99]: 1099\n"},
          {without_times(
               std::string("\"$J\" modbus scan --bauds 19200 --parities even --stop-bits ") +
               (pm ? "1" : "2") + " --slaves 3 --address 500 --quiet"),
           0, ("found: slave 3 at " + found + " (exception 2, illegal data address)\n").c_str()},
      });
}

// What a technician can act on: the exception by its name, a missing reply
// with the slave and the time waited, a reply that fails its checks with
// the hint to scan. The late reply comes after the response timeout; the
// noise lands while the request waits for its (late) reply.
TEST_P(ModbusTool, FailuresSayWhatHappened) {
  expect_steps(
      GetParam(), {},
      {
          {"\"$J\" modbus read 100 1",
           1,
           "",
           {"juserial: modbus read: exception 2 (illegal data address) from slave 1\n"}},
          {"\"$J\" modbus write 99 1 2", 1, "", {"exception 2 (illegal data address)"}},
          {"\"$S\" inject late --ms 600 && \"$J\" modbus read --timeout-ms 300 0 1",
           1,
           "",
           {"juserial: modbus read: no reply from slave 1 in 300 ms\n"}},
          {"sleep 0.5; \"$S\" inject late --ms 400 && { \"$J\" modbus read --timeout-ms 2000 0 2 & "
           "sleep 0.2; \"$S\" inject noise --count 3; wait $!; }",
           1,
           "",
           {"the reply from slave 1 failed its",
            "the line settings may be wrong: 'juserial modbus "
            "scan' finds them"}},
          {"\"$J\" modbus read 0 1", 0, "[0]: 1000\n"},
      });
}

// The first request's reply comes 500 ms late, after the next poll is due
// (every 200 ms, 300 ms timeout). After the failure the line falls quiet
// first, so no poll prints the late reply: the counter each poll prints is
// the number of requests before its own, one per poll.
TEST_P(ModbusTool, PollPrintsNoValueThatAnswersAnEarlierRequest) {
  const std::vector<StepResult> r =
      run_steps(GetParam(), {},
                {"\"$J\" modbus read 1000 1 >/dev/null && \"$S\" inject late --ms 500 && \"$J\" "
                 "modbus poll --interval-ms 200 --timeout-ms 300 --count 5 1000 1"});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].status, 1) << r[0].err;
  std::vector<int> values;
  std::istringstream lines(r[0].out);
  for (std::string date, time; lines >> date >> time;) {
    int v = -1;
    lines >> v;
    values.push_back(v);
  }
  EXPECT_EQ(values, (std::vector<int>{2, 3, 4, 5})) << r[0].out;
  EXPECT_TRUE(contains(r[0].err, "no reply from slave 1 in 300 ms")) << r[0].err;
  EXPECT_TRUE(contains(r[0].err, "juserial: 5 polls: 4 answered, 1 failed; round trip min "))
      << r[0].err;
}

// A scan that finds nothing leaves the port as it was, and says so; without
// a terminal, a line per combination. The far end runs 4800 baud.
TEST_P(ModbusTool, ScanThatFindsNothingRestoresTheSettings) {
  expect_steps(GetParam(), {"--far-settings", "4800,8N1"},
               {
                   {"\"$J\" apply --baud 19200 --stop-bits 2 >/dev/null 2>&1", 0, ""},
                   {"\"$J\" modbus scan --bauds 9600,38400 --parities none --timeout-ms 200",
                    1,
                    "",
                    {"juserial: scan 1/2: 9600 8N1 slave 1: no reply in 200 ms\n",
                     "juserial: scan 2/2: 38400 8N1 slave 1: no reply in 200 ms\n",
                     "no device answered at the 2 combinations tried",
                     "the port runs its earlier settings again: 19200 8N2\n"}},
                   {"\"$J\" show --format keyvalue | grep -E '^(baud|stop-bits)='", 0,
                    "baud=19200\nstop-bits=2\n"},
               });
}

// Ctrl-C during a scan: the port runs its earlier settings again.
// Under the port manager the signal comes during the second sync, on the
// direct backend during the second probe.
TEST_P(ModbusTool, ScanStoppedBySignalRestoresTheSettings) {
  const std::string sleep = GetParam()[0] == 'p' ? "4.5" : "1.5";
  expect_steps(
      GetParam(), {"--far-settings", "4800,8N1"},
      {
          {"\"$J\" apply --baud 19200 >/dev/null 2>&1", 0, ""},
          {"\"$J\" modbus scan --bauds 9600,38400,57600 --parities none --timeout-ms 1000 & "
           "sleep " +
               sleep + "; kill -INT $!; wait $!",
           1,
           "",
           {"juserial: stopped by signal 2\n",
            "juserial: the port runs its earlier settings again: 19200 8N1\n"}},
          {"\"$J\" show --format keyvalue | grep '^baud='", 0, "baud=19200\n"},
      });
}

// Polling goes on across a restart of the port manager: the polls before
// and after print, those between fail, and the summary counts both.
TEST(ModbusToolPortManager, PollGoesOnAcrossARestart) {
  if (const std::string missing = e2e::missing_peers(); !missing.empty()) GTEST_SKIP() << missing;
  e2e::TempDir dir;
  e2e::Child child;
  const DeviceReport device =
      start_reporting(child, dir.path + "/info", {"--backend", "port-manager", "--far", "modbus"},
                      example(JUSERIAL, {"modbus", "poll", "--enable", "--interval-ms", "100",
                                         "--timeout-ms", "200", "0", "2"}));
  ASSERT_GT(device.pid, 0) << child.err_text;
  auto lines = [&] { return std::count(child.out_text.begin(), child.out_text.end(), '\n'); };
  for (int i = 0; i < 1000 && lines() < 3; ++i) child.pump(10);
  ASSERT_GE(lines(), 3) << child.err_text;
  DeviceSer2net ser2net;
  ser2net.sim_dir = device.sim_dir;
  ASSERT_TRUE(ser2net.find(device.store)) << "no ser2net for " << device.store;
  ASSERT_TRUE(ser2net.stop());
  ASSERT_TRUE(child.wait_for_error("no connection to the port", 10000)) << child.err_text;
  const auto before = lines();
  ASSERT_TRUE(ser2net.start_again());
  for (int i = 0; i < 1500 && lines() < before + 3; ++i) child.pump(10);
  EXPECT_GE(lines(), before + 3) << "polling did not go on: " << child.err_text;
  EXPECT_TRUE(contains(child.err_text, "connected to the port again")) << child.err_text;
  kill(device.pid, SIGTERM);
  EXPECT_EQ(child.finish(), 1) << "polls failed while the port manager was away";
  std::istringstream out(child.out_text);
  for (std::string line; std::getline(out, line);) {
    EXPECT_EQ(line.substr(line.size() - 10), " 1000 1001") << child.out_text;
  }
  // The summary: every printed poll answered, the rest failed.
  EXPECT_TRUE(contains(child.err_text, ": " + std::to_string(lines()) + " answered, "))
      << child.err_text;
  EXPECT_FALSE(contains(child.err_text, " answered, 0 failed")) << child.err_text;
}

// The progress with stderr a terminal (script(1) gives it one): a bar that
// is redrawn, with done/total, the setting and the time left, and no lines;
// without a terminal a line per combination; with --quiet neither.
TEST(ModbusToolDirect, ScanProgressOnATerminalAndWithout) {
  if (const std::string missing = e2e::missing_peers(); !missing.empty()) GTEST_SKIP() << missing;
  const std::string scan = "\"$J\" modbus scan --bauds 9600,38400 --parities none --timeout-ms 200";
  const std::vector<StepResult> r =
      run_steps("direct", {"--far-settings", "4800,8N1"},
                {"command -v script >/dev/null || exit 77; script -qec '" + scan + "' /dev/null",
                 scan, scan + " --quiet"});
  ASSERT_EQ(r.size(), 3u);
  if (r[0].status == 77) GTEST_SKIP() << "no script(1)";
  EXPECT_EQ(r[0].status, 1) << r[0].out;
  for (const char *text : {"\r\033[K[........................] 0/2 applying 9600 8N1",
                           "] 1/2 38400 8N1 slave 1, about ", " left", "no device answered"}) {
    EXPECT_TRUE(contains(r[0].out, text)) << text << " in " << r[0].out;
  }
  EXPECT_FALSE(contains(r[0].out, "scan 1/2")) << r[0].out;
  EXPECT_TRUE(contains(r[1].err, "juserial: scan 1/2: 9600 8N1 slave 1: no reply in 200 ms\n"))
      << r[1].err;
  EXPECT_FALSE(contains(r[1].err, "\033")) << r[1].err;
  EXPECT_EQ(r[2].status, 1);
  EXPECT_FALSE(contains(r[2].err, "scan 1/2")) << r[2].err;
  EXPECT_TRUE(contains(r[2].err, "no device answered")) << r[2].err;
}

// ---- the command line ----------------------------------------------------------

struct UsageCase {
  std::vector<std::string> args;  // after "modbus"
  const char *err;                // a text the message holds
};

void PrintTo(const UsageCase &c, std::ostream *os) {
  for (const std::string &a : c.args) *os << a << " ";
}

class ModbusToolUsage : public ::testing::TestWithParam<UsageCase> {
 protected:
  // One device for all cases: the port manager's, with the store to compare.
  static void SetUpTestSuite() {
    if (!e2e::missing_peers().empty()) return;
    device_ = new Device;
    const DeviceReport report =
        start_reporting(device_->child, device_->dir.path + "/info",
                        {"--backend", "port-manager", "--far", "modbus"}, {"sleep", "600"});
    device_->store = report.store;
  }
  static void TearDownTestSuite() {
    if (device_ != nullptr && device_->child.pid > 0) kill(device_->child.pid, SIGTERM);
    delete device_;
    device_ = nullptr;
  }
  void SetUp() override {
    if (const std::string missing = e2e::missing_peers(); !missing.empty()) {
      GTEST_SKIP() << missing;
    }
    ASSERT_NE(device_, nullptr);
    ASSERT_FALSE(device_->store.empty()) << device_->child.err_text;
  }
  struct Device {
    e2e::TempDir dir;
    e2e::Child child;
    std::string store;
  };
  static Device *device_;
};

ModbusToolUsage::Device *ModbusToolUsage::device_ = nullptr;

// Exit 2 with the reason, and the port untouched: the parameters as they
// were, nothing on stdout.
TEST_P(ModbusToolUsage, MalformedCommandLinesExit2AndTouchNothing) {
  const UsageCase &c = GetParam();
  const std::string before = e2e::read_file(device_->store);
  std::vector<std::string> args = {"modbus"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const e2e::Result r = e2e::run(example(JUSERIAL, args), {"VELMO_STORE=" + device_->store});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("juserial: ", 0), 0u) << r.err;
  EXPECT_TRUE(contains(r.err, c.err)) << c.err << " in " << r.err;
  EXPECT_EQ(e2e::read_file(device_->store), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModbusToolUsage,
    ::testing::Values(
        UsageCase{{}, "no subcommand (use one of: read, write, poll, scan)"},
        UsageCase{{"frobnicate"}, "unknown modbus subcommand 'frobnicate'"},
        UsageCase{{"read", "0"}, "give ADDRESS and COUNT"},
        UsageCase{{"read", "0", "1", "2"}, "unexpected argument '2'"},
        UsageCase{{"read", "65536", "1"}, "invalid address '65536' (use 0 to 65535)"},
        UsageCase{{"read", "65535", "2"}, "ADDRESS + COUNT past 65535: 65535 + 2"},
        UsageCase{{"read", "0", "126"}, "invalid count '126' (use 1 to 125 registers)"},
        UsageCase{{"read", "--format", "float", "0", "63"}, "(use 1 to 62 32-bit values)"},
        UsageCase{{"read", "--type", "coil", "0", "2001"}, "(use 1 to 2000 bits)"},
        UsageCase{{"write", "--type", "coil", "0", "2"}, "invalid value '2' (use one of: 0, 1"},
        UsageCase{{"write", "0", "65536"}, "invalid value '65536' (use -32768 to 65535"},
        UsageCase{{"write", "--", "0", "-32769"}, "invalid value '-32769'"},
        UsageCase{{"write", "0"}, "give ADDRESS and at least one VALUE"},
        UsageCase{{"read", "--slave", "0", "0", "1"}, "invalid slave address '0' (use 1 to 247)"},
        UsageCase{{"poll", "--slave", "248", "0", "1"}, "invalid slave address '248'"},
        UsageCase{{"write", "--slave", "248", "0", "1"}, "(use 1 to 247, or 0 to broadcast)"},
        UsageCase{{"read", "--type", "register", "0", "1"},
                  "unknown type 'register' (use one of: holding, input, coil, discrete)"},
        UsageCase{{"write", "--type", "input", "0", "1"},
                  "unknown type 'input' (use one of: holding, coil)"},
        UsageCase{{"read", "--format", "bcd", "0", "1"},
                  "unknown format 'bcd' (use one of: dec, hex, int16, uint32, int32, float)"},
        UsageCase{{"read", "--type", "coil", "--format", "uint32", "0", "1"},
                  "takes two registers per value"},
        UsageCase{{"read", "--word-order", "middle", "0", "1"}, "unknown word order 'middle'"},
        UsageCase{{"read", "--timeout-ms", "0", "0", "1"}, "invalid timeout '0'"},
        UsageCase{{"read", "--baud", "fast", "0", "1"}, "--baud"},
        UsageCase{{"poll", "--interval-ms", "0", "0", "1"}, "invalid interval '0'"},
        UsageCase{{"poll", "--count", "-1", "0", "1"}, "-1"},
        UsageCase{{"scan", "--bauds", "9600,,19200"}, "empty entry in --bauds '9600,,19200'"},
        UsageCase{{"scan", "--bauds", ""}, "empty entry in --bauds ''"},
        UsageCase{{"scan", "--bauds", "1234"}, "unknown entry '1234' in --bauds (use one of: 300"},
        UsageCase{{"scan", "--parities", "even,weird"}, "unknown entry 'weird' in --parities"},
        UsageCase{{"scan", "--stop-bits", "3"}, "unknown entry '3' in --stop-bits"},
        UsageCase{{"scan", "--slaves", "0-3"}, "unknown entry '0-3' in --slaves"},
        UsageCase{{"scan", "--slaves", "5-2"}, "unknown entry '5-2' in --slaves"},
        UsageCase{{"scan", "--baud", "9600"}, "--baud"},
        UsageCase{{"scan", "extra"}, "unexpected argument 'extra'"}));

INSTANTIATE_TEST_SUITE_P(BothBackends, ModbusTool, ::testing::Values("port-manager", "direct"),
                         [](const auto &p) {
                           return std::string(p.param[0] == 'p' ? "port_manager" : "direct");
                         });

}  // namespace
