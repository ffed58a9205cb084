// The juserial tool against real peers: a simulated device whose parameter
// file names the listener of a ser2net process bridging to the simulated
// serial line (port-manager path), and a pty at "/dev/ttyS1" in a private mount
// namespace (direct path). The terminal mode runs under a pty of its own.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fcntl.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "peers.h"

namespace {

constexpr int kNoNamespace = 77;

// Hex output of the tool ("00 01 ...", 16 a line) back to bytes.
std::string from_hex_lines(const std::string &text) {
  std::istringstream in(text);
  std::string pair, bytes;
  while (in >> pair) bytes.push_back(static_cast<char>(std::stoi(pair, nullptr, 16)));
  return bytes;
}

// The tool's command line (under the emulator in a cross build).
std::vector<std::string> juserial(const std::vector<std::string> &args) {
  std::vector<std::string> argv = e2e::program(JUSERIAL);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The same inside a namespace where "/dev/ttyS1" is device.
std::vector<std::string> juserial_on(const std::string &device,
                                     const std::vector<std::string> &args) {
  std::vector<std::string> argv = juserial(args);
  argv.insert(argv.begin(), {WITH_TTYS1, device});
  return argv;
}

const std::string kP0 = "root.PortManager.P0.GenericTCPServer.";

class ToolPortManager : public e2e::PortManagerDevice {
 protected:
  void SetUp() override {
    e2e::PortManagerDevice::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    env = {"VELMO_STORE=" + store};
  }

  e2e::Result tool(const std::vector<std::string> &args, const std::string &input = "") {
    return e2e::run(juserial(args), env, input);
  }

  // Waits until ser2net has opened the device for a client.
  void wait_device_open() {
    for (int i = 0; i < 500 && !bridge->device_open(); ++i) usleep(10000);
    ASSERT_TRUE(bridge->device_open());
    usleep(100000);  // and set it up
  }

  std::vector<std::string> env;
};

// The committed parameters as the store holds them, each with its name; a
// missing or foreign text is shown as it stands (control characters
// escaped, so a stored text cannot drive the terminal), never as a default,
// and apply will not silently replace it.
TEST_F(ToolPortManager, ShowReadsTheCommittedParametersAndTouchesNothing) {
  std::string text = e2e::read_file(store);
  text.replace(text.find("BaudRate=9600"), 13, "BaudRate=19200");
  text.replace(text.find("Parity=None"), 11, "Parity=\x1b[31mWeird");
  text.erase(text.find("root.Port1.StopBits=1\n"), 22);
  std::ofstream(store) << text;

  e2e::Result r = tool({"show"});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const std::string &line : std::vector<std::string>{
           "backend: port manager", "root.Port1.BaudRate = \"19200\"", "baud: 19200 ",
           "mode: rs232 ", "parity: \"\\033[31mWeird\" [unknown]", "stop-bits: [absent]",
           "root.Port1.StopBits is absent", "enable: off ",
           "listener port: " + std::to_string(bridge->port)}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << " in\n" << r.out;
  }
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  r = tool({"show", "--format=keyvalue"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "mode=rs232\nbaud=19200\ndata-bits=8\nparity=\\033[31mWeird\nbias=off\ntermination=off\n"
      "enable=off\n");
  EXPECT_NE(r.err.find("stop-bits: root.Port1.StopBits is absent"), std::string::npos) << r.err;

  r = tool({"apply", "--baud", "9600"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("juserial cannot keep it: name parity"), std::string::npos) << r.err;
  EXPECT_EQ(e2e::read_file(store), text);
  EXPECT_FALSE(bridge->device_open());
}

// The port's switch is two parameters, the server's and its listener's,
// which the library always writes alike. When they disagree, show says so,
// and apply keeps neither unless the switch is named, which sets both.
TEST_F(ToolPortManager, EnableSwitchesThatDisagreeAreShownAndOnlyReplacedWhenNamed) {
  const std::string original = e2e::read_file(store);
  for (const auto &[server, listener] : {std::pair{"yes", "no"}, std::pair{"no", "yes"}}) {
    SCOPED_TRACE(std::string("server ") + server + ", listener " + listener);
    std::string text = original;
    text.replace(text.find("GenericTCPServer.Enabled=no"), 27,
                 std::string("GenericTCPServer.Enabled=") + server);
    text.replace(text.find("Listener.Enabled=no"), 19, std::string("Listener.Enabled=") + listener);
    std::ofstream(store) << text;
    const std::string both = std::string("\"") + server + "/" + listener + "\" [unknown]";

    e2e::Result r = tool({"show"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("enable: " + both), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(the two disagree)"), std::string::npos) << r.out;

    r = tool({"apply", "--baud", "19200"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("juserial cannot keep it: name enable"), std::string::npos) << r.err;
    EXPECT_EQ(e2e::read_file(store), text) << "apply wrote without keeping the switch";

    r = tool({"apply", "--disable"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("enable: " + both + " -> off\n"), std::string::npos) << r.out;
    EXPECT_EQ(e2e::store_value(store, kP0 + "Enabled"), "no");
    EXPECT_EQ(e2e::store_value(store, kP0 + "Listener.Enabled"), "no");
  }
}

// The port runs RS-485 115200 8E1; naming the rate alone changes the rate
// alone, and what show prints, fed back to apply, changes nothing.
TEST_F(ToolPortManager, ApplyChangesOnlyWhatIsNamedAndRestoresWhatShowSaved) {
  e2e::Result r = tool({"apply", "--mode", "rs485", "--baud", "115200", "--data-bits", "8",
                        "--parity", "even", "--stop-bits", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = tool({"apply", "--baud", "19200"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "baud: 115200 -> 19200\n");
  const std::vector<std::pair<std::string, std::string>> committed = {
      {"root.Port1.PortMode", "RS485"},
      {"root.Port1.BaudRate", "19200"},
      {"root.Port1.DataBits", "8"},
      {"root.Port1.StopBits", "1"},
      {"root.Port1.Parity", "Even"}};
  for (const auto &[name, value] : committed) EXPECT_EQ(e2e::store_value(store, name), value);
  r = tool({"show"});
  for (const char *line :
       {"mode: rs485 ", "baud: 19200 ", "data-bits: 8 ", "stop-bits: 1 ", "parity: even "}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << " in\n" << r.out;
  }

  const e2e::Result saved = tool({"show", "--format=keyvalue"});
  ASSERT_EQ(saved.status, 0) << saved.err;
  std::vector<std::string> args = {"apply"};
  std::istringstream lines(saved.out);
  for (std::string line; std::getline(lines, line);) args.push_back(line);
  ASSERT_EQ(args.size(), 9u) << saved.out;
  r = tool(args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "no change\n");
  const std::string file = dir.path + "/saved";
  std::ofstream(file) << "# saved\n" << saved.out;
  r = tool({"apply", "--from", file});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "no change\n");
  for (const auto &[name, value] : committed) EXPECT_EQ(e2e::store_value(store, name), value);
}

struct ApplyCase {
  const char *name;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> parameters;
  std::vector<std::string> warnings;
  std::vector<std::string> changes;
};

void PrintTo(const ApplyCase &c, std::ostream *os) { *os << c.name; }

class ToolApply : public ToolPortManager, public ::testing::WithParamInterface<ApplyCase> {};

// Each case lets the real 3-second pause of the sync run.
TEST_P(ToolApply, WritesTheParametersAndSaysWhatThePortRuns) {
  const ApplyCase &c = GetParam();
  std::vector<std::string> args = c.args;
  args.insert(args.begin(), "apply");
  const e2e::Result r = tool(args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("3 seconds"), std::string::npos) << "the pause is announced: " << r.err;
  for (const auto &[name, value] : c.parameters) {
    EXPECT_EQ(e2e::store_value(store, name), value) << name;
  }
  for (const std::string &warning : c.warnings) {
    EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
  }
  for (const std::string &change : c.changes) {
    EXPECT_NE(r.out.find(change + "\n"), std::string::npos) << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolApply,
    ::testing::Values(ApplyCase{"rs485_115200_8E1_enabled",
                                {"--mode", "rs485", "--baud", "115200", "--data-bits", "8",
                                 "--parity", "even", "--stop-bits", "1", "--enable"},
                                {{"root.Port1.PortMode", "RS485"},
                                 {"root.Port1.BaudRate", "115200"},
                                 {"root.Port1.DataBits", "8"},
                                 {"root.Port1.StopBits", "1"},
                                 {"root.Port1.Parity", "Even"},
                                 {"root.Port1.Bias", "no"},
                                 {"root.Port1.Termination", "no"},
                                 {kP0 + "Enabled", "yes"},
                                 {kP0 + "Listener.Enabled", "yes"}},
                                {},
                                {"mode: rs232 -> rs485", "baud: 9600 -> 115200",
                                 "parity: none -> even", "enable: off -> on"}},
                      ApplyCase{"unsupported_values_run_as_the_device_can",
                                {"--baud", "110", "--data-bits", "5", "--stop-bits", "3",
                                 "--parity", "mark", "--mode", "rs485-4", "--bias", "on",
                                 "--termination", "yes", "--disable"},
                                {{"root.Port1.PortMode", "RS485_4"},
                                 {"root.Port1.BaudRate", "9600"},
                                 {"root.Port1.DataBits", "8"},
                                 {"root.Port1.StopBits", "1"},
                                 {"root.Port1.Parity", "Mark"},
                                 {"root.Port1.Bias", "yes"},
                                 {"root.Port1.Termination", "yes"},
                                 {kP0 + "Enabled", "no"},
                                 {kP0 + "Listener.Enabled", "no"}},
                                {"does not support 110 baud; the port will run at 9600 baud",
                                 "does not support 5 data bits; the port will run with 8",
                                 "does not support 3 stop bits; the port will run with 1"},
                                {"mode: rs232 -> rs485-4", "parity: none -> mark",
                                 "bias: off -> on", "termination: off -> on"}}),
    [](const ::testing::TestParamInfo<ApplyCase> &p) { return std::string(p.param.name); });

// Malformed input: exit status 2 and a message, before anything is opened.
TEST_F(ToolPortManager, MalformedInputIsRejectedBeforeThePortIsTouched) {
  const std::string before = e2e::read_file(store);
  const std::string bad_file = dir.path + "/bad";
  std::ofstream(bad_file) << "# saved\nbaud=9600\nparity=sometimes\n";
  const std::string empty_file = dir.path + "/empty";
  std::ofstream(empty_file) << "# nothing\n";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"apply", "--baud", "fast"},
       "--baud: invalid baud rate 'fast' (use a positive whole number"},
      {{"apply", "--baud", "-9600"}, "--baud"},
      {{"apply", "--baud", "99999999999"}, "--baud"},
      {{"apply", "--baud", ""}, "--baud"},
      {{"apply", "--parity", "x"},
       "--parity: unknown parity 'x' (use one of: none, even, odd, mark, space)"},
      {{"apply", "--mode", "rs999"}, "--mode: unknown port mode 'rs999' (use one of: rs232,"},
      {{"apply", "--data-bits", "8x"}, "--data-bits: invalid number '8x' (use 7 or 8)"},
      {{"apply", "--stop-bits", " 1"}, "--stop-bits: invalid number ' 1' (use 1 or 2)"},
      {{"apply", "--bias", "maybe"}, "--bias: invalid value 'maybe' (use on or off)"},
      {{"apply", "--baud"}, "--baud"},
      {{"apply", "--speed", "9600"}, "Unknown option --speed"},
      {{"apply", "--timeout", "1"}, "Unknown option --timeout"},
      {{"apply"}, "nothing to apply"},
      {{"apply", "baud"}, "invalid setting 'baud' (use KEY=VALUE"},
      {{"apply", "speed=9600"}, "unknown setting 'speed' (use one of: mode, baud,"},
      {{"apply", "parity=Even"}, "parity: unknown parity 'Even'"},
      {{"apply", "baud="}, "baud: invalid baud rate ''"},
      {{"apply", "--from", bad_file}, bad_file + ":3: parity: unknown parity 'sometimes'"},
      {{"apply", "--from", empty_file}, "--from: no settings in " + empty_file},
      {{"apply", "--from", dir.path + "/missing"}, "--from: "},
      {{"show", "--format", "json"},
       "--format: unknown format 'json' (use one of: text, keyvalue)"},
      {{"show", "--baud", "9600"}, "Unknown option --baud"},
      {{"frobnicate"}, "unknown command 'frobnicate' (use one of: show, apply,"},
      {{"send"}, "no DATA"},
      {{"send", "--hex", "4g"}, "invalid hex bytes '4g' (use pairs of hex digits"},
      {{"send", "--hex", "123"}, "invalid hex bytes '123'"},
      {{"receive", "--timeout", "-1"}, "--timeout: invalid number of seconds '-1' (use 0 to 86400"},
      {{"receive", "--timeout", "nan"}, "--timeout"},
      {{"receive", "--count", "0"}, "--count: invalid byte count '0' (use 1 to 1000000000)"},
      {{"terminal", "--count", "1"}, "Unknown option --count"},
  };
  for (const auto &[args, message] : cases) {
    const e2e::Result r = tool(args);
    EXPECT_EQ(r.status, 2) << args.front() << " " << (args.size() > 1 ? args[1] : "");
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--help' for more information"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(e2e::read_file(store), before) << "nothing was written";
  EXPECT_FALSE(bridge->device_open());
}

// The top level lists the commands; each command has a help of its own
// with its options only; --help-all holds them all (the man page's source).
TEST_F(ToolPortManager, HelpPerCommandAndVersion) {
  const std::vector<
      std::tuple<std::vector<std::string>, std::vector<std::string>, std::vector<std::string>>>
      cases = {
          {{"--help"},
           {"Usage:", "juserial [OPTION...] COMMAND", "terminal", "Exit status",
            "root.PortManager"},
           {"--baud=RATE"}},
          {{"--help-all"},
           {"juserial apply [OPTION...] [KEY=VALUE...]", "--baud=RATE", "--hex ", "Ctrl-]"},
           {}},
          {{"apply", "--help"},
           {"juserial apply", "--baud=RATE", "--defaults", "--from"},
           {"--hex "}},
          {{"show", "-h"}, {"juserial show", "--format"}, {"--baud=RATE"}},
          {{"terminal", "--help"}, {"--timeout", "--baud=RATE"}, {"--count=", "--hex "}},
      };
  for (const auto &[args, present, absent] : cases) {
    const e2e::Result r = tool(args);
    EXPECT_EQ(r.status, 0) << args.front();
    for (const std::string &text : present) {
      EXPECT_NE(r.out.find(text), std::string::npos) << args.front() << ": " << text;
    }
    for (const std::string &text : absent) {
      EXPECT_EQ(r.out.find(text), std::string::npos) << args.front() << ": " << text;
    }
  }
  const e2e::Result r = tool({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("juserial ", 0), 0u);
}

TEST_F(ToolPortManager, SendsEveryByteValueAsHex) {
  const std::string bytes = e2e::all_bytes();
  const e2e::Result r = tool({"send", "--hex", e2e::to_hex(bytes)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(e2e::to_hex(e2e::read_n(pair->far_fd(), bytes.size())), e2e::to_hex(bytes));
}

TEST_F(ToolPortManager, ReceivesEveryByteValue) {
  e2e::Child child;
  ASSERT_TRUE(
      child.start(juserial({"receive", "--hex", "--count", "256", "--timeout", "10"}), env));
  wait_device_open();
  const std::string bytes = e2e::all_bytes();
  ASSERT_TRUE(e2e::write_all(pair->far_fd(), bytes));
  EXPECT_EQ(child.finish(), 0) << child.err_text;
  EXPECT_EQ(e2e::to_hex(from_hex_lines(child.out_text)), e2e::to_hex(bytes));
}

TEST_F(ToolPortManager, ReceiveCountNotReachedInTimeFails) {
  e2e::Child child;
  ASSERT_TRUE(child.start(juserial({"receive", "--count", "10", "--timeout", "1"}), env));
  wait_device_open();
  ASSERT_TRUE(e2e::write_all(pair->far_fd(), "abc"));
  EXPECT_EQ(child.finish(), 1);
  EXPECT_EQ(child.out_text, "abc");
  EXPECT_NE(child.err_text.find("received 3 of 10 bytes"), std::string::npos) << child.err_text;
}

// A stop signal ends a receive without a limit: what came is kept, the
// signal is named and the status is 1.
TEST_F(ToolPortManager, ReceiveStoppedBySignal) {
  e2e::Child child;
  ASSERT_TRUE(child.start(juserial({"receive", "--timeout", "0"}), env));
  wait_device_open();
  ASSERT_TRUE(e2e::write_all(pair->far_fd(), "abc"));
  ASSERT_TRUE(child.wait_for_output("abc")) << child.err_text;
  ASSERT_EQ(kill(child.pid, SIGTERM), 0);
  EXPECT_EQ(child.finish(), 1);
  EXPECT_EQ(child.out_text, "abc");
  EXPECT_NE(child.err_text.find("stopped by signal 15"), std::string::npos) << child.err_text;
}

TEST_F(ToolPortManager, SendThenReceiveTheReplyOnTheSameConnection) {
  e2e::Child child;
  ASSERT_TRUE(child.start(juserial({"send", "--newline", "--timeout", "3", "ping"}), env));
  EXPECT_EQ(e2e::read_n(pair->far_fd(), 5), "ping\n");
  ASSERT_TRUE(e2e::write_all(pair->far_fd(), "pong\n"));
  EXPECT_EQ(child.finish(), 0) << child.err_text;
  EXPECT_EQ(child.out_text, "pong\n");
}

// While another client holds the port, ser2net turns the tool away; the
// tool shows what ser2net said and fails.
TEST_F(ToolPortManager, PortHeldByAnotherClient) {
  const int other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(bridge->port));
  ASSERT_EQ(connect(other, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  wait_device_open();
  const e2e::Result r = tool({"receive", "--timeout", "5"});
  close(other);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Port already in use\r\n");
  EXPECT_NE(r.err.find("the port closed the connection"), std::string::npos) << r.err;
}

TEST_F(ToolPortManager, NoListenerReportsTheLibraryMessage) {
  bridge->process.stop();
  const e2e::Result r = tool({"send", "hello"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("juserial: opening the data channel: JUSerial is not initialized"),
            std::string::npos)
      << r.err;
}

// A stop signal while the data sent is still leaving: the port manager's
// side takes the connection and reads nothing, with the smallest receive
// buffer, so most of the data stays unacknowledged and send waits for it.
TEST(ToolSend, StopSignalWhileTheDataIsStillLeaving) {
  e2e::TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  const int smallest = 1;
  ASSERT_EQ(setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &length), 0);
  const std::string store = dir.path + "/store";
  ASSERT_TRUE(e2e::write_store(store, true, ntohs(addr.sin_port)));

  const std::string data(16384, 'x');
  e2e::Child child;
  ASSERT_TRUE(child.start(juserial({"send", data}), {"VELMO_STORE=" + store}));
  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1) << "no connection";
  const int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(peer, 0);
  p = {peer, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1) << "no data";
  // The peer never reads, so the data stays unacknowledged for as long as
  // juserial waits for it: the signal comes during that wait, not during
  // the write (ThreadSanitizer was seen to lose a signal that lands in a
  // blocking write).
  usleep(200000);
  ASSERT_EQ(kill(child.pid, SIGTERM), 0);
  EXPECT_EQ(child.finish(), 1);
  EXPECT_NE(child.err_text.find("juserial: stopped by signal 15"), std::string::npos)
      << child.err_text;
  int received = 0;
  ASSERT_EQ(ioctl(peer, FIONREAD, &received), 0);
  EXPECT_LT(received, static_cast<int>(data.size())) << "the data had left already";
  close(peer);
  close(listener);
}

// Outside any simulated device the port cannot be had: the tool says which
// backend it tried, what was missing there, and where to run it on a PC.
TEST(ToolUnavailable, SaysWhichBackendItTriedAndWhatWasMissing) {
  e2e::TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string empty = dir.path + "/empty", refused = dir.path + "/refused",
                    no_listener = dir.path + "/no-listener", bad_port = dir.path + "/bad-port";
  std::ofstream(empty).flush();
  const int unused = fixtures::unused_port();
  ASSERT_TRUE(e2e::write_store(refused, true, unused));
  ASSERT_TRUE(e2e::write_store(no_listener, true, 0));
  ASSERT_TRUE(e2e::write_store(bad_port, true, 70000));
  // A listener whose port was never set: the library connects to port 0.
  const std::string unset = dir.path + "/unset";
  ASSERT_TRUE(e2e::write_store(unset, true, unused));
  std::string unset_text = e2e::read_file(unset);
  const std::string set_port = "Listener.Port=" + std::to_string(unused);
  unset_text.replace(unset_text.find(set_port), set_port.size(), "Listener.Port=0");
  std::ofstream(unset) << unset_text;
  const int locked = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(locked, 0);
  ASSERT_EQ(grantpt(locked), 0);
  const std::string direct = "juserial: tried the direct backend (no \"root.PortManager\" group): ";
  const std::string pm = "juserial: tried the port manager (\"root.PortManager\" group): ";
  const std::string port = "root.PortManager.P0.GenericTCPServer.Listener.Port";
  struct Case {
    std::string store;
    std::vector<std::string> argv;
    std::vector<std::string> lines;
  };
  std::vector<Case> cases = {
      {empty,
       juserial_on(ptsname(locked), {"receive"}),
       {"juserial: opening the port: JUSerial is not initialized",
        direct + "/dev/ttyS1: Input/output error"}},
      {refused,
       juserial({"send", "hello"}),
       {"juserial: opening the data channel: JUSerial is not initialized",
        pm + "127.0.0.1:" + std::to_string(unused) + " (" + port + " = \"" +
            std::to_string(unused) + "\"): Connection refused"}},
      {no_listener,
       juserial({"receive"}),
       {"juserial: opening the data channel: JUSerial is not initialized",
        pm + "no listener: " + port + " is absent"}},
      {bad_port,
       juserial({"receive"}),
       {"juserial: opening the data channel: JUSerial is not initialized",
        pm + "invalid TCP port '70000' in " + port + " (the library uses 1 to 65535)"}},
      {unset,
       juserial({"send", "hello"}),
       {"juserial: opening the data channel: JUSerial is not initialized",
        pm + "no listener: the port is not set (" + port + " is '0')"}},
  };
  // The host's own "/dev/ttyS1", if it has one, is never opened.
  if (access("/dev/ttyS1", F_OK) != 0) {
    cases.push_back({empty,
                     juserial({"show"}),
                     {"juserial: opening the port: JUSerial is not initialized",
                      direct + "/dev/ttyS1: No such file or directory"}});
  }
  for (Case &c : cases) {
    c.lines.push_back(
        "juserial: on a PC, run it on a simulated device: juserial-sim run -- juserial show");
    const e2e::Result r = e2e::run(c.argv, {"VELMO_STORE=" + c.store});
    if (r.status == kNoNamespace) continue;  // the namespace case, where none can be had
    EXPECT_EQ(r.status, 1) << c.lines[1];
    EXPECT_EQ(r.out, "");
    for (const std::string &line : c.lines) {
      EXPECT_NE(r.err.find(line + "\n"), std::string::npos) << line << " in\n" << r.err;
    }
  }
  const e2e::Result shown = e2e::run(juserial({"show"}), {"VELMO_STORE=" + unset});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find("listener port: 0 [not set]"), std::string::npos) << shown.out;
  // Inside juserial-sim the simulated device itself failed: no hint to use it.
  const e2e::Result inside =
      e2e::run(juserial({"send", "hello"}), {"VELMO_STORE=" + refused, "JU_SIM_DIR=" + dir.path});
  EXPECT_EQ(inside.status, 1);
  EXPECT_NE(inside.err.find(pm), std::string::npos) << inside.err;
  EXPECT_EQ(inside.err.find("juserial-sim run"), std::string::npos) << inside.err;
  close(locked);
}

TEST_F(ToolPortManager, TerminalInAPipe) {
  e2e::Child child;
  ASSERT_TRUE(child.start(juserial({"terminal", "--timeout", "2"}), env));
  ASSERT_TRUE(e2e::write_all(child.in, std::string("ping\n\x1d\x03", 7)));
  close(child.in);
  child.in = -1;
  // In a pipe every byte goes through, the escape key included.
  EXPECT_EQ(e2e::read_n(pair->far_fd(), 7), std::string("ping\n\x1d\x03", 7));
  ASSERT_TRUE(e2e::write_all(pair->far_fd(), "pong\n"));
  EXPECT_EQ(child.finish(), 0) << child.err_text;
  EXPECT_EQ(child.out_text, "pong\n");
}

// The terminal mode on a terminal: a pty whose slave is the tool's
// standard input and output. A shell around the tool keeps the slave open
// after the tool ends, so that the settings it left behind can be read.
class ToolTerminal : public ToolPortManager {
 protected:
  void start_terminal() {
    struct termios cooked;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(tcgetattr(slave, &cooked), 0);
    cooked.c_lflag |= ICANON | ECHO | ISIG;
    cfsetospeed(&cooked, B4800);  // a mark of the test's own
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &cooked), 0);
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    shell = fork();
    ASSERT_GE(shell, 0);
    if (shell == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(master);
      setsid();
      ioctl(slave, TIOCSCTTY, 0);
      dup2(slave, 0);
      dup2(slave, 1);
      dup2(slave, 2);
      for (const std::string &entry : env) putenv(const_cast<char *>(entry.c_str()));
      // The shell runs "$@" (the tool, under the emulator in a cross build).
      std::vector<std::string> words = {"sh", "-c", "\"$@\" terminal; echo \"[exit $?]\"; sleep 5",
                                        "sh"};
      for (const std::string &word : e2e::program(JUSERIAL)) words.push_back(word);
      std::vector<char *> argv;
      for (std::string &word : words) argv.push_back(word.data());
      argv.push_back(nullptr);
      execv("/bin/sh", argv.data());
      _exit(127);
    }
    close(slave);
    slave = -1;
    ASSERT_TRUE(wait_screen("press Ctrl-] to quit")) << screen;
    wait_device_open();
  }

  void TearDown() override {
    if (shell > 0) {
      kill(shell, SIGKILL);
      waitpid(shell, nullptr, 0);
    }
    if (master >= 0) close(master);
    ToolPortManager::TearDown();
  }

  bool wait_screen(const std::string &text, int timeout_ms = 10000) {
    for (int waited = 0; screen.find(text) == std::string::npos; waited += 20) {
      if (waited >= timeout_ms) return false;
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 20) == 1) {
        char buffer[512];
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n > 0) screen.append(buffer, static_cast<size_t>(n));
      }
    }
    return true;
  }

  // The pid of the tool: the shell's one child.
  pid_t tool_pid() {
    std::ifstream children("/proc/" + std::to_string(shell) + "/task/" + std::to_string(shell) +
                           "/children");
    pid_t pid = -1;
    children >> pid;
    return pid;
  }

  void expect_restored() {
    struct termios after;
    ASSERT_EQ(tcgetattr(master, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(cfgetospeed(&after), B4800);
  }

  int master = -1, slave = -1;
  pid_t shell = -1;
  struct termios before;
  std::string screen;
};

TEST_F(ToolTerminal, RawWhileConnectedRestoredAfterTheEscapeKey) {
  start_terminal();
  struct termios during;
  ASSERT_EQ(tcgetattr(master, &during), 0);
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u) << "raw mode";

  ASSERT_TRUE(e2e::write_all(master, "abc\x03"));  // Ctrl-C goes to the port too
  EXPECT_EQ(e2e::read_n(pair->far_fd(), 4), "abc\x03");
  ASSERT_TRUE(e2e::write_all(pair->far_fd(), "from the port\n"));
  EXPECT_TRUE(wait_screen("from the port\n")) << screen;
  ASSERT_TRUE(e2e::write_all(master, "\x1d"));
  EXPECT_TRUE(wait_screen("[exit 0]")) << screen;
  expect_restored();
}

TEST_F(ToolTerminal, RestoredAfterSigterm) {
  start_terminal();
  const pid_t pid = tool_pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_TRUE(wait_screen("[exit 1]")) << screen;
  EXPECT_NE(screen.find("stopped by signal"), std::string::npos) << screen;
  expect_restored();
}

TEST_F(ToolTerminal, RestoredWhenThePortCloses) {
  start_terminal();
  bridge->process.stop();  // ser2net gone: the connection ends
  EXPECT_TRUE(wait_screen("[exit 1]")) << screen;
  EXPECT_NE(screen.find("the port closed the connection"), std::string::npos) << screen;
  expect_restored();
}

// The direct path: the tool inside a namespace where "/dev/ttyS1" is a pty
// of the test.
class ToolDirect : public ::testing::Test {
 protected:
  e2e::Result tool_on_ttyS1(const std::vector<std::string> &args) {
    return e2e::run(juserial_on(pty.slave_path, args));
  }
  fixtures::Pty pty;
};

// Two stop bits, then the rate alone: the port keeps its two stop bits, and
// show reads both from the device's attributes.
TEST_F(ToolDirect, ApplyChangesOnlyWhatIsNamed) {
  ASSERT_GE(pty.master, 0);
  e2e::Result r =
      tool_on_ttyS1({"apply", "--baud", "57600", "--stop-bits", "2", "--mode", "rs485"});
  if (r.status == kNoNamespace) GTEST_SKIP() << r.err;
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("direct backend (/dev/ttyS1) ignores port mode"), std::string::npos)
      << r.err;
  r = tool_on_ttyS1({"apply", "--baud", "38400"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "baud: 57600 -> 38400\n");
  struct termios t;
  ASSERT_EQ(tcgetattr(pty.master, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B38400));
  EXPECT_NE(t.c_cflag & CSTOPB, 0u);

  r = tool_on_ttyS1({"show"});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char *line : {"backend: direct", "baud: 38400 ", "output speed B38400",
                           "stop-bits: 2 ", "CSTOPB", "parity: none "}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << " in\n" << r.out;
  }
  EXPECT_EQ(r.out.find("mode:"), std::string::npos) << "not run by the direct backend";
  r = tool_on_ttyS1({"show", "--format=keyvalue"});
  EXPECT_EQ(r.out, "baud=38400\ndata-bits=8\nstop-bits=2\nparity=none\n");
}

// A pty keeps no parity: tcsetattr succeeds, the attributes read back say
// otherwise, and the tool says what the port runs.
TEST_F(ToolDirect, SaysWhenThePortRunsSomethingElse) {
  ASSERT_GE(pty.master, 0);
  const e2e::Result r = tool_on_ttyS1({"apply", "--parity", "odd"});
  if (r.status == kNoNamespace) GTEST_SKIP() << r.err;
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("parity: none -> odd"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("the port does not run parity odd: it runs none"), std::string::npos)
      << r.err;
}

TEST_F(ToolDirect, SendAndReceiveEveryByteValue) {
  ASSERT_GE(pty.master, 0);
  const std::string bytes = e2e::all_bytes();
  const e2e::Result sent = tool_on_ttyS1({"send", "--baud", "115200", "--hex", e2e::to_hex(bytes)});
  if (sent.status == kNoNamespace) GTEST_SKIP() << sent.err;
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(e2e::to_hex(e2e::read_n(pty.master, bytes.size())), e2e::to_hex(bytes));

  e2e::Child child;
  ASSERT_TRUE(child.start(juserial_on(pty.slave_path, {"receive", "--baud", "115200", "--hex",
                                                       "--count", "256", "--timeout", "10"})));
  // The sync discards unread input: send only once the settings are applied.
  for (int i = 0; i < 500 && child.err_text.find("settings applied") == std::string::npos; ++i) {
    child.wait_for_output("\n", 10);
  }
  ASSERT_NE(child.err_text.find("settings applied"), std::string::npos) << child.err_text;
  ASSERT_TRUE(e2e::write_all(pty.master, bytes));
  EXPECT_EQ(child.finish(), 0) << child.err_text;
  EXPECT_EQ(e2e::to_hex(from_hex_lines(child.out_text)), e2e::to_hex(bytes));
}

// Failures of the library reach the user with its own message and status 1:
// a device that refuses terminal attributes (/dev/null at /dev/ttyS1), and a
// device that does not open (a pty slave still locked).
TEST(ToolDirectFailure, LibraryMessagesAndStatusOne) {
  const int locked = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(locked, 0);
  ASSERT_EQ(grantpt(locked), 0);
  const std::string locked_slave = ptsname(locked);
  const std::vector<std::tuple<std::string, std::vector<std::string>, std::string>> cases = {
      {"/dev/null",
       {"apply", "--defaults"},
       "juserial: applying the settings: JUSerial configuration error"},
      {"/dev/null", {"apply", "--baud", "9600"}, "juserial: reading the attributes of /dev/ttyS1"},
      {"/dev/null", {"show"}, "juserial: reading the attributes of /dev/ttyS1"},
      {locked_slave,
       {"apply", "--baud", "9600"},
       "juserial: opening the port: JUSerial is not initialized"},
  };
  for (const auto &[device, args, message] : cases) {
    const e2e::Result r = e2e::run(juserial_on(device, args));
    if (r.status == kNoNamespace) GTEST_SKIP() << r.err;
    EXPECT_EQ(r.status, 1) << device;
    EXPECT_NE(r.err.find(message), std::string::npos) << device << ": " << r.err;
    EXPECT_EQ(r.out, "") << "no change is reported as made";
  }
  close(locked);
}

}  // namespace
