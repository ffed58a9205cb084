// juserial-sim as application developers run it: a program on the simulated
// device, data and Modbus through the library on both backends, the exit
// status passed on, and nothing of the device left once it ends.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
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

// `sh -c script` on the device, with $J for juserial and $S for juserial-sim.
std::vector<std::string> script(const std::string &text) {
  return {"sh", "-c", "J=" + std::string(JUSERIAL) + " S=" + JUSERIAL_SIM + "; " + text};
}

// An application that sends without reading fills the line: the echo then
// waits for it, and the device still takes faults and ends with its command.
TEST(SimEcho, AnApplicationThatNeverReadsStallsTheLineNotTheDevice) {
  const std::string missing = e2e::missing_peers();
  if (!missing.empty()) GTEST_SKIP() << missing;
  const e2e::Result r = e2e::run(
      sim("direct", "echo",
          script("stty raw -echo </dev/ttyS1; head -c 300000 /dev/zero >/dev/ttyS1 2>/dev/null & "
                 "sleep 1; timeout 5 $S inject noise; echo \"inject $?\"; kill $!")),
      {}, "", 30000);
  SKIP_WITHOUT_DEVICE(r);
  EXPECT_EQ(r.out, "inject 0\n") << r.err;
}

// The port manager serves nothing until the port is enabled and synced;
// the direct backend has no port manager, so its data always flows.
TEST_P(Sim, DataFlowsOnlyOnceThePortIsEnabled) {
  e2e::Result r = e2e::run(sim(
      backend(), "echo",
      script("$J apply --disable >/dev/null 2>&1; $J send --newline --timeout 1 off; echo \" $?\"; "
             "$J apply --enable >/dev/null 2>&1; $J send --newline --timeout 1 on")));
  SKIP_WITHOUT_DEVICE(r);
  EXPECT_EQ(r.status, 0) << r.err;
  if (backend() == "direct") {
    EXPECT_EQ(r.out, "off\n 0\non\n");
  } else {
    EXPECT_EQ(r.out, " 1\non\n");
    EXPECT_NE(r.err.find("opening the data channel"), std::string::npos) << r.err;
  }
}

struct ModbusCase {
  std::vector<std::string> args;
  int status;
  const char *out, *err;
};

TEST_P(Sim, ModbusRegistersAndTheIllegalAddressException) {
  const ModbusCase cases[] = {
      {{"0", "3"}, 0, "0 1000\n1 1001\n2 1002\n", ""},
      {{"97", "3"}, 0, "97 1097\n98 1098\n99 1099\n", ""},
      {{"99", "2"}, 1, "", "Illegal data address"},
      {{"100", "1"}, 1, "", "Illegal data address"},
      // The counter: the requests answered before each one.
      {{"1000", "1", "3"}, 0, "1000 0\n1000 1\n1000 2\n", ""},
      {{"1000", "2"}, 1, "", "Illegal data address"},
      // Input registers (function 4): 2000 + their address, 0 to 99.
      {{"-4", "0", "2"}, 0, "0 2000\n1 2001\n", ""},
      {{"-4", "100", "1"}, 1, "", "Illegal data address"},
      {{"-4", "1000", "1"}, 1, "", "Illegal data address"},
  };
  for (const ModbusCase &c : cases) {
    std::vector<std::string> command = {MODBUS_CLIENT};
    command.insert(command.end(), c.args.begin(), c.args.end());
    e2e::Result r = e2e::run(sim(backend(), "modbus", command));
    SKIP_WITHOUT_DEVICE(r);
    const std::string name = c.args[0] + " " + c.args[1];
    EXPECT_EQ(r.status, c.status) << name << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << name << ": " << r.err;
  }
}

// Wrong line settings garble every byte both ways; the right ones carry
// them clean. All four count on both backends: "/dev/ttyS1" keeps parity
// as a UART does.
TEST_P(Sim, MismatchedSettingsGarbleMatchingOnesCarryClean) {
  e2e::Result r = e2e::run(
      {JUSERIAL_SIM, "run", "--backend", backend(), "--far-settings", "19200,8E1", "--", "sh", "-c",
       std::string("J=") + JUSERIAL + "; $J apply --enable --baud 19200 --parity none >/dev/null " +
           "2>&1; $J send --hex --timeout 1 '00 41 7f ff'; $J apply --baud 19200 --parity even" +
           " >/dev/null 2>&1; $J send --hex --timeout 1 '00 41 7f ff'"});
  SKIP_WITHOUT_DEVICE(r);
  EXPECT_EQ(r.status, 0) << r.err;
  // 0xA5 toward the far end, 0x3C back: 0x99 over the echo's round trip.
  EXPECT_EQ(r.out, "99 d8 e6 66\n00 41 7f ff\n") << r.err;
}

