// modbus-poll on the simulated device, on both backends, against the
// simulator's Modbus server: the values, and through its request counter
// (holding register 1000, the number of requests answered before the one it
// answers), so that a stale reply shows: late replies (`juserial-sim inject
// late`, after the response timeout, before or after the next request) never
// come out as a poll's values, a line that never falls quiet does not stop
// the polling, and polling resumes after the port manager restarts.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "peers.h"
#include "sim_device.h"

namespace {

std::vector<std::string> modbus_poll(const std::vector<std::string> &args) {
  return example(MODBUS_POLL, args);
}

// The first value of each printed line, in order.
std::vector<int> first_values(const std::string &out) {
  std::vector<int> values;
  for (size_t at = 0; at < out.size(); ++at) {
    values.push_back(std::atoi(out.c_str() + at));
    at = out.find('\n', at);
    if (at == std::string::npos) break;
  }
  return values;
}

size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The simulator's request counter, read by a poll of "1000 1".
constexpr const char *kCounter = "1000";

// modbus-poll with its stderr merged into its stdout, so that the order of
// the polls shows.
std::vector<std::string> modbus_poll_merged(const std::vector<std::string> &args) {
  std::vector<std::string> argv = {"sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
  const std::vector<std::string> poll = modbus_poll(args);
  argv.insert(argv.end(), poll.begin(), poll.end());
  return argv;
}

// The merged output of a counter poll, poll by poll: what each successful
// poll printed, by the poll's number (from 0), and how many failed.
struct Polls {
  std::vector<std::pair<int, int>> values;  // (poll, value)
  int failed = 0;
  int unsettled = 0;  // settles that ended at their limit
};

Polls polls_of(const std::string &merged) {
  Polls polls;
  int poll = 0;
  std::istringstream lines(merged);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && isdigit(static_cast<unsigned char>(line[0]))) {
      polls.values.emplace_back(poll++, std::atoi(line.c_str()));
    } else if (line.rfind("modbus-poll: the line did not fall quiet", 0) == 0) {
      ++polls.unsettled;  // after the failed poll it follows
    } else if (line.rfind("modbus-poll: settings applied", 0) != 0 &&
               line.rfind("modbus-poll: connected", 0) != 0) {
      ++polls.failed;  // libmodbus's text: one line a failed poll
      ++poll;
    }
  }
  return polls;
}

// Every value a poll printed is the counter's answer to that poll's own
// request: request n is answered with n.
void expect_own_answers(const Polls &polls, const std::string &merged) {
  std::set<int> seen;
  for (const auto &[poll, value] : polls.values) {
    EXPECT_EQ(value, poll) << "poll " << poll << " printed another request's reply:\n" << merged;
    EXPECT_TRUE(seen.insert(value).second) << value << " printed twice:\n" << merged;
  }
}

// modbus-poll (or a placeholder) as the command of `juserial-sim run --far
// modbus`, with what it reported of the device.
struct PollOnDevice {
  void start(const char *backend, const std::vector<std::string> &command) {
    const DeviceReport report = start_reporting(child, dir.path + "/info",
                                                {"--backend", backend, "--far", "modbus"}, command);
    pid = report.pid;
    store = report.store;
    sim_dir = report.sim_dir;
    ASSERT_GT(pid, 0) << child.err_text;
  }
  // Polls every 200 ms with a 300 ms response timeout, merged output, and
  // returns once the first poll has printed.
  void start_fast_polls(const char *backend, int polls) {
    ASSERT_NO_FATAL_FAILURE(
        start(backend, modbus_poll_merged({"--interval-ms", "200", "--timeout-ms", "300", "--count",
                                           std::to_string(polls), kCounter, "1"})));
    ASSERT_TRUE(child.wait_for_output("\n0\n", 30000)) << child.out_text << child.err_text;
  }
  // Polls on the port manager every interval_ms with a 200 ms response
  // timeout, returns once three polls have printed, and finds the device's
  // ser2net, which listens once modbus-poll has enabled the port.
  void start_port_manager_polls(int interval_ms, DeviceSer2net &ser2net) {
    ASSERT_NO_FATAL_FAILURE(
        start("port-manager", modbus_poll({"--interval-ms", std::to_string(interval_ms),
                                           "--timeout-ms", "200", kCounter, "1"})));
    for (int i = 0; i < 1000 && values_polled() < 3; ++i) child.pump(10);
    ASSERT_GE(values_polled(), 3u) << child.err_text;
    ser2net.sim_dir = sim_dir;
    ASSERT_TRUE(ser2net.find(store)) << "no ser2net for " << store;
  }
  // How many polls have printed their value so far.
  size_t values_polled() const { return first_values(child.out_text).size(); }
  e2e::TempDir dir;
  e2e::Child child;  // juserial-sim, which passes SIGTERM on
  pid_t pid = -1;
  std::string store;
  std::string sim_dir;  // $JU_SIM_DIR, for inject
};

