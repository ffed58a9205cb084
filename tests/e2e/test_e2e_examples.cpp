// The example programs against real peers: ser2net bridging a loopback
// listener to a socat pty pair (port manager), and a pty at "/dev/ttyS1"
// in a private mount namespace (direct). The test plays the far end of the
// line: the other end of the pty pair, or a libmodbus RTU server on it.
#include <gtest/gtest.h>
#include <modbus.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peers.h"

namespace {

using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::vector<std::string> example(const char *path, const std::vector<std::string> &args) {
  std::vector<std::string> argv = e2e::program(path);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The numbers n of the lines "far n" in text (after a time stamp, if there
// is one), in the order they came.
std::vector<int> far_lines(const std::string &text) {
  std::vector<int> numbers;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t at = line.find("far ");
    int n = 0;
    if (at != std::string::npos && sscanf(line.c_str() + at, "far %d", &n) == 1) {
      numbers.push_back(n);
    }
  }
  return numbers;
}

// A libmodbus RTU server (unit 1) on fd: holding registers 0 to 99 hold
// 1000 + their address, others give "Illegal data address".
class ModbusServer {
 public:
  explicit ModbusServer(int fd) {
    ctx_ = modbus_new_rtu("/dev/null", 115200, 'N', 8, 1);
    map_ = modbus_mapping_new(0, 0, 100, 0);
    for (int i = 0; i < 100; ++i) map_->tab_registers[i] = static_cast<uint16_t>(1000 + i);
    modbus_set_slave(ctx_, 1);
    modbus_set_socket(ctx_, fd);
    thread_ = std::thread([this] {
      uint8_t request[MODBUS_RTU_MAX_ADU_LENGTH];
      while (!stop_) {
        // A short timeout, so that the destructor is not kept waiting.
        modbus_set_indication_timeout(ctx_, 0, 100000);
        const int n = modbus_receive(ctx_, request);
        if (n > 0) {
          modbus_reply(ctx_, request, n, map_);
          ++served;
        }
      }
    });
  }
  ~ModbusServer() {
    stop_ = true;
    thread_.join();
    modbus_mapping_free(map_);
    modbus_free(ctx_);  // the descriptor stays the pty's
  }
  std::atomic<int> served{0};

 private:
  modbus_t *ctx_;
  modbus_mapping_t *map_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---- line-monitor under the port manager ---------------------------------

class LineMonitor : public e2e::PortManagerDevice {
 protected:
  void SetUp() override {
    e2e::PortManagerDevice::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    env = {"VELMO_STORE=" + store};
  }

  // Starts a monitor and waits until it is connected.
  void start(e2e::Child &monitor, const std::vector<std::string> &args = {}) {
    ASSERT_TRUE(monitor.start(example(LINE_MONITOR, args), env));
    ASSERT_TRUE(monitor.wait_for_error("connected", 15000)) << monitor.err_text;
    for (int i = 0; i < 300 && !bridge->device_open(); ++i) usleep(10000);
    ASSERT_TRUE(bridge->device_open());
  }

  void far_send(int n) {
    ASSERT_TRUE(e2e::write_all(pair->far_fd, "far " + std::to_string(n) + "\n"));
  }

  std::vector<std::string> env;
};

TEST_F(LineMonitor, LinesBothWaysThenSigtermCleansUp) {
  e2e::Child monitor;
  ASSERT_NO_FATAL_FAILURE(start(monitor, {"--timestamps", "--baud", "115200"}));
  for (int i = 0; i < 3; ++i) far_send(i);
  ASSERT_TRUE(monitor.wait_for_output("far 2\n"));
  EXPECT_EQ(far_lines(monitor.out_text), (std::vector<int>{0, 1, 2}));
  // "HH:MM:SS.mmm far 0"
  EXPECT_EQ(monitor.out_text.find(' '), 12u) << monitor.out_text;

  // Stdin lines go out as they are; a partial last line goes at the stop.
  const std::string input = "hello\nsecond line\r\nno newline";
  ASSERT_TRUE(e2e::write_all(monitor.in, input));
  EXPECT_EQ(e2e::read_n(pair->far_fd, 20), "hello\nsecond line\r\n");
  kill(monitor.pid, SIGTERM);
  EXPECT_EQ(monitor.finish(), 0) << monitor.err_text;
  EXPECT_EQ(e2e::read_n(pair->far_fd, 10), "no newline");
  for (int i = 0; i < 300 && bridge->device_open(); ++i) usleep(10000);
  EXPECT_FALSE(bridge->device_open()) << "the connection outlived the monitor";
}

TEST_F(LineMonitor, StdinDataAcceptedBeforeSigtermAllGoesOut) {
  e2e::Child monitor;
  ASSERT_NO_FATAL_FAILURE(start(monitor));
  std::string input;
  for (int i = 0; i < 2000; ++i) input += "line " + std::to_string(i) + "\n";
  ASSERT_TRUE(e2e::write_all(monitor.in, input));
  // Accepted: the first line is on the line, so the monitor is writing.
  ASSERT_EQ(e2e::read_n(pair->far_fd, 7), "line 0\n");
  close(monitor.in);
  monitor.in = -1;
  kill(monitor.pid, SIGTERM);
  const std::string rest = e2e::read_quiet(pair->far_fd, 500, 10000);
  EXPECT_EQ(monitor.finish(), 0) << monitor.err_text;
  EXPECT_EQ(rest.size(), input.size() - 7)
      << "the end of what came: " << rest.substr(rest.size() - std::min<size_t>(40, rest.size()));
}

TEST_F(LineMonitor, Ser2netRestartLosesNoLineSentWhileConnectedAndDoublesNone) {
  e2e::Child monitor;
  ASSERT_NO_FATAL_FAILURE(start(monitor));
  std::set<int> sent_connected;
  int n = 0;
  long long reconnect_ms = -1;
  // A line every 5 ms: 1 s connected, 0.5 s without ser2net, 1.5 s after
  // the monitor is back.
  auto send_for = [&](int duration_ms) {
    const auto start = Clock::now();
    while (ms_since(start) < duration_ms) {
      const auto tick = Clock::now();
      const bool before = bridge->device_open();
      far_send(n);
      if (before && bridge->device_open()) sent_connected.insert(n);
      ++n;
      while (ms_since(tick) < 5) monitor.pump(1);
    }
  };
  send_for(1000);
  // Down for half a second, so that the monitor's connects are refused.
  bridge->process.stop();
  send_for(500);
  ASSERT_TRUE(bridge->restart()) << e2e::read_file(bridge->log_path);
  const auto back = Clock::now();
  while (!bridge->device_open() && ms_since(back) < 10000) {
    far_send(n++);
    monitor.pump(5);
  }
  reconnect_ms = ms_since(back);
  ASSERT_TRUE(bridge->device_open()) << monitor.err_text;
  send_for(1500);
  // Let the last lines arrive.
  const int last = n - 1;
  for (int i = 0; i < 200; ++i) {
    const std::vector<int> lines = far_lines(monitor.out_text);
    if (!lines.empty() && lines.back() == last) break;
    monitor.pump(10);
  }

  const std::vector<int> got = far_lines(monitor.out_text);
  const std::set<int> unique(got.begin(), got.end());
  EXPECT_EQ(unique.size(), got.size()) << "a line came twice";
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << "lines out of order";
  int lost = 0;
  for (int line : sent_connected) lost += unique.count(line) == 0;
  EXPECT_EQ(lost, 0) << "of " << sent_connected.size() << " lines sent while connected";
  EXPECT_NE(monitor.err_text.find("connection ended (end of file)"), std::string::npos)
      << monitor.err_text;
  EXPECT_NE(monitor.err_text.find("no connection (JUSerial is not initialized)"), std::string::npos)
      << monitor.err_text;
  std::printf(
      "figure: %zu lines sent while connected, %d lost; reconnected %lld ms after "
      "ser2net listened again\n",
      sent_connected.size(), lost, reconnect_ms);
  kill(monitor.pid, SIGTERM);
  EXPECT_EQ(monitor.finish(), 0) << monitor.err_text;
}

TEST_F(LineMonitor, SecondInstanceTurnedAwayRetriesAndTakesOver) {
  e2e::Child first, second;
  ASSERT_NO_FATAL_FAILURE(start(first));
  ASSERT_TRUE(second.start(example(LINE_MONITOR, {}), env));
  ASSERT_TRUE(second.wait_for_error("(Port already in use); reconnecting", 15000))
      << second.err_text;
  // The refusal is the port manager's, not the line's: it is not printed.
  EXPECT_EQ(second.out_text.find("Port already in use"), std::string::npos);
  far_send(1);
  ASSERT_TRUE(first.wait_for_output("far 1\n"));

  kill(first.pid, SIGTERM);
  EXPECT_EQ(first.finish(), 0) << first.err_text;
  // Lines until the second one has the port: those sent while the first
  // was leaving are gone with its connection.
  int n = 2;
  for (; far_lines(second.out_text).empty() && n < 200; ++n) {
    far_send(n);
    second.pump(50);
  }
  const std::vector<int> got = far_lines(second.out_text);
  ASSERT_FALSE(got.empty()) << second.err_text;
  EXPECT_GE(got.front(), 2);
  EXPECT_NE(second.err_text.rfind("connected (port manager)"), std::string::npos);
  kill(second.pid, SIGTERM);
  EXPECT_EQ(second.finish(), 0) << second.err_text;
}

TEST_F(LineMonitor, SighupReapplyKeepsTheLoopDelivering) {
  e2e::Child monitor;
  ASSERT_NO_FATAL_FAILURE(start(monitor, {"--baud", "57600"}));
  kill(monitor.pid, SIGHUP);
  const auto hup = Clock::now();
  // A line every 5 ms while the re-apply runs; the gaps between the
  // monitor's output lines show how long its loop stood still.
  int n = 0;
  size_t lines_seen = 0;
  auto last_line = Clock::now();
  long long longest_gap = 0;
  while (monitor.err_text.find("settings applied", monitor.err_text.find("again")) ==
             std::string::npos &&
         ms_since(hup) < 10000) {
    far_send(n++);
    monitor.pump(5);
    const size_t lines = far_lines(monitor.out_text).size();
    if (lines > lines_seen) {
      if (lines_seen > 0) longest_gap = std::max<long long>(longest_gap, ms_since(last_line));
      last_line = Clock::now();
      lines_seen = lines;
    }
  }
  const long long reapply_ms = ms_since(hup);
  ASSERT_NE(monitor.err_text.find("applying the settings again"), std::string::npos)
      << monitor.err_text;
  EXPECT_GE(reapply_ms, 3000) << "the port manager's pause did not run";
  EXPECT_GT(lines_seen, 300u);
  EXPECT_LE(longest_gap, 50) << "the loop stood still while the settings were applied";
  std::printf("figure: re-apply took %lld ms; the loop's longest stall %lld ms over %zu lines\n",
              reapply_ms, longest_gap, lines_seen);
  kill(monitor.pid, SIGTERM);
  EXPECT_EQ(monitor.finish(), 0) << monitor.err_text;
}

// ---- modbus-read on both backends ---------------------------------------

struct ModbusCase {
  const char *name;
  std::vector<std::string> args;
  int status;
  const char *out;
  const char *err;  // a text stderr must hold
};

const ModbusCase kModbusCases[] = {
    {"values", {"--baud", "19200", "0", "3"}, 0, "0 1000\n1 1001\n2 1002\n", ""},
    {"last_registers", {"--slave", "1", "98", "2"}, 0, "98 1098\n99 1099\n", ""},
    {"illegal_address", {"100", "1"}, 1, "", "Illegal data address"},
    {"range_past_the_table", {"99", "2"}, 1, "", "Illegal data address"},
};

void PrintTo(const ModbusCase &c, std::ostream *os) { *os << c.name; }

std::string case_name(const ::testing::TestParamInfo<ModbusCase> &p) { return p.param.name; }

class ModbusPortManager : public e2e::PortManagerDevice,
                          public ::testing::WithParamInterface<ModbusCase> {};

TEST_P(ModbusPortManager, ReadsThroughTheLibrarysConnection) {
  const ModbusCase &c = GetParam();
  ModbusServer server(pair->far_fd);
  const e2e::Result r = e2e::run(example(MODBUS_READ, c.args), {"VELMO_STORE=" + store});
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(r.out, c.out);
  EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, ModbusPortManager, ::testing::ValuesIn(kModbusCases), case_name);

class ModbusDirect : public ::testing::TestWithParam<ModbusCase> {};

// The far end is the master of the pty that the namespace shows as
// "/dev/ttyS1".
e2e::Result modbus_read_direct(const e2e::OwnPty &pty, const std::vector<std::string> &args) {
  std::vector<std::string> argv = example(MODBUS_READ, args);
  argv.insert(argv.begin(), {WITH_TTYS1, pty.slave_path});
  // No parameter-service group: the library takes the direct path.
  return e2e::run(argv, {"VELMO_STORE=/nonexistent"});
}

TEST_P(ModbusDirect, ReadsThroughTheTerminalDevice) {
  const ModbusCase &c = GetParam();
  e2e::OwnPty pty;
  ASSERT_GE(pty.master, 0);
  ModbusServer server(pty.master);
  const auto start = Clock::now();
  const e2e::Result r = modbus_read_direct(pty, c.args);
  const long long ms = ms_since(start);
  if (r.status == 77) GTEST_SKIP() << r.err;
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(r.out, c.out);
  EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  std::printf("figure: modbus-read %s over a pty, whole run %lld ms\n", c.name, ms);
}

INSTANTIATE_TEST_SUITE_P(Cases, ModbusDirect, ::testing::ValuesIn(kModbusCases), case_name);

TEST(ModbusDirectNoServer, TimesOutWithinItsTimeout) {
  e2e::OwnPty pty;
  ASSERT_GE(pty.master, 0);
  const auto start = Clock::now();
  const e2e::Result r = modbus_read_direct(pty, {"--timeout-ms", "300", "0", "1"});
  const long long ms = ms_since(start);
  if (r.status == 77) GTEST_SKIP() << r.err;
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("timed out"), std::string::npos) << r.err;
  EXPECT_GE(ms, 300);
  // The margin covers the namespace, the program's start and the open.
  EXPECT_LT(ms, 300 + (e2e::under_emulator() ? 3000 : 1000));
}

struct UsageCase {
  const char *name;
  std::vector<std::string> args;
};

void PrintTo(const UsageCase &c, std::ostream *os) { *os << c.name; }

class ModbusUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(ModbusUsage, MalformedArgumentsExit2BeforeTouchingThePort) {
  const e2e::Result r =
      e2e::run(example(MODBUS_READ, GetParam().args), {"VELMO_STORE=/nonexistent"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.find("no serial port"), std::string::npos) << "it opened the port: " << r.err;
  EXPECT_EQ(r.err.rfind("modbus-read: ", 0), 0u) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModbusUsage,
    ::testing::Values(UsageCase{"nothing", {}}, UsageCase{"no_count", {"0"}},
                      UsageCase{"extra", {"0", "1", "2"}}, UsageCase{"not_a_number", {"x", "1"}},
                      UsageCase{"count_zero", {"0", "0"}}, UsageCase{"count_126", {"0", "126"}},
                      UsageCase{"past_65535", {"65535", "2"}},
                      UsageCase{"slave_0", {"--slave", "0", "0", "1"}},
                      UsageCase{"slave_248", {"--slave", "248", "0", "1"}},
                      UsageCase{"parity_mark", {"--parity", "mark", "0", "1"}},
                      UsageCase{"stop_bits_3", {"--stop-bits", "3", "0", "1"}},
                      UsageCase{"baud_text", {"--baud", "fast", "0", "1"}},
                      UsageCase{"timeout_0", {"--timeout-ms", "0", "0", "1"}},
                      UsageCase{"unknown_option", {"--unit", "1", "0", "1"}}),
    [](const ::testing::TestParamInfo<UsageCase> &p) { return std::string(p.param.name); });

}  // namespace