// The line has a rate: 64 KiB echoed at 115200 8N1 (10 bits a byte) take
// 5.7 s, as on a real line; with --pace off they take a moment.
TEST_P(Sim, BytesCrossAtTheLineRate) {
  const std::string command =
      "$J apply --enable --baud 115200 >/dev/null 2>&1; "
      "head -c 65536 /dev/zero | tr '\\0' U >data; t0=$(date +%s%N); "
      "$J send --count 65536 --timeout 30 \"$(cat data)\" | wc -c; "
      "echo $((($(date +%s%N) - t0) / 1000000))";
  for (const bool paced : {true, false}) {
    const e2e::Result r =
        e2e::run({JUSERIAL_SIM, "run", "--backend", backend(), "--pace", paced ? "on" : "off", "--",
                  "sh", "-c", "cd \"$JU_SIM_DIR\" && J=" + std::string(JUSERIAL) + "; " + command});
    SKIP_WITHOUT_DEVICE(r);
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream out(r.out);
    long bytes = 0;
    long ms = 0;
    ASSERT_TRUE(out >> bytes >> ms) << r.out << r.err;
    EXPECT_EQ(bytes, 65536) << r.err;
    if (paced) {
      EXPECT_GE(ms, 5120) << "faster than the line";
      EXPECT_LE(ms, 6260) << "slower than the line";
    } else {
      EXPECT_LT(ms, 1000);
    }
  }
}

// The far end runs 19200 8E1, and the port differs from it in one setting
// at a time: each difference alone garbles the line, and the same settings
// carry it clean, on both backends ("/dev/ttyS1" keeps 7 data bits and
// parity, as a UART does).
TEST_P(Sim, EachSettingThatDiffersAloneGarblesTheLine) {
  const std::vector<std::pair<std::string, std::string>> far = {
      {"--baud", "19200"}, {"--data-bits", "8"}, {"--parity", "even"}, {"--stop-bits", "1"}};
  std::vector<std::pair<std::string, std::string>> differences = {{"--baud", "9600"},
                                                                  {"--stop-bits", "2"},
                                                                  {"--parity", "none"},
                                                                  {"--parity", "odd"},
                                                                  {"--data-bits", "7"}};
  differences.emplace_back("", "");  // none: the far end's own settings
  std::string text = "J=" + std::string(JUSERIAL) + "; ";
  for (const auto &[option, value] : differences) {
    text += "$J apply --enable";
    for (const auto &[far_option, far_value] : far) {
      text += " " + far_option + " " + (far_option == option ? value : far_value);
    }
    text += " >/dev/null 2>&1; $J send --hex --timeout 1 '00 41 7f ff'; echo '|'; ";
  }
  const e2e::Result r = e2e::run({JUSERIAL_SIM, "run", "--backend", backend(), "--far-settings",
                                  "19200,8E1", "--", "sh", "-c", text},
                                 {}, "", 60000);
  SKIP_WITHOUT_DEVICE(r);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> received;
  for (size_t at = 0, bar; (bar = r.out.find("|\n", at)) != std::string::npos; at = bar + 2) {
    received.push_back(r.out.substr(at, bar - at));
  }
  ASSERT_EQ(received.size(), differences.size()) << r.out;
  for (size_t i = 0; i + 1 < differences.size(); ++i) {
    EXPECT_NE(received[i], "00 41 7f ff\n")
        << differences[i].first << " " << differences[i].second << " carried clean";
  }
  EXPECT_EQ(received.back(), "00 41 7f ff\n") << r.err;
}

// late holds the Modbus far end's next replies back (one without --count);
// the counter shows that each reply is the answer to its own request.
TEST_P(Sim, InjectLateDelaysTheNextModbusReplies) {
  const std::pair<std::string, size_t> cases[] = {{" --count 2", 2}, {"", 1}};
  for (const auto &[count, late] : cases) {
    SCOPED_TRACE("inject late --ms 700" + count);
    e2e::Result r = e2e::run(
        sim(backend(), "modbus",
            script("$S inject late --ms 700" + count + " && exec " + MODBUS_CLIENT + " 1000 1 3")));
    SKIP_WITHOUT_DEVICE(r);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1000 0\n1000 1\n1000 2\n");
    std::vector<int> ms;
    for (size_t at = 0; (at = r.err.find("read ", at)) != std::string::npos; ++at) {
      ms.push_back(std::stoi(r.err.substr(r.err.find(": ", at) + 2)));
    }
    ASSERT_EQ(ms.size(), 3u) << r.err;
    for (size_t i = 0; i < ms.size(); ++i) {
      if (i < late) {
        EXPECT_GE(ms[i], 700) << "reply " << i;
      } else {
        EXPECT_LT(ms[i], 700) << "reply " << i;
      }
    }
  }
}

TEST_P(Sim, ExitStatusAndEnvironmentReachTheCaller) {
  // The far end is a terminal COMMAND can open; the store is the device's.
  e2e::Result r = e2e::run(sim(backend(), "pty",
                               {"sh", "-c",
                                "test -c \"$JU_SIM_FAR\" && test -s \"$VELMO_STORE\" "
                                "&& test -S \"$JU_SIM_DIR/control\" && exit 42"}));
  SKIP_WITHOUT_DEVICE(r);
  EXPECT_EQ(r.status, 42) << r.err;
  r = e2e::run(sim(backend(), "echo", {"sh", "-c", "kill -KILL $$"}));
  EXPECT_EQ(r.status, 128 + SIGKILL) << r.err;
  r = e2e::run(sim(backend(), "echo", {"no-such-program-here"}));
  EXPECT_EQ(r.status, 127) << r.err;
}