class WithPeers : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef JU_SKIP_MODBUS_POLL
    GTEST_SKIP() << JU_SKIP_MODBUS_POLL;
#endif
    if (const std::string missing = e2e::missing_peers(); !missing.empty()) {
      GTEST_SKIP() << missing;
    }
  }
};

class ModbusPoll : public WithPeers, public ::testing::WithParamInterface<const char *> {};

// ---- against the simulator's server ----------------------------------------

struct ValuesCase {
  const char *name;
  std::vector<std::string> args;
  int status;
  const char *out;
  const char *err;  // a text stderr holds once a poll
};

const ValuesCase kValuesCases[] = {
    {"values",
     {"--interval-ms", "50", "--count", "3", "0", "3"},
     0,
     "1000 1001 1002\n1000 1001 1002\n1000 1001 1002\n",
     ""},
    {"last_registers",
     {"--interval-ms", "50", "--count", "2", "--baud", "19200", "98", "2"},
     0,
     "1098 1099\n1098 1099\n",
     ""},
    {"illegal_address",
     {"--interval-ms", "50", "--count", "2", "100", "1"},
     1,
     "",
     "Illegal data address"},
    // The last register there can be: a valid request, which the server
    // (registers 0 to 99) turns down.
    {"last_possible_register",
     {"--interval-ms", "50", "--count", "2", "65535", "1"},
     1,
     "",
     "Illegal data address"},
};

// By name: gtest would print the record's bytes, padding included.
void PrintTo(const ValuesCase &c, std::ostream *os) { *os << c.name; }

using ValuesParam = std::tuple<const char *, ValuesCase>;
class ModbusPollValues : public WithPeers, public ::testing::WithParamInterface<ValuesParam> {};

