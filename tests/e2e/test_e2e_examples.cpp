// The example programs on the simulated device: each runs as the COMMAND of
// `juserial-sim run`, under the port manager (ser2net bridging a loopback
// listener to the simulated line) or with the line's near end at "/dev/ttyS1"
// in a private mount namespace. The test plays the far end of the line
// itself (--far pty), or leaves it to the simulator's Modbus server.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "peers.h"
#include "sim_device.h"

namespace {

using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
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

// line-monitor on a simulated device with a port manager, the far end of
// the line in the test's hands.
struct MonitorOnDevice {
  MonitorOnDevice() = default;
  MonitorOnDevice(const MonitorOnDevice &) = delete;
  MonitorOnDevice &operator=(const MonitorOnDevice &) = delete;
  ~MonitorOnDevice() {
    if (far_fd >= 0) close(far_fd);
  }
  e2e::TempDir dir;
  e2e::Child child;  // juserial-sim, which passes SIGHUP and SIGTERM on
  pid_t pid = -1;    // line-monitor itself
  int far_fd = -1;
  std::string store;
  DeviceSer2net ser2net;
};

// ---- line-monitor under the port manager ---------------------------------

class LineMonitor : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef JU_SKIP_LINE_MONITOR
    GTEST_SKIP() << JU_SKIP_LINE_MONITOR;
#endif
    const std::string missing = e2e::missing_peers();
    if (!missing.empty()) GTEST_SKIP() << missing;
  }

  // Starts line-monitor on a device of its own and waits until it is
  // connected and ser2net holds the line open for it.
  // paced false: the line carries bytes at once (--pace off), for a test
  // that moves more than a line's rate carries in its time.
  void start(MonitorOnDevice &m, const std::vector<std::string> &args = {}, bool paced = true) {
    ASSERT_NO_FATAL_FAILURE(start_device(
        m, example(LINE_MONITOR, args),
        paced ? std::vector<std::string>{} : std::vector<std::string>{"--pace", "off"}));
    ASSERT_TRUE(m.child.wait_for_error("connected", 15000)) << m.child.err_text;
    // The port manager listens once line-monitor has enabled the port.
    ASSERT_TRUE(m.ser2net.find(m.store)) << "no ser2net for " << m.store;
    ASSERT_NO_FATAL_FAILURE(wait_device_open(m));
  }

  // The device alone, with command as the program that keeps it.
  void start_device(MonitorOnDevice &m, const std::vector<std::string> &command,
                    std::vector<std::string> sim_options = {}) {
    sim_options.insert(sim_options.end(), {"--far", "pty"});
    const DeviceReport report =
        start_reporting(m.child, m.dir.path + "/info", sim_options, command);
    m.pid = report.pid;
    m.store = report.store;
    m.ser2net.sim_dir = report.sim_dir;
    const std::string &far_path = report.far;
    ASSERT_GT(m.pid, 0) << m.child.err_text;
    m.far_fd = open(far_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(m.far_fd, 0) << far_path;
    termios raw;
    ASSERT_EQ(tcgetattr(m.far_fd, &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(m.far_fd, TCSANOW, &raw), 0);
  }

  static void wait_device_open(MonitorOnDevice &m) {
    for (int i = 0; i < 300 && !m.ser2net.device_open(); ++i) m.child.pump(10);
    ASSERT_TRUE(m.ser2net.device_open()) << m.child.err_text;
  }

  static void far_send(const MonitorOnDevice &m, int n) {
    ASSERT_TRUE(e2e::write_all(m.far_fd, "far " + std::to_string(n) + "\n"));
  }

  static void stop(MonitorOnDevice &m) {
    kill(m.pid, SIGTERM);
    EXPECT_EQ(m.child.finish(), 0) << m.child.err_text;
  }
};

TEST_F(LineMonitor, LinesBothWaysThenSigtermCleansUp) {
  MonitorOnDevice m;
  ASSERT_NO_FATAL_FAILURE(start(m, {"--timestamps", "--baud", "115200"}));
  for (int i = 0; i < 3; ++i) far_send(m, i);
  ASSERT_TRUE(m.child.wait_for_output("far 2\n"));
  EXPECT_EQ(far_lines(m.child.out_text), (std::vector<int>{0, 1, 2}));
  // "HH:MM:SS.mmm far 0"
  EXPECT_EQ(m.child.out_text.find(' '), 12u) << m.child.out_text;

  // Stdin lines go out as they are; a partial last line goes at the stop.
  ASSERT_TRUE(e2e::write_all(m.child.in, "hello\nsecond line\r\nno newline"));
  EXPECT_EQ(e2e::read_n(m.far_fd, 20), "hello\nsecond line\r\n");
  kill(m.pid, SIGTERM);
  const std::string last = e2e::read_n(m.far_fd, 10);
  EXPECT_EQ(m.child.finish(), 0) << m.child.err_text;
  EXPECT_EQ(last, "no newline");
}

TEST_F(LineMonitor, StdinDataAcceptedBeforeSigtermAllGoesOut) {
  MonitorOnDevice m;
  // 60 kB would take a minute at line-monitor's rate.
  ASSERT_NO_FATAL_FAILURE(start(m, {}, false));
  // More than the line and the connection hold at once: while the far end
  // reads nothing, most of it waits inside the monitor.
  std::string input;
  for (int i = 0; input.size() < 60000; ++i) input += "line " + std::to_string(i) + "\n";
  ASSERT_TRUE(e2e::write_all(m.child.in, input));
  // Accepted: the monitor has read all of it from the pipe.
  int unread = 1;
  for (int i = 0; i < 1000 && ioctl(m.child.in, FIONREAD, &unread) == 0 && unread > 0; ++i) {
    m.child.pump(10);
  }
  ASSERT_EQ(unread, 0);
  kill(m.pid, SIGTERM);
  const std::string came = e2e::read_quiet(m.far_fd, 1000, 20000);
  EXPECT_EQ(m.child.finish(), 0) << m.child.err_text;
  EXPECT_EQ(came.size(), input.size())
      << "the end of what came: " << came.substr(came.size() - std::min<size_t>(40, came.size()));
  EXPECT_TRUE(came == input) << "the data changed on the way";
}

// A port manager that takes nothing (stopped here): the connection fills up
// and the monitor's queue stops moving, whether stdin brings lines or one
// line without end. The stop gives it up after 5 s, says how much it kept,
// and exits 1.
class LineMonitorStalled : public LineMonitor, public ::testing::WithParamInterface<bool> {};

TEST_P(LineMonitorStalled, StopGivesUpOnAQueueThePortNoLongerTakes) {
  MonitorOnDevice m;
  ASSERT_NO_FATAL_FAILURE(start(m));
  ASSERT_EQ(kill(m.ser2net.pid, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{m.ser2net.pid};
  fcntl(m.child.in, F_SETFL, fcntl(m.child.in, F_GETFL) | O_NONBLOCK);
  std::string chunk(4095, 'x');
  chunk += GetParam() ? '\n' : 'x';
  size_t written = 0;
  auto last_taken = Clock::now();
  while (ms_since(last_taken) < 1000 && written < (size_t{64} << 20)) {
    const ssize_t n = write(m.child.in, chunk.data(), chunk.size());
    if (n > 0) {
      written += static_cast<size_t>(n);
      last_taken = Clock::now();
    } else {
      m.child.pump(20);
    }
  }
  ASSERT_GE(ms_since(last_taken), 1000) << "all of " << written << " bytes kept moving";
  const auto stopped = Clock::now();
  kill(m.pid, SIGTERM);
  EXPECT_EQ(m.child.finish(20000), 1) << m.child.err_text;
  const long long stop_ms = ms_since(stopped);
  EXPECT_GE(stop_ms, 4500);
  EXPECT_LE(stop_ms, 12000);
  EXPECT_NE(m.child.err_text.find(" bytes from stdin not sent: the port took none for 5 s"),
            std::string::npos)
      << m.child.err_text;
}

INSTANTIATE_TEST_SUITE_P(Input, LineMonitorStalled, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &param) {
                           return param.param ? "Lines" : "OneEndlessLine";
                         });

TEST_F(LineMonitor, Ser2netRestartLosesNoLineSentWhileConnectedAndDoublesNone) {
  MonitorOnDevice m;
  ASSERT_NO_FATAL_FAILURE(start(m));
  std::set<int> sent_connected;
  int n = 0;
  // A line every 5 ms: 1 s connected, 0.5 s without ser2net, 1.5 s after
  // the monitor is back.
  auto send_for = [&](int duration_ms) {
    const auto start_time = Clock::now();
    while (ms_since(start_time) < duration_ms) {
      const auto tick = Clock::now();
      const bool before = m.ser2net.device_open();
      far_send(m, n);
      if (before && m.ser2net.device_open()) sent_connected.insert(n);
      ++n;
      while (ms_since(tick) < 5) m.child.pump(1);
    }
  };
  send_for(1000);
  ASSERT_TRUE(m.ser2net.stop());
  send_for(500);
  const auto restarted = Clock::now();
  ASSERT_TRUE(m.ser2net.start_again());
  const auto back = Clock::now();
  while (!m.ser2net.device_open() && ms_since(back) < 10000) {
    far_send(m, n++);
    m.child.pump(5);
  }
  const long long reconnect_ms = ms_since(back);
  ASSERT_TRUE(m.ser2net.device_open()) << m.child.err_text;
  send_for(1500);
  const int last = n - 1;
  for (int i = 0; i < 200; ++i) {
    const std::vector<int> lines = far_lines(m.child.out_text);
    if (!lines.empty() && lines.back() == last) break;
    m.child.pump(10);
  }

  const std::vector<int> got = far_lines(m.child.out_text);
  const std::set<int> unique(got.begin(), got.end());
  EXPECT_EQ(unique.size(), got.size()) << "a line came twice";
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << "lines out of order";
  int lost = 0;
  for (int line : sent_connected) lost += unique.count(line) == 0;
  EXPECT_EQ(lost, 0) << "of " << sent_connected.size() << " lines sent while connected";
  EXPECT_NE(m.child.err_text.find("connection ended (end of file)"), std::string::npos)
      << m.child.err_text;
  EXPECT_NE(m.child.err_text.find("no connection (JUSerial is not initialized)"), std::string::npos)
      << m.child.err_text;
  std::printf(
      "figure: %zu lines sent while connected, %d lost; reconnected %lld ms after ser2net was "
      "seen listening again, %lld ms after it was started\n",
      sent_connected.size(), lost, reconnect_ms,
      ms_since(restarted) - ms_since(back) + reconnect_ms);
  stop(m);
}

// The first bytes of a connection that could still be "Port already in use"
// are held back; when the connection ends before they stop matching, they
// are the line's data after all and must still come out.
TEST_F(LineMonitor, HeldBackStartOfAConnectionIsPrintedWhenItEnds) {
  MonitorOnDevice m;
  ASSERT_NO_FATAL_FAILURE(start(m));
  ASSERT_TRUE(e2e::write_all(m.far_fd, "Por"));
  for (int i = 0; i < 30; ++i) m.child.pump(10);  // ser2net carries them over
  ASSERT_TRUE(m.ser2net.stop());
  ASSERT_TRUE(m.ser2net.start_again());
  ASSERT_NO_FATAL_FAILURE(wait_device_open(m));
  ASSERT_TRUE(e2e::write_all(m.far_fd, "t 7\n"));
  EXPECT_TRUE(m.child.wait_for_output("Port 7\n")) << m.child.out_text;
  stop(m);
}

// What stdin gave while there was no connection yet waits for one, and goes
// out when it comes.
TEST_F(LineMonitor, StdinLinesFromBeforeTheConnectionGoOutWhenItComes) {
  MonitorOnDevice m;
  ASSERT_NO_FATAL_FAILURE(start_device(m, example(LINE_MONITOR, {})));
  ASSERT_TRUE(e2e::write_all(m.child.in, "hello\n"));
  // The sync holds the port for 3 seconds: the line came long before.
  ASSERT_EQ(m.child.err_text.find("connected"), std::string::npos) << m.child.err_text;
  ASSERT_TRUE(m.child.wait_for_error("connected", 15000)) << m.child.err_text;
  EXPECT_EQ(e2e::read_n(m.far_fd, 6), "hello\n");
  stop(m);
}

// The entries in /proc/PID/fd.
size_t open_descriptors(pid_t pid) {
  size_t n = 0;
  DIR *fds = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (fds == nullptr) return 0;
  while (const dirent *entry = readdir(fds)) n += entry->d_name[0] != '.';
  closedir(fds);
  return n;
}

size_t times_in(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Each connection that ends is closed once the next one is there: the
// monitor holds as many descriptors after every reconnect as after its
// first connection.
TEST_F(LineMonitor, DescriptorsStayAsManyAcrossReconnects) {
  MonitorOnDevice m;
  ASSERT_NO_FATAL_FAILURE(start(m));
  const size_t first = open_descriptors(m.pid);
  ASSERT_GT(first, 0u);
  std::vector<size_t> after_reconnects;
  for (size_t reconnect = 1; reconnect <= 3; ++reconnect) {
    ASSERT_TRUE(m.ser2net.stop());
    ASSERT_TRUE(m.child.wait_for_error("connection ended", 10000)) << m.child.err_text;
    ASSERT_TRUE(m.ser2net.start_again());
    for (int i = 0; i < 1500 && times_in(m.child.err_text, "connected (") <= reconnect; ++i) {
      m.child.pump(10);
    }
    ASSERT_EQ(times_in(m.child.err_text, "connected ("), reconnect + 1) << m.child.err_text;
    far_send(m, static_cast<int>(reconnect));
    ASSERT_TRUE(m.child.wait_for_output("far " + std::to_string(reconnect) + "\n"));
    after_reconnects.push_back(open_descriptors(m.pid));
  }
  EXPECT_EQ(after_reconnects, std::vector<size_t>(3, first));
  stop(m);
}

TEST_F(LineMonitor, SecondInstanceTurnedAwayRetriesAndTakesOver) {
  // Two programs on one device, which lives as long as its placeholder.
  MonitorOnDevice m;
  ASSERT_NO_FATAL_FAILURE(start_device(m, {"sleep", "600"}));
  const std::vector<std::string> env = {"VELMO_STORE=" + m.store};
  e2e::Child first, second;
  ASSERT_TRUE(first.start(example(LINE_MONITOR, {}), env));
  ASSERT_TRUE(first.wait_for_error("connected", 15000)) << first.err_text;
  ASSERT_TRUE(m.ser2net.find(m.store)) << "no ser2net for " << m.store;
  for (int i = 0; i < 300 && !m.ser2net.device_open(); ++i) usleep(10000);
  ASSERT_TRUE(m.ser2net.device_open());
  ASSERT_TRUE(second.start(example(LINE_MONITOR, {}), env));
  ASSERT_TRUE(second.wait_for_error("(Port already in use); reconnecting", 15000))
      << second.err_text;
  // The refusal is the port manager's, not the line's: it is not printed.
  EXPECT_EQ(second.out_text.find("Port already in use"), std::string::npos);
  far_send(m, 1);
  ASSERT_TRUE(first.wait_for_output("far 1\n"));

  kill(first.pid, SIGTERM);
  EXPECT_EQ(first.finish(), 0) << first.err_text;
  // Lines until the second one has the line: those sent while the first
  // was leaving went with its connection.
  for (int n = 2; far_lines(second.out_text).empty() && n < 200; ++n) {
    far_send(m, n);
    second.pump(50);
  }
  const std::vector<int> got = far_lines(second.out_text);
  ASSERT_FALSE(got.empty()) << second.err_text;
  EXPECT_GE(got.front(), 2);
  kill(second.pid, SIGTERM);
  EXPECT_EQ(second.finish(), 0) << second.err_text;
  kill(m.child.pid, SIGTERM);
  EXPECT_EQ(m.child.finish(), 128 + SIGTERM) << m.child.err_text;
}

// A connection's first bytes that begin like "Port already in use" but go
// on otherwise are the line's data, printed once and whole.
class LineMonitorFirstBytes : public LineMonitor,
                              public ::testing::WithParamInterface<const char *> {};

TEST_P(LineMonitorFirstBytes, ThatOnlyBeginLikeTheRefusalArePrintedAsTheyCame) {
  MonitorOnDevice m;
  ASSERT_NO_FATAL_FAILURE(start(m));
  const std::string data = GetParam();
  ASSERT_TRUE(e2e::write_all(m.far_fd, data));
  m.child.wait_for_output(data, 5000);
  EXPECT_EQ(m.child.out_text, data);
  stop(m);
}

const char *const kFirstBytesNames[] = {"two_letters_then_otherwise", "all_but_the_carriage_return",
                                        "one_letter_then_the_start_again"};

INSTANTIATE_TEST_SUITE_P(Cases, LineMonitorFirstBytes,
                         ::testing::Values("Pong\nnext\n", "Port already in use\n", "P\nPort\n"),
                         [](const ::testing::TestParamInfo<const char *> &p) {
                           return std::string(kFirstBytesNames[p.index]);
                         });

// ---- line-monitor on the direct backend ---------------------------------

// juserial-sim's options for a line that carries bulk data as fast as the
// machine can (no line rate): the tests below send megabytes.
const std::vector<std::string> kBulkLine = {"--backend", "direct", "--pace", "off"};

// Megabytes through the monitor: the pty at "/dev/ttyS1" takes a part of
// each write while the far end is slow to read, and the rest waits for the
// next one.
TEST_F(LineMonitor, BulkStdinOnTheDirectBackendArrivesWhole) {
  MonitorOnDevice m;
  ASSERT_NO_FATAL_FAILURE(start_device(m, example(LINE_MONITOR, {"--baud", "115200"}), kBulkLine));
  ASSERT_TRUE(m.child.wait_for_error("connected (/dev/ttyS1)", 15000)) << m.child.err_text;
  std::string input;
  for (int i = 0; input.size() < 4 * 1000 * 1000; ++i)
    input += "bulk line " + std::to_string(i) + "\n";
  int written = -1;
  std::thread writer([&] {
    written = ju_io::write_all(m.child.in, input.data(), input.size(), 30000);
    close(m.child.in);
    m.child.in = -1;
  });
  std::string came;
  for (int quiet = 0; came.size() < input.size() && quiet < 300;) {
    const std::string more = e2e::read_quiet(m.far_fd, 10, 100);
    quiet = more.empty() ? quiet + 1 : 0;
    came += more;
    m.child.pump(0);
  }
  writer.join();
  EXPECT_EQ(written, 0);
  EXPECT_EQ(came.size(), input.size()) << m.child.err_text;
  EXPECT_TRUE(came == input) << "the data changed on the way";
  stop(m);
}

TEST_F(LineMonitor, SighupReapplyKeepsTheLoopDelivering) {
  MonitorOnDevice m;
  ASSERT_NO_FATAL_FAILURE(start(m, {"--baud", "57600"}));
  kill(m.child.pid, SIGHUP);  // through juserial-sim, as a shell would
  const auto hup = Clock::now();
  // A line every 5 ms while the re-apply runs; the gaps between the
  // monitor's output lines show how long its loop stood still. The first
  // gap starts at the SIGHUP: a stall that begins there delays the first
  // line, and the rest then come at once.
  int n = 0;
  size_t lines_seen = 0;
  auto last_line = hup;
  long long longest_gap = 0;
  auto reapplied = [&] {
    const size_t again = m.child.err_text.find("again");
    return again != std::string::npos &&
           m.child.err_text.find("settings applied", again) != std::string::npos;
  };
  while (!reapplied() && ms_since(hup) < 10000) {
    const auto tick = Clock::now();
    far_send(m, n++);
    while (ms_since(tick) < 5) m.child.pump(1);
    const size_t lines = far_lines(m.child.out_text).size();
    if (lines > lines_seen) {
      longest_gap = std::max<long long>(longest_gap, ms_since(last_line));
      last_line = Clock::now();
      lines_seen = lines;
    }
  }
  longest_gap = std::max<long long>(longest_gap, ms_since(last_line));
  const long long reapply_ms = ms_since(hup);
  ASSERT_TRUE(reapplied()) << m.child.err_text;
  EXPECT_GE(reapply_ms, 3000) << "the port manager's pause did not run";
  EXPECT_GT(lines_seen, 300u);
  EXPECT_LE(longest_gap, 50) << "the loop stood still while the settings were applied";
  std::printf("figure: re-apply took %lld ms; the loop's longest stall %lld ms over %zu lines\n",
              reapply_ms, longest_gap, lines_seen);
  stop(m);
}

// ---- line-monitor: the reconnect backoff and the end of its input --------

// Stops ser2net under the monitor, waits until the monitor has announced
// `count` delays since and returns those; ms is the time from the stop until
// the last of them was seen. The outage goes on until start_again.
std::vector<int> outage(MonitorOnDevice &m, size_t count, long long *ms = nullptr) {
  const size_t from = m.child.err_text.size();
  const auto start_time = Clock::now();
  EXPECT_TRUE(m.ser2net.stop());
  std::vector<int> delays;
  while (delays.size() < count && ms_since(start_time) < 20000) {
    m.child.pump(10);
    delays = announced_delays(m.child.err_text.substr(from));
  }
  if (ms != nullptr) *ms = ms_since(start_time);
  // A slow test may read later announcements with the last one it waited for.
  delays.resize(std::min(delays.size(), count));
  return delays;
}

TEST_F(LineMonitor, BackoffGrowsToItsCapAndStartsAgainAfterAConnectionThatCarriedData) {
  MonitorOnDevice m;
  ASSERT_NO_FATAL_FAILURE(start(m));
  far_send(m, 1);
  ASSERT_TRUE(m.child.wait_for_output("far 1\n"));

  // Each failed attempt doubles the delay up to 1 s. The delays are waited
  // for: the last announcement cannot come before the ones ahead of it.
  long long outage_ms = 0;
  const std::vector<int> delays = outage(m, 7, &outage_ms);
  EXPECT_EQ(delays, (std::vector<int>{50, 100, 200, 400, 800, 1000, 1000})) << m.child.err_text;
  const long long waited_ms = std::accumulate(delays.begin(), delays.end() - 1, 0LL);
  EXPECT_GE(outage_ms, waited_ms);
  std::printf("figure: %zu connect attempts failed in the first %lld ms of an outage\n",
              delays.size() - 1, outage_ms);
  ASSERT_TRUE(m.ser2net.start_again());
  ASSERT_NO_FATAL_FAILURE(wait_device_open(m));

  // A connection that carried nothing is no sign that the port works.
  EXPECT_EQ(outage(m, 1), std::vector<int>{1000}) << m.child.err_text;
  ASSERT_TRUE(m.ser2net.start_again());
  ASSERT_NO_FATAL_FAILURE(wait_device_open(m));

  // One whose only bytes could have been the start of a refusal carried
  // data after all (they are printed at its end): 50 ms again.
  ASSERT_TRUE(e2e::write_all(m.far_fd, "Por"));
  for (int i = 0; i < 30; ++i) m.child.pump(10);  // ser2net carries them over
  EXPECT_EQ(outage(m, 1), std::vector<int>{50}) << m.child.err_text;
  ASSERT_TRUE(m.ser2net.start_again());
  ASSERT_NO_FATAL_FAILURE(wait_device_open(m));

  // One that carried a line is: the next outage starts from 50 ms again.
  far_send(m, 2);
  ASSERT_TRUE(m.child.wait_for_output("far 2\n"));
  EXPECT_EQ(outage(m, 1), std::vector<int>{50}) << m.child.err_text;
  stop(m);
}

TEST_F(LineMonitor, EndOfStdinSendsItsLastLineWithoutNewlineAndKeepsPrinting) {
  MonitorOnDevice m;
  ASSERT_NO_FATAL_FAILURE(start(m));
  ASSERT_TRUE(e2e::write_all(m.child.in, "first\nno newline"));
  close(m.child.in);
  m.child.in = -1;
  EXPECT_EQ(e2e::read_n(m.far_fd, 16), "first\nno newline");
  far_send(m, 1);
  EXPECT_TRUE(m.child.wait_for_output("far 1\n")) << m.child.err_text;
  stop(m);
}

class LineMonitorUsage : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(LineMonitorUsage, MalformedArgumentsExit2BeforeTouchingThePort) {
  const e2e::Result r = e2e::run(example(LINE_MONITOR, GetParam()), {"VELMO_STORE=/nonexistent"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("line-monitor: ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find("no serial port"), std::string::npos) << "it opened the port: " << r.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, LineMonitorUsage,
                         ::testing::Values(std::vector<std::string>{"--baud", "fast"},
                                           std::vector<std::string>{"--baud", "0"},
                                           std::vector<std::string>{"--data-bits", "9"},
                                           std::vector<std::string>{"--stop-bits", "3"},
                                           std::vector<std::string>{"--parity", "strange"},
                                           std::vector<std::string>{"--mode", "rs999"},
                                           std::vector<std::string>{"extra"},
                                           std::vector<std::string>{"--unknown"}));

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
    // The last register there can be: a valid request, which the server
    // (registers 0 to 99) turns down.
    {"last_possible_register", {"65535", "1"}, 1, "", "Illegal data address"},
};

void PrintTo(const ModbusCase &c, std::ostream *os) { *os << c.name; }

// The C program and its C++ counterpart: one command line, one behaviour.
struct Program {
  const char *name;
  const char *path;
};
const Program kPrograms[] = {{"modbus-read", MODBUS_READ}, {"modbus-read-cpp", MODBUS_READ_CPP}};

void PrintTo(const Program &p, std::ostream *os) { *os << p.name; }

std::string param_name(std::string name) {
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

// A test on the simulated device, skipped where its peers cannot run.
template <typename Param>
class OnDevice : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    const std::string missing = e2e::missing_peers();
    if (!missing.empty()) GTEST_SKIP() << missing;
  }
};

// Each case on each backend, against the simulator's Modbus server.
using ModbusParam = std::tuple<Program, const char *, ModbusCase>;

class ModbusRead : public OnDevice<ModbusParam> {};

TEST_P(ModbusRead, ReadsOverTheLibrarysDescriptor) {
  const auto &[program, backend, c] = GetParam();
  const e2e::Result r =
      e2e::run(on_device({"--backend", backend, "--far", "modbus"}, example(program.path, c.args)));
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(r.out, c.out);
  EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, ModbusRead,
                         ::testing::Combine(::testing::ValuesIn(kPrograms),
                                            ::testing::Values("port-manager", "direct"),
                                            ::testing::ValuesIn(kModbusCases)),
                         [](const ::testing::TestParamInfo<ModbusParam> &p) {
                           return param_name(std::string(std::get<0>(p.param).name) + "_" +
                                             std::get<1>(p.param) + "_" +
                                             std::get<2>(p.param).name);
                         });

// How long the simulated device itself takes to come and go, for the
// figures below: the same device with a program that does nothing.
long long device_overhead_ms(const std::vector<std::string> &sim_options) {
  const auto start = Clock::now();
  const e2e::Result r = e2e::run(on_device(sim_options, {"true"}));
  EXPECT_EQ(r.status, 0) << r.err;
  return ms_since(start);
}

class ModbusReadTimeout : public OnDevice<Program> {};

TEST_P(ModbusReadTimeout, NoServerTimesOutWithinItsTimeout) {
  // Against the same program answered at once, so that what is left is the
  // wait: the device's and the program's start cost the same in both. The
  // timeout asked for is well apart from the default (1000 ms), so that a
  // program that ignored --timeout-ms would fail the bounds.
  const Program &program = GetParam();
  const auto answered_start = Clock::now();
  const e2e::Result answered = e2e::run(
      on_device({"--backend", "direct", "--far", "modbus"}, example(program.path, {"0", "1"})));
  const long long answered_ms = ms_since(answered_start);
  ASSERT_EQ(answered.status, 0) << answered.err;
  const auto start = Clock::now();
  const e2e::Result r =
      e2e::run(on_device({"--backend", "direct", "--far", "pty"},
                         example(program.path, {"--timeout-ms", "2000", "0", "1"})));
  const long long waited_ms = ms_since(start) - answered_ms;
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("Connection timed out"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_GE(waited_ms, 1500);
  EXPECT_LT(waited_ms, 2000 + 1000);
}

INSTANTIATE_TEST_SUITE_P(Programs, ModbusReadTimeout, ::testing::ValuesIn(kPrograms),
                         [](const ::testing::TestParamInfo<Program> &p) {
                           return param_name(p.param.name);
                         });

class ModbusReadTimed : public ModbusRead {};

TEST_F(ModbusReadTimed, RepeatedReadsOnOneLineAllSucceed) {
  // Each run leaves nothing behind on the line that confuses the next one.
  const std::vector<std::string> device = {"--backend", "direct", "--far", "modbus"};
  constexpr int kRuns = 20;
  const long long overhead = device_overhead_ms(device);
  const auto start = Clock::now();
  const e2e::Result r =
      e2e::run(on_device(device, {"sh", "-c",
                                  "i=0; while [ $i -lt " + std::to_string(kRuns) +
                                      " ]; do \"$0\" 0 1 || exit 1; i=$((i + 1)); done",
                                  MODBUS_READ}));
  const long long ms = ms_since(start) - overhead;
  EXPECT_EQ(r.status, 0) << r.err;
  std::string expected;
  for (int i = 0; i < kRuns; ++i) expected += "0 1000\n";
  EXPECT_EQ(r.out, expected);
  std::printf(
      "figure: modbus-read over a pty at /dev/ttyS1: %.1f ms a run (start, open, sync, "
      "one read, cleanup)\n",
      static_cast<double>(ms) / kRuns);
}

struct UsageCase {
  const char *name;
  std::vector<std::string> args;
};

void PrintTo(const UsageCase &c, std::ostream *os) { *os << c.name; }

using UsageParam = std::tuple<Program, UsageCase>;

class ModbusUsage : public ::testing::TestWithParam<UsageParam> {};

TEST_P(ModbusUsage, MalformedArgumentsExit2BeforeTouchingThePort) {
  const auto &[program, c] = GetParam();
  const e2e::Result r = e2e::run(example(program.path, c.args), {"VELMO_STORE=/nonexistent"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.find("no serial port"), std::string::npos) << "it opened the port: " << r.err;
  EXPECT_EQ(r.err.rfind(std::string(program.name) + ": ", 0), 0u) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModbusUsage,
    ::testing::Combine(::testing::ValuesIn(kPrograms),
                       ::testing::Values(UsageCase{"nothing", {}}, UsageCase{"no_count", {"0"}},
                                         UsageCase{"extra", {"0", "1", "2"}},
                                         UsageCase{"not_a_number", {"x", "1"}},
                                         UsageCase{"count_zero", {"0", "0"}},
                                         UsageCase{"count_126", {"0", "126"}},
                                         UsageCase{"past_65535", {"65535", "2"}},
                                         UsageCase{"slave_0", {"--slave", "0", "0", "1"}},
                                         UsageCase{"slave_248", {"--slave", "248", "0", "1"}},
                                         UsageCase{"parity_mark", {"--parity", "mark", "0", "1"}},
                                         UsageCase{"stop_bits_3", {"--stop-bits", "3", "0", "1"}},
                                         UsageCase{"baud_text", {"--baud", "fast", "0", "1"}},
                                         UsageCase{"timeout_0", {"--timeout-ms", "0", "0", "1"}},
                                         UsageCase{"unknown_option", {"--unit", "1", "0", "1"}})),
    [](const ::testing::TestParamInfo<UsageParam> &p) {
      return param_name(std::string(std::get<0>(p.param).name) + "_" + std::get<1>(p.param).name);
    });

// A number out of range is refused with the range it must lie in.
TEST(ModbusRangeMessages, SayTheRange) {
  const std::vector<std::tuple<const char *, std::vector<std::string>, std::string>> cases = {
      {MODBUS_READ, {"--timeout-ms", "99999999999", "0", "1"}, "milliseconds, 1 to 3600000"},
      {MODBUS_READ_CPP, {"--timeout-ms", "0", "0", "1"}, "milliseconds, 1 to 3600000"},
      {MODBUS_POLL, {"--timeout-ms", "99999999999", "0", "1"}, "milliseconds, 1 to 3600000"},
      {MODBUS_POLL, {"--interval-ms", "0", "0", "1"}, "milliseconds, 1 to 4294967295"},
  };
  for (const auto &[program, args, range] : cases) {
    const e2e::Result r = e2e::run(example(program, args), {"VELMO_STORE=/nonexistent"});
    EXPECT_EQ(r.status, 2) << program << " " << args[0];
    EXPECT_NE(r.err.find(args[0] + ": " + range), std::string::npos) << r.err;
  }
}

}  // namespace