// noise on the direct backend: the line keeps the bytes until the port is
// read (the port manager's case is below, with a connected client). The
// port is synced first: at the driver's defaults (canonical mode) bytes
// without a newline would wait for one.
TEST(SimDirect, InjectNoiseReachesTheApplication) {
  const std::string missing = e2e::missing_peers();
  if (!missing.empty()) GTEST_SKIP() << missing;
  e2e::Result r =
      e2e::run(sim("direct", "pty",
                   script("$J apply --baud 9600 >/dev/null && $S inject noise --count 3 && "
                          "$J receive --hex --count 3 --timeout 5")));
  SKIP_WITHOUT_DEVICE(r);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "9e d9 14\n") << r.err;
}

// A freshly booted device's "/dev/ttyS1" runs the driver's defaults (9600
// 8N1, canonical mode, echo): a program that never syncs gets no raw line,
// and its bytes without a newline never reach it. What a program applies,
// 7 data bits and parity too, stays for the next one, as a UART keeps it,
// and applying it again changes nothing.
TEST(SimDirect, TtyS1StartsAtTheDriversDefaultsAndKeepsWhatIsApplied) {
  const std::string missing = e2e::missing_peers();
  if (!missing.empty()) GTEST_SKIP() << missing;
  const std::string settings = "--baud 19200 --data-bits 7 --parity even --stop-bits 2";
  const e2e::Result r = e2e::run(
      sim("direct", "echo",
          script("stty -a </dev/ttyS1 | grep -Eo '^speed [0-9]+|(^| )-?(icanon|echo|parenb)( |$)' "
                 "| tr -d ' ' | tr '\\n' ' '; echo; $J send --timeout 1 hello; echo \"exit $?\"; "
                 "$J apply " +
                 settings + " >/dev/null && $J apply " + settings +
                 " && $J show --format keyvalue | grep -E '^(baud|data|parity|stop)'")));
  SKIP_WITHOUT_DEVICE(r);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "speed9600 -parenb icanon echo \nexit 0\nno change\nbaud=19200\ndata-bits=7\n"
            "stop-bits=2\nparity=even\n")
      << r.err;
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

// A device with a port manager that the test drives from outside: COMMAND
// says where the device is and waits; the test runs juserial and inject
// against it and connects to the listener itself.
class SimPortManager : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = e2e::missing_peers();
    if (!missing.empty()) GTEST_SKIP() << missing;
    ASSERT_TRUE(
        device.start(sim("port-manager", "echo",
                         {"sh", "-c", "echo \"$VELMO_STORE $JU_SIM_DIR\"; exec sleep 600"})));
    ASSERT_TRUE(device.wait_for_output("\n")) << device.err_text;
    std::istringstream words(device.out_text);
    words >> store >> dir;
  }
  e2e::Result juserial(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {JUSERIAL};
    argv.insert(argv.end(), args.begin(), args.end());
    return e2e::run(argv, {"VELMO_STORE=" + store});
  }
  e2e::Result inject(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {JUSERIAL_SIM, "inject"};
    argv.insert(argv.end(), args.begin(), args.end());
    return e2e::run(argv, {"JU_SIM_DIR=" + dir});
  }
  void enable() { ASSERT_EQ(juserial({"apply", "--enable"}).status, 0); }
  // Enables the port and connects a client through it: its descriptor, or -1.
  int enabled_client() {
    enable();
    return HasFatalFailure() ? -1 : connect_through(port());
  }
  int port() const {
    return std::stoi(e2e::store_value(store, "root.PortManager.P0.GenericTCPServer.Listener.Port"));
  }
  // A connection to the listener, or -1 with errno.
  static int connect_to(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) return fd;
    const int cause = errno;
    close(fd);
    errno = cause;
    return -1;
  }
  // A connection that carries the echo: the line is open end to end.
  static int connect_through(int port) {
    const int fd = connect_to(port);
    if (fd < 0) return -1;
    if (!e2e::write_all(fd, "?") || e2e::read_n(fd, 1) != "?") {
      close(fd);
      return -1;
    }
    return fd;
  }
  // connect_through, tried again every 10 ms for up to 5 s: the port
  // manager may only just be coming (back).
  static int connect_through_soon(int port) {
    int fd = -1;
    for (int i = 0; i < 500 && fd < 0; ++i) {
      fd = connect_through(port);
      if (fd < 0) jusim::sleep_ms(10);
    }
    return fd;
  }
  // Whether a connection that carries data can be had soon (it is closed again).
  static bool carries_soon(int port) {
    const int fd = connect_through_soon(port);
    if (fd >= 0) close(fd);
    return fd >= 0;
  }
  // Ends when the peer closes (true) or the time runs out.
  static bool ends(int fd, std::string *got = nullptr) {
    bool eof = false;
    const std::string text = e2e::read_until_eof(fd, &eof, 5000);
    if (got != nullptr) *got = text;
    return eof;
  }
  e2e::Child device;
  std::string store, dir;
};