TEST_P(ModbusPollValues, PrintsALineAPollAndExitsAfterCount) {
  const auto &[backend, c] = GetParam();
  const e2e::Result r =
      e2e::run(on_device({"--backend", backend, "--far", "modbus"}, modbus_poll(c.args)));
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(r.out, c.out);
  if (*c.err) {
    EXPECT_EQ(count_of(r.err, c.err), 2u) << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ModbusPollValues,
                         ::testing::Combine(::testing::Values("port-manager", "direct"),
                                            ::testing::ValuesIn(kValuesCases)),
                         [](const ::testing::TestParamInfo<ValuesParam> &p) {
                           std::string name =
                               std::string(std::get<0>(p.param)) + "_" + std::get<1>(p.param).name;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// ---- parity ------------------------------------------------------------------

struct ParityCase {
  const char *parity;        // modbus-poll's --parity
  const char *far_settings;  // the far end's line, which has to match
  const char *stored;        // what the port manager's store holds then
};

void PrintTo(const ParityCase &c, std::ostream *os) { *os << c.parity; }

using ParityParam = std::tuple<const char *, ParityCase>;
class ModbusPollParity : public WithPeers, public ::testing::WithParamInterface<ParityParam> {};

TEST_P(ModbusPollParity, PollsADeviceThatRunsTheParityAskedFor) {
  const auto &[backend, c] = GetParam();
  e2e::TempDir dir;
  e2e::Child child;
  const DeviceReport device = start_reporting(
      child, dir.path + "/info",
      {"--backend", backend, "--far", "modbus", "--far-settings", c.far_settings},
      modbus_poll({"--parity", c.parity, "--interval-ms", "50", "--count", "3", "0", "1"}));
  ASSERT_GT(device.pid, 0) << child.err_text;
  ASSERT_TRUE(child.wait_for_output("\n", 30000)) << child.err_text;
  if (std::string(backend) == "port-manager") {
    EXPECT_EQ(e2e::store_value(device.store, "root.Port1.Parity"), c.stored);
  }
  EXPECT_EQ(child.finish(60000), 0) << child.err_text;
  EXPECT_EQ(child.out_text, "1000\n1000\n1000\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModbusPollParity,
    ::testing::Combine(::testing::Values("port-manager", "direct"),
                       ::testing::Values(ParityCase{"even", "9600,8E1", "Even"},
                                         ParityCase{"odd", "9600,8O1", "Odd"})),
    [](const ::testing::TestParamInfo<ParityParam> &p) {
      std::string name = std::string(std::get<0>(p.param)) + "_" + std::get<1>(p.param).parity;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

// ---- late replies ------------------------------------------------------------

// Once the first poll has printed, the next two requests are answered
// 300 ms after the response timeout and 400 ms before the next request:
// those two polls fail, and every other poll prints the answer to its own
// request (request n answered with n). Without the discard before each
// request, the poll after a late one prints the late reply's value, and
// every later poll the one before its own.
TEST_P(ModbusPoll, LateRepliesNeverComeOutAsAPollsValues) {
  constexpr int kPolls = 7;
  PollOnDevice d;
  ASSERT_NO_FATAL_FAILURE(
      d.start(GetParam(), modbus_poll({"--interval-ms", "1000", "--timeout-ms", "300", "--count",
                                       std::to_string(kPolls), kCounter, "1"})));
  ASSERT_TRUE(d.child.wait_for_output("\n", 30000)) << d.child.err_text;
  ASSERT_TRUE(inject(d.sim_dir, {"late", "--ms", "600", "--count", "2"}));
  const int status = d.child.finish(60000);
  EXPECT_EQ(status, 1) << "some polls failed: " << d.child.err_text;
  EXPECT_EQ(count_of(d.child.err_text, "Connection timed out"), 2u) << d.child.err_text;
  // Two consecutive requests after the first are missing, no value twice.
  const std::vector<int> got = first_values(d.child.out_text);
  ASSERT_EQ(got.size(), static_cast<size_t>(kPolls - 2)) << d.child.out_text;
  EXPECT_EQ(got.front(), 0) << d.child.out_text;
  EXPECT_EQ(got.back(), kPolls - 1) << "a poll printed another request's reply:\n"
                                    << d.child.out_text;
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << d.child.out_text;
  EXPECT_EQ(std::set<int>(got.begin(), got.end()).size(), got.size()) << d.child.out_text;
  int gaps = 0;
  for (size_t i = 1; i < got.size(); ++i) gaps += got[i] - got[i - 1] - 1;
  EXPECT_EQ(gaps, 2) << d.child.out_text;
}

// Polls every 200 ms with a 300 ms response timeout; once the first poll
// has printed, the next two requests are answered 500 ms late, after the
// next poll's start. With the line let fall quiet after each failure, those
// two polls fail and every other prints the answer to its own request.
// Without it, the discard before the next request comes too early: the late
// reply arrives during that request and is printed as its answer.
TEST_P(ModbusPoll, ReplyLaterThanTheNextPollsStartIsNeverItsAnswer) {
  constexpr int kPolls = 8;
  PollOnDevice d;
  ASSERT_NO_FATAL_FAILURE(d.start_fast_polls(GetParam(), kPolls));
  ASSERT_TRUE(inject(d.sim_dir, {"late", "--ms", "500", "--count", "2"}));
  EXPECT_EQ(d.child.finish(60000), 1) << "some polls failed: " << d.child.err_text;
  const Polls polls = polls_of(d.child.out_text);
  EXPECT_EQ(polls.failed, 2) << d.child.out_text;
  EXPECT_EQ(count_of(d.child.out_text, "Connection timed out"), 2u) << d.child.out_text;
  EXPECT_EQ(polls.values.size(), static_cast<size_t>(kPolls - 2)) << d.child.out_text;
  EXPECT_EQ(polls.unsettled, 0) << d.child.out_text;
  expect_own_answers(polls, d.child.out_text);
}

// Noise that keeps coming toward the application (one burst after another
// for 3 s) never lets the line fall quiet: a settle ends at its limit, four
// response timeouts, and polling goes on; once the noise stops, the polls
// print their own answers again.
TEST_P(ModbusPoll, LineThatNeverFallsQuietDoesNotStopThePolling) {
  constexpr int kPolls = 14;
  PollOnDevice d;
  ASSERT_NO_FATAL_FAILURE(d.start_fast_polls(GetParam(), kPolls));
  std::thread noise([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until) {
      if (!inject(d.sim_dir, {"noise", "--count", "20000"})) break;
    }
  });
  const int status = d.child.finish(60000);
  noise.join();
  EXPECT_EQ(status, 1) << d.child.err_text;
  const Polls polls = polls_of(d.child.out_text);
  EXPECT_GE(polls.unsettled, 1) << d.child.out_text;
  EXPECT_NE(d.child.out_text.find("did not fall quiet within 1200 ms"), std::string::npos)
      << d.child.out_text;
  EXPECT_EQ(polls.failed + static_cast<int>(polls.values.size()), kPolls) << d.child.out_text;
  ASSERT_FALSE(polls.values.empty());
  EXPECT_EQ(polls.values.back().first, kPolls - 1) << "polling did not go on:\n"
                                                   << d.child.out_text;
  expect_own_answers(polls, d.child.out_text);
}

// ---- the port manager's restart ------------------------------------------------

class ModbusPollPortManager : public WithPeers {};

TEST_F(ModbusPollPortManager, PollingResumesAfterARestart) {
  PollOnDevice d;
  DeviceSer2net ser2net;
  ASSERT_NO_FATAL_FAILURE(d.start_port_manager_polls(100, ser2net));
  auto lines = [&] { return d.values_polled(); };

  ASSERT_TRUE(ser2net.stop());
  ASSERT_TRUE(d.child.wait_for_error("connection ended", 10000)) << d.child.err_text;
  const size_t before = lines();
  ASSERT_TRUE(ser2net.start_again());
  for (int i = 0; i < 1500 && lines() < before + 3; ++i) d.child.pump(10);
  EXPECT_GE(lines(), before + 3) << "polling did not resume: " << d.child.err_text;
  EXPECT_NE(d.child.err_text.find("reconnecting in"), std::string::npos) << d.child.err_text;

  kill(d.pid, SIGTERM);
  EXPECT_EQ(d.child.finish(), 1) << "polls failed while ser2net was away: " << d.child.err_text;
  // Every poll that printed read the answer to its own request, in order.
  const std::vector<int> got = first_values(d.child.out_text);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << d.child.out_text;
  EXPECT_EQ(std::set<int>(got.begin(), got.end()).size(), got.size()) << d.child.out_text;
}

// A connection that came back polls at the interval, as the first one did,
// and once its polls have carried data, the next outage backs off from
// 50 ms again, whatever the outage before reached.
TEST_F(ModbusPollPortManager, AfterARestartPollsKeepTheirIntervalAndTheBackoffStartsOver) {
  constexpr int kIntervalMs = 100;
  PollOnDevice d;
  DeviceSer2net ser2net;
  ASSERT_NO_FATAL_FAILURE(d.start_port_manager_polls(kIntervalMs, ser2net));
  auto lines = [&] { return d.values_polled(); };

  // Long enough for the backoff to grow past its start.
  ASSERT_TRUE(ser2net.stop());
  ASSERT_TRUE(d.child.wait_for_error("reconnecting in 200 ms", 10000)) << d.child.err_text;
  ASSERT_TRUE(ser2net.start_again());
  for (int i = 0; i < 1500 && lines() < 3 + 3; ++i) d.child.pump(10);
  const size_t before = lines();
  constexpr int kWindowMs = 2000;
  const long long start = jusim::now_ms();
  while (jusim::now_ms() - start < kWindowMs) d.child.pump(10);
  const size_t polls = lines() - before;
  EXPECT_GE(polls, 3u) << "polling did not resume: " << d.child.err_text;
  EXPECT_LE(polls, static_cast<size_t>(kWindowMs / kIntervalMs + 2)) << "polls came too often";

  const size_t from = d.child.err_text.size();
  ASSERT_TRUE(ser2net.stop());
  for (int i = 0; i < 1000 && announced_delays(d.child.err_text.substr(from)).empty(); ++i) {
    d.child.pump(10);
  }
  const std::vector<int> delays = announced_delays(d.child.err_text.substr(from));
  ASSERT_FALSE(delays.empty()) << d.child.err_text;
  EXPECT_EQ(delays.front(), 50) << d.child.err_text.substr(from);
  kill(d.pid, SIGTERM);
  d.child.finish();
}

TEST_F(ModbusPollPortManager, SecondInstanceTurnedAwayRetriesAndTakesOver) {
  PollOnDevice d;
  ASSERT_NO_FATAL_FAILURE(d.start("port-manager", {"sleep", "600"}));
  const std::vector<std::string> env = {"VELMO_STORE=" + d.store};
  const std::vector<std::string> args = {"--interval-ms", "100",    "--timeout-ms",
                                         "200",           kCounter, "1"};
  e2e::Child first, second;
  ASSERT_TRUE(first.start(modbus_poll(args), env));
  ASSERT_TRUE(first.wait_for_output("\n", 15000)) << first.err_text;
  ASSERT_TRUE(second.start(modbus_poll(args), env));
  ASSERT_TRUE(second.wait_for_error("(Port already in use); reconnecting", 15000))
      << second.err_text;
  kill(first.pid, SIGTERM);
  EXPECT_EQ(first.finish(), 0) << first.err_text;
  ASSERT_TRUE(second.wait_for_output("\n", 15000)) << second.err_text;
  kill(second.pid, SIGTERM);
  EXPECT_EQ(second.finish(), 1) << second.err_text;
  kill(d.child.pid, SIGTERM);
  d.child.finish();
}

INSTANTIATE_TEST_SUITE_P(BothBackends, ModbusPoll, ::testing::Values("port-manager", "direct"),
                         [](const auto &p) {
                           return std::string(p.param[0] == 'p' ? "port_manager" : "direct");
                         });

// ---- the command line ----------------------------------------------------------

class ModbusPollUsage : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(ModbusPollUsage, MalformedArgumentsExit2BeforeTouchingThePort) {
  const e2e::Result r = e2e::run(modbus_poll(GetParam()), {"VELMO_STORE=/nonexistent"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("modbus-poll: ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find("no serial port"), std::string::npos) << "it opened the port: " << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModbusPollUsage,
    ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"0"},
                      std::vector<std::string>{"0", "1", "2"}, std::vector<std::string>{"0", "126"},
                      std::vector<std::string>{"65535", "2"},
                      std::vector<std::string>{"--slave", "248", "0", "1"},
                      std::vector<std::string>{"--parity", "mark", "0", "1"},
                      std::vector<std::string>{"--interval-ms", "0", "0", "1"},
                      std::vector<std::string>{"--count", "-1", "0", "1"},
                      std::vector<std::string>{"--timeout-ms", "soon", "0", "1"},
                      std::vector<std::string>{"--unknown", "0", "1"}));

}  // namespace