TEST_F(SimPortManager, ListensOnlyWhileEnabledAndOnTheCommittedPort) {
  EXPECT_LT(connect_to(port()), 0) << "a listener before the port was enabled";
  EXPECT_EQ(errno, ECONNREFUSED);
  ASSERT_NO_FATAL_FAILURE(enable());
  const int first = connect_through(port());
  ASSERT_GE(first, 0);
  close(first);

  // A commit with another listener port, as the stand-in writes it
  // (a new file renamed over the old one): the listener moves.
  const int old_port = port();
  const int new_port = ju_io::free_loopback_port();
  std::string text = e2e::read_file(store);
  const std::string key = "Listener.Port=" + std::to_string(old_port);
  text.replace(text.find(key), key.size(), "Listener.Port=" + std::to_string(new_port));
  { std::ofstream(store + ".new") << text; }
  ASSERT_EQ(rename((store + ".new").c_str(), store.c_str()), 0);
  EXPECT_TRUE(carries_soon(new_port)) << "nothing carries data on the new port " << new_port;
  EXPECT_LT(connect_to(old_port), 0) << "the old port still listens";
  const e2e::Result r = juserial({"send", "--timeout", "1", "moved"});
  EXPECT_EQ(r.out, "moved") << r.err;

  ASSERT_EQ(juserial({"apply", "--disable"}).status, 0);
  EXPECT_LT(connect_to(new_port), 0) << "a listener after the port was disabled";
}

TEST_F(SimPortManager, InjectRestartEndsConnectionsAndRefusesThemWhileDown) {
  const int fd = enabled_client();
  ASSERT_GE(fd, 0);
  const long long start = jusim::now_ms();
  const e2e::Result r = inject({"restart", "--down-ms", "1500"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ends(fd));
  close(fd);
  EXPECT_LT(connect_to(port()), 0) << "a connect while the port manager is away";
  int back = -1;
  while (back < 0 && jusim::now_ms() - start < 20000) {
    back = connect_through(port());
    if (back < 0) jusim::sleep_ms(10);
  }
  EXPECT_GE(jusim::now_ms() - start, 1500);
  ASSERT_GE(back, 0) << "the port manager did not come back";
  close(back);
}

TEST_F(SimPortManager, InjectDropEndsTheConnectionAndTheNextOneWorks) {
  const int fd = enabled_client();
  ASSERT_GE(fd, 0);
  const e2e::Result r = inject({"drop"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ends(fd));
  close(fd);
  EXPECT_TRUE(carries_soon(port())) << "the listener went with the connection";
}

// The port manager serves while both switches are "yes", the server's and
// its listener's: a commit that turns either off takes the listener away.
TEST_F(SimPortManager, ServesOnlyWhileBothSwitchesAreOn) {
  ASSERT_NO_FATAL_FAILURE(enable());
  ASSERT_TRUE(carries_soon(port()));
  const std::string on = e2e::read_file(store);
  const std::string server = "GenericTCPServer.Enabled=yes", listener = "Listener.Enabled=yes";
  ASSERT_NE(on.find(server), std::string::npos) << on;
  ASSERT_NE(on.find(listener), std::string::npos) << on;
  auto commit = [&](const std::string &text) {
    { std::ofstream(store + ".new") << text; }
    return rename((store + ".new").c_str(), store.c_str()) == 0;
  };
  for (const std::string &off : {server, listener}) {
    SCOPED_TRACE(off + " turned off");
    std::string text = on;
    text.replace(text.find(off), off.size(), off.substr(0, off.size() - 3) + "no");
    ASSERT_TRUE(commit(text));
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
      const int fd = connect_to(port());
      gone = fd < 0;
      if (fd >= 0) close(fd);
      if (!gone) jusim::sleep_ms(10);
    }
    EXPECT_TRUE(gone) << "it still listens";
    ASSERT_TRUE(commit(on));
    EXPECT_TRUE(carries_soon(port())) << "both on again, and nothing carries data";
  }
}

// busy waits for a connected client to leave: that one keeps its line,
// and the next connection is turned away.
TEST_F(SimPortManager, InjectBusyLeavesAConnectedClientItsLine) {
  const int fd = enabled_client();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(inject({"busy"}).status, 0);
  jusim::sleep_ms(300);
  EXPECT_TRUE(e2e::write_all(fd, "still") && e2e::read_n(fd, 5) == "still")
      << "the connected client lost its line";
  close(fd);
  std::string got;
  for (int i = 0; i < 20 && got != "Port already in use\r\n"; ++i) {
    // Until the port manager has seen the client leave, ser2net serves.
    const int next = connect_to(port());
    bool eof = false;
    got = next >= 0 ? e2e::read_until_eof(next, &eof, 500) : "";
    if (next >= 0) close(next);
    if (got != "Port already in use\r\n") jusim::sleep_ms(50);
  }
  EXPECT_EQ(got, "Port already in use\r\n");
}

// An application that connects again the moment its connection ends: drop
// still returns at once with 0, and the new connection carries data at once.
TEST_F(SimPortManager, InjectDropReturnsAtOnceWhenTheClientReconnectsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(enable());
  for (int round = 0; round < 3; ++round) {
    const int fd = connect_through(port());
    ASSERT_GE(fd, 0);
    e2e::Child drop;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(drop.start({JUSERIAL_SIM, "inject", "drop"}, {"JU_SIM_DIR=" + dir}));
    EXPECT_TRUE(ends(fd));
    close(fd);
    const int again = connect_to(port());  // no delay
    ASSERT_GE(again, 0) << strerror(errno);
    ASSERT_TRUE(e2e::write_all(again, "x"));
    EXPECT_EQ(e2e::read_n(again, 1, 1000), "x") << "the new connection carries nothing";
    EXPECT_EQ(drop.finish(5000), 0) << drop.err_text;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
    close(again);
  }
}

TEST_F(SimPortManager, InjectBusyTurnsTheNextConnectionAway) {
  ASSERT_NO_FATAL_FAILURE(enable());
  ASSERT_EQ(inject({"busy"}).status, 0);
  const int fd = connect_to(port());
  ASSERT_GE(fd, 0);
  std::string got;
  EXPECT_TRUE(ends(fd, &got));
  EXPECT_EQ(got, "Port already in use\r\n");
  close(fd);
  EXPECT_TRUE(carries_soon(port())) << "the port stayed taken";
}

// With a client connected, busy says that it waits for it to leave; the
// connection after that is turned away.
TEST_F(SimPortManager, InjectBusyWhileAClientIsConnectedSaysItWaits) {
  const int fd = enabled_client();
  ASSERT_GE(fd, 0);
  const e2e::Result r = inject({"busy"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("busy: a client is connected; the next connection after it leaves is "
                       "turned away"),
            std::string::npos)
      << r.err;
  close(fd);
  std::string got;
  for (int i = 0; i < 100 && got.empty(); ++i) {
    jusim::sleep_ms(20);
    const int next = connect_to(port());
    if (next < 0) continue;
    ends(next, &got);
    close(next);
  }
  EXPECT_EQ(got, "Port already in use\r\n");
}

// A listener port someone else holds: busy cannot take it and says so.
TEST_F(SimPortManager, InjectBusyThatCannotTakeTheListenerFails) {
  fixtures::Listener other;
  std::string text = e2e::read_file(store);
  const std::string key = "Listener.Port=";
  const size_t at = text.find(key);
  ASSERT_NE(at, std::string::npos);
  text.replace(at + key.size(), text.find('\n', at) - at - key.size(), std::to_string(other.port));
  std::ofstream(store) << text;
  ASSERT_NO_FATAL_FAILURE(enable());
  const e2e::Result r = inject({"busy"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("busy: cannot listen on 127.0.0.1:" + std::to_string(other.port)),
            std::string::npos)
      << r.err;
}

TEST_F(SimPortManager, InjectNoiseReachesAConnectedClient) {
  const int fd = enabled_client();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(inject({"noise", "--count", "3"}).status, 0);
  EXPECT_EQ(e2e::to_hex(e2e::read_n(fd, 3)), "9e d9 14");
  close(fd);
}

// A ser2net killed from outside is reaped at once (kill -0 fails, no
// zombie) and the port manager listens again.
TEST_F(SimPortManager, KilledSer2netIsReapedAndComesBack) {
  ASSERT_NO_FATAL_FAILURE(enable());
  pid_t ser2net = -1;
  DIR *proc = opendir("/proc");
  while (dirent64 *entry = readdir64(proc)) {
    const pid_t candidate = atoi(entry->d_name);
    if (candidate > 0 && e2e::pid_listens_on(candidate, port())) ser2net = candidate;
  }
  closedir(proc);
  ASSERT_GT(ser2net, 0);
  ASSERT_EQ(kill(ser2net, SIGKILL), 0);
  for (int i = 0; i < 500 && kill(ser2net, 0) == 0; ++i) jusim::sleep_ms(10);
  EXPECT_NE(kill(ser2net, 0), 0) << "the killed ser2net was not reaped";
  EXPECT_TRUE(carries_soon(port())) << "the port manager did not listen again";
}

// inject's usage, and what it says without a device or for a fault this
// device cannot stage.
TEST(SimInject, UsageAndNoDevice) {
  const std::string missing = e2e::missing_peers();
  if (!missing.empty()) GTEST_SKIP() << missing;
  const std::vector<std::pair<std::vector<std::string>, std::string>> usage = {
      {{}, "no FAULT"},
      {{"reboot"}, "unknown fault 'reboot' (use one of: restart, drop, busy, late, noise)"},
      {{"late"}, "late needs --ms"},
      {{"drop", "--count", "2"}, "drop takes no --count"},
      {{"noise", "--count", "0"}, "--count: '0' is not a number from 1 to 65536"},
      {{"noise", "--count", "-1"}, "--count: '-1' is not a number from 1 to 65536"},
      {{"noise", "--count", "65537"}, "--count: '65537' is not a number from 1 to 65536"},
      {{"noise", "--count", "1000000000"}, "--count: '1000000000' is not a number from 1 to"},
      {{"late", "--ms", "soon"}, "--ms: 'soon' is not a number from 1 to 3600000"},
      {{"restart", "--down-ms", "-5"}, "--down-ms: '-5' is not a number from 0 to 3600000"},
      {{"busy", "now"}, "unexpected \"now\""},
  };
  for (const auto &[args, message] : usage) {
    std::vector<std::string> argv = {JUSERIAL_SIM, "inject"};
    argv.insert(argv.end(), args.begin(), args.end());
    const e2e::Result r = e2e::run(argv, {"JU_SIM_DIR=/nonexistent"});
    EXPECT_EQ(r.status, 2) << message << ": " << r.err;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  }
  e2e::Result r = e2e::run({JUSERIAL_SIM, "inject", "drop"}, {"JU_SIM_DIR=/nonexistent"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("no simulated device is running"), std::string::npos) << r.err;
  // Faults of a port manager on the direct backend, late without Modbus.
  for (const char *fault : {"restart", "drop", "busy"}) {
    r = e2e::run(sim("direct", "echo", script(std::string("$S inject ") + fault)));
    SKIP_WITHOUT_DEVICE(r);
    EXPECT_EQ(r.status, 2) << fault;
    EXPECT_NE(r.err.find("needs the port-manager backend"), std::string::npos) << r.err;
  }
  r = e2e::run(sim("port-manager", "echo", script("$S inject late --ms 10")));
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("late needs the Modbus far end"), std::string::npos) << r.err;
}

// ser2net is found where Debian puts it, in /usr/sbin, also when PATH lacks
// the sbin folders (a user's PATH); without it anywhere the port manager
// cannot be played: 125 and the reason, and COMMAND never runs. Its absence
// is made in a private mount namespace, with every ser2net there covered.
TEST(SimWithoutPeers, Ser2netFoundOutsidePathAndMissingGives125) {
  const std::string missing = e2e::missing_peers();
  if (!missing.empty()) GTEST_SKIP() << missing;
  e2e::Result r =
      e2e::run(sim("port-manager", "echo", {"sh", "-c", "echo ran"}), {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ran\n");

  std::string script =
      "for p in /usr/local/sbin/ser2net /usr/sbin/ser2net /sbin/ser2net "
      "/usr/local/bin/ser2net /usr/bin/ser2net /bin/ser2net; do "
      "[ -e \"$p\" ] && { mount --bind /dev/null \"$p\" || exit 77; }; done; exec";
  for (const std::string &word : sim("port-manager", "echo", {"sh", "-c", "echo ran"})) {
    script += " '" + word + "'";
  }
  r = e2e::run({"unshare", "--map-root-user", "--mount", "sh", "-c", script});
  if (r.status == 77 || (r.status == 1 && r.err.find("unshare") != std::string::npos)) {
    GTEST_SKIP() << "no private mount namespace here: " << r.err;
  }
  EXPECT_EQ(r.status, kNoDevice) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("ser2net is not installed (not on PATH, nor in /usr/local/sbin, /usr/sbin "
                       "or /sbin"),
            std::string::npos)
      << r.err;
}

// Each command's help, in the C locale too, and the malformed command lines:
// status 2 and a reason, with nothing started.
TEST(SimCommandLine, HelpPerCommandAndUsageErrors) {
  for (const char *command : {"run", "start", "stop", "inject"}) {
    const e2e::Result r = e2e::run({JUSERIAL_SIM, command, "--help"}, {"LC_ALL=C"});
    EXPECT_EQ(r.status, 0) << command << ": " << r.err;
    EXPECT_NE(r.out.find(std::string("juserial-sim ") + command + " [OPTION...]"),
              std::string::npos)
        << r.out;
    // inject makes no program on the device: its help leaves that out.
    EXPECT_EQ(r.out.find("VELMO_STORE") == std::string::npos, std::string(command) == "inject")
        << r.out;
  }
  for (const char *option : {"-V", "--version"}) {
    const e2e::Result r = e2e::run({JUSERIAL_SIM, option});
    EXPECT_EQ(r.status, 0) << option;
    EXPECT_EQ(r.out.rfind("juserial-sim ", 0), 0u) << r.out;
  }
  const e2e::Result help = e2e::run({JUSERIAL_SIM, "--help"});
  EXPECT_NE(help.out.find("-V, --version"), std::string::npos) << help.out;
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"run", "--backend", "serial", "--", "true"},
       "unknown backend 'serial' (use one of: port-manager, direct)"},
      {{"run", "--far", "loop", "--", "true"},
       "unknown far end 'loop' (use one of: echo, pty, modbus)"},
      {{"run", "--far-settings", "19200,9E1", "--", "true"},
       "--far-settings: invalid line settings '19200,9E1' (use BAUD,DPS"},
      {{"run"}, "run: no COMMAND"},
      {{"run", "--speed", "9600", "true"}, "Unknown option --speed"},
      {{"start", "--backend", "direct"}, "juserial-sim run --backend direct"},
      {{"start", "now"}, "start: unexpected \"now\""},
      {{"run", "--far-settings", "-19200,8N1", "--", "true"},
       "--far-settings: invalid line settings '-19200,8N1'"},
      {{"run", "--far-settings", "0,8N1", "--", "true"},
       "--far-settings: invalid line settings '0,8N1'"},
      {{"frobnicate"},
       "unknown command 'frobnicate' (use one of: run, start, stop, inject)\n"
       "Try 'juserial-sim --help'"},
      {{"--frob"}, "unknown option '--frob'\nTry 'juserial-sim --help'"},
      {{}, "no command (use one of: run, start, stop, inject)"},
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
  const std::string script =
      std::string("set -e; eval \"$(") + JUSERIAL_SIM + " start)\"; echo \"$JU_SIM_DIR\"; " +
      JUSERIAL + " apply --enable >/dev/null 2>&1; " + JUSERIAL +
      " send --newline --timeout 2 hello; " + JUSERIAL_SIM + " inject noise --count 2; eval \"$(" +
      JUSERIAL_SIM + " stop)\"; echo \"[$VELMO_STORE$JU_SIM_DIR]\"; " + JUSERIAL_SIM +
      " inject noise || echo \"inject $?\"";
  e2e::Result r = e2e::run({"sh", "-c", script});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string dir = r.out.substr(0, r.out.find('\n'));
  // inject reaches the device that start started, and none once it stopped.
  EXPECT_EQ(r.out, dir + "\nhello\n[]\ninject 1\n");
  EXPECT_FALSE(dir.empty());
  EXPECT_NE(access(dir.c_str(), F_OK), 0) << dir << " is left";
  EXPECT_FALSE(anyone_uses(dir)) << "a process of the device is left";
  EXPECT_EQ(e2e::run({JUSERIAL_SIM, "stop", "--dir", dir}).status, 1) << "stopped twice";
}

enum class Ending { kCommandEnds, kCommandKilled, kSimTerminated, kSimKilled };

struct CleanupCase {
  const char *name;
  const char *backend;
  Ending ending;
  int status;
};

class SimCleanup : public ::testing::TestWithParam<CleanupCase> {};

// The command enables the port (so that ser2net runs), tells where the
// device is and what its process is, then ends or waits; the test ends it
// one way or another and looks for what is left. After a SIGKILL of
// juserial-sim, nothing of it can run: its directory goes when the next
// juserial-sim starts.
TEST_P(SimCleanup, NothingOfTheDeviceOutlivesTheRun) {
  const CleanupCase &c = GetParam();
  const std::string missing = e2e::missing_peers();
  if (!missing.empty()) GTEST_SKIP() << missing;
  e2e::TempDir out;
  const std::string copy = out.path + "/store";
  // sh execs the sleep: $$ is the pid of what runs on.
  const std::string script =
      std::string(JUSERIAL) + " apply --enable >/dev/null 2>&1; cp " + "\"$VELMO_STORE\" " + copy +
      " && echo \"$(dirname \"$VELMO_STORE\") $$\" && " +
      (c.ending == Ending::kCommandEnds ? "sleep 0.5; exit 3" : "exec sleep 60");
  e2e::Child run;
  ASSERT_TRUE(run.start(sim(c.backend, "echo", {"sh", "-c", script})));
  ASSERT_TRUE(run.wait_for_output("\n", 20000)) << run.err_text;
  const std::string line = run.out_text.substr(0, run.out_text.find('\n'));
  const std::string dir = line.substr(0, line.rfind(' '));
  const pid_t command = std::stoi(line.substr(line.rfind(' ') + 1));
  const std::string port_text =
      e2e::store_value(copy, "root.PortManager.P0.GenericTCPServer.Listener.Port");
  const int port = port_text == "(absent)" ? 0 : std::stoi(port_text);
  if (std::string(c.backend) == "port-manager") {
    ASSERT_NE(port, 0);
    EXPECT_TRUE(e2e::pid_listens_on(0, port));
    EXPECT_TRUE(anyone_uses(dir)) << "ser2net runs in " << dir;
  }

  if (c.ending == Ending::kCommandKilled) kill(command, SIGKILL);
  if (c.ending == Ending::kSimTerminated) kill(run.pid, SIGTERM);
  if (c.ending == Ending::kSimKilled) kill(run.pid, SIGKILL);
  EXPECT_EQ(run.finish(15000), c.status) << run.err_text;
  // The command is no child of the test: it is gone once kill -0 fails.
  for (int i = 0; i < 500 && kill(command, 0) == 0; ++i) jusim::sleep_ms(10);
  EXPECT_NE(kill(command, 0), 0) << "the command is left";
  for (int i = 0; i < 500 && anyone_uses(dir); ++i) jusim::sleep_ms(10);
  EXPECT_FALSE(anyone_uses(dir)) << "a process of the device is left";
  if (c.ending == Ending::kSimKilled) {
    EXPECT_EQ(e2e::run({JUSERIAL_SIM, "run", "--", "true"}).status, 0);
  }
  EXPECT_NE(access(dir.c_str(), F_OK), 0) << dir << " is left";
  if (port != 0) {
    EXPECT_FALSE(e2e::pid_listens_on(0, port)) << "ser2net still listens";
  }
}

const CleanupCase kCleanupCases[] = {
    {"port_manager_command_ends", "port-manager", Ending::kCommandEnds, 3},
    {"port_manager_command_killed", "port-manager", Ending::kCommandKilled, 128 + SIGKILL},
    {"port_manager_sim_terminated", "port-manager", Ending::kSimTerminated, 128 + SIGTERM},
    {"port_manager_sim_killed", "port-manager", Ending::kSimKilled, 128 + SIGKILL},
    {"direct_command_ends", "direct", Ending::kCommandEnds, 3},
    {"direct_command_killed", "direct", Ending::kCommandKilled, 128 + SIGKILL},
    {"direct_sim_terminated", "direct", Ending::kSimTerminated, 128 + SIGTERM},
    {"direct_sim_killed", "direct", Ending::kSimKilled, 128 + SIGKILL},
};

void PrintTo(const CleanupCase &c, std::ostream *os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Endings, SimCleanup, ::testing::ValuesIn(kCleanupCases),
                         [](const ::testing::TestParamInfo<CleanupCase> &p) {
                           return std::string(p.param.name);
                         });

// A run removes the scratch folders in TMPDIR of juserial-sims that no
// longer run: one that was killed, and one whose pid now runs another
// program (a short name too); a running one's folder stays.
TEST(SimTmpdir, StaleScratchFoldersGoWhenTheNextRunStarts) {
  const std::string missing = e2e::missing_peers();
  if (!missing.empty()) GTEST_SKIP() << missing;
  e2e::TempDir tmp;
  const std::vector<std::string> env = {"TMPDIR=" + tmp.path};
  const std::vector<std::string> reports = {"sh", "-c", "echo \"$JU_SIM_DIR\"; exec sleep 600"};
  e2e::Child live, killed, other;
  ASSERT_TRUE(live.start(sim("port-manager", "echo", reports), env));
  ASSERT_TRUE(killed.start(sim("port-manager", "echo", reports), env));
  ASSERT_TRUE(live.wait_for_output("\n", 20000)) << live.err_text;
  ASSERT_TRUE(killed.wait_for_output("\n", 20000)) << killed.err_text;
  const std::string live_dir = live.out_text.substr(0, live.out_text.find('\n'));
  const std::string killed_dir = killed.out_text.substr(0, killed.out_text.find('\n'));
  ASSERT_EQ(live_dir.rfind(tmp.path + "/", 0), 0u) << live_dir;
  kill(killed.pid, SIGKILL);
  killed.finish();
  ASSERT_EQ(access(killed_dir.c_str(), F_OK), 0) << "a killed run removed its folder";
  ASSERT_TRUE(other.start({"sleep", "600"}));
  const std::string taken = tmp.path + "/juserial-sim-" + std::to_string(other.pid) + "-AbCdEf";
  ASSERT_EQ(mkdir(taken.c_str(), 0700), 0);

  const e2e::Result r = e2e::run(sim("port-manager", "echo", {"true"}), env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(access(killed_dir.c_str(), F_OK), 0) << "the killed run's folder is left";
  EXPECT_NE(access(taken.c_str(), F_OK), 0) << "the folder of a pid that runs sleep is left";
  EXPECT_EQ(access(live_dir.c_str(), F_OK), 0) << "the running one's folder went";
  kill(live.pid, SIGTERM);
  live.finish();
}

// Twenty runs on each backend leave TMPDIR as it was: no scratch directory
// of juserial-sim, none of the namespace helper.
TEST(SimTmpdir, UnchangedAfterTwentyRuns) {
  const std::string missing = e2e::missing_peers();
  if (!missing.empty()) GTEST_SKIP() << missing;
  for (const char *backend : {"port-manager", "direct"}) {
    e2e::TempDir tmp;
    for (int i = 0; i < 20; ++i) {
      const e2e::Result r = e2e::run(sim(backend, "echo", {"sh", "-c", "test -d \"$TMPDIR\""}),
                                     {"TMPDIR=" + tmp.path});
      SKIP_WITHOUT_DEVICE(r);
      ASSERT_EQ(r.status, 0) << backend << ": " << r.err;
    }
    DIR *dir = opendir(tmp.path.c_str());
    std::string left;
    while (dirent64 *entry = readdir64(dir)) {
      if (entry->d_name[0] != '.') left += std::string(" ") + entry->d_name;
    }
    closedir(dir);
    EXPECT_EQ(left, "") << backend << " left this in TMPDIR";
  }
}

}  // namespace
