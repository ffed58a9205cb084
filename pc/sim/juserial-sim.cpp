// juserial-sim: plays the device on a PC so that an application can be run
// and tested without it. The device is the stand-in parameter service (a
// store file), a pty pair of its own as the serial line, ser2net as the port
// manager's TCP server (port-manager backend) or the line's near end at
// "/dev/ttyS1" in a private mount namespace (direct backend), and a peer on
// the line's far end.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <limits.h>
#include <modbus.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "line.h"
#include "port-manager.h"
#include "simdevice.h"

namespace jusim {

void say(const std::string &text) { fprintf(stderr, "juserial-sim: %s\n", text.c_str()); }

// The last lines of a peer's log, for a reason that names what went wrong.
std::string log_tail(const std::string &path) {
  std::string text = jusim::read_file(path);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.empty()) return "";
  size_t start = text.size();
  for (int lines = 0; lines < 5 && start > 0; ++lines) {
    start = text.rfind('\n', start - 1);
    if (start == std::string::npos) {
      start = 0;
      break;
    }
  }
  return ":\n" + text.substr(start == 0 ? 0 : start + 1);
}

}  // namespace jusim

namespace {

using jusim::log_tail;
using jusim::say;

// The exit status when the device itself could not be started.
constexpr int kNoDevice = 125;
constexpr int kUsage = 2;
// How long COMMAND has to end after a forwarded signal before SIGKILL.
constexpr guint kGraceSeconds = 5;
// Scratch directories are named kDirPrefix + the owner's pid + "-XXXXXX".
constexpr char kDirPrefix[] = "juserial-sim-";

constexpr char kSummary[] =
    "Plays the device on this PC: the parameter service with a port manager, or\n"
    "\"/dev/ttyS1\", and a peer on the far end of the serial line.\n"
    "\n"
    "Commands:\n"
    "  run [OPTION...] [--] COMMAND [ARG...]  run COMMAND on the simulated device,\n"
    "                                         then stop it; exits with COMMAND's status\n"
    "  start [OPTION...]                      start it in the background and print\n"
    "                                         the export lines for a shell\n"
    "  stop [--dir DIR]                       stop the one that start started\n"
    "  inject FAULT [OPTION...]               stage a fault on the running device\n"
    "                                         (restart, drop, busy, late, noise)\n"
    "\n"
    "Options of run and start:\n"
    "  -b, --backend=port-manager|direct      the device's backend (start: port-manager)\n"
    "  -f, --far=echo|pty|modbus              the far end of the line (default echo)\n"
    "  -s, --far-settings=BAUD,DPS            the far end's line settings, e.g. 19200,8E1\n"
    "                                         (default: whatever the near end runs)\n"
    "\n"
    "\"juserial-sim COMMAND --help\" describes each.";

constexpr char kEnvironment[] =
    "The program on the simulated device finds in its environment:\n"
    "  VELMO_STORE      the stand-in parameter service's store file\n"
    "  LD_LIBRARY_PATH  with the stand-in parameter-service client (libvelmo.so)\n"
    "                   first, so that the library loads it instead of the device's,\n"
    "                   then the library's own directory\n"
    "  PATH             with the example programs' directory first\n"
    "  JU_SIM_FAR       with --far pty: the far end of the serial line to open\n"
    "  JU_SIM_DIR       the device's directory, for inject and stop\n"
    "\n"
    "Backends:\n"
    "  port-manager  a \"root.PortManager\" group; the port manager follows each\n"
    "                commit: while both GenericTCPServer.Enabled and\n"
    "                GenericTCPServer.Listener.Enabled are \"yes\", ser2net listens\n"
    "                on 127.0.0.1 at the committed Listener.Port and bridges to the\n"
    "                near end of the line; otherwise a connect is refused. The\n"
    "                committed BaudRate, DataBits, Parity and StopBits are the near\n"
    "                end's settings. The application must enable the port and sync.\n"
    "  direct        the near end at \"/dev/ttyS1\" in a private mount namespace in\n"
    "                which COMMAND runs (needs root or user namespaces); the near\n"
    "                end's settings are what the pty keeps: its speed and stop bits\n"
    "                (a pty has no parity and always 8 data bits)\n"
    "Far ends:\n"
    "  echo    sends back every byte\n"
    "  pty     left to COMMAND, at $JU_SIM_FAR\n"
    "  modbus  a Modbus RTU server: unit 1, holding registers 0 to 99 hold\n"
    "          1000 + their address, holding register 1000 the number of requests\n"
    "          answered before this one (modulo 65536); any other address, and\n"
    "          every other table (coils, inputs, input registers), is answered with\n"
    "          the \"Illegal data address\" exception\n"
    "Line settings: when the two ends' settings differ, every byte is garbled in\n"
    "both directions (XOR 0xA5 toward the far end, 0x3C toward the near end), as\n"
    "a UART with the wrong settings garbles it.\n"
    "\n"
    "Exit status: COMMAND's (128 + the signal that ended it), 125 when the device\n"
    "could not be started, 2 for a malformed command line.\n"
    "Nothing here ever goes on the device.";

constexpr char kInjectHelp[] =
    "Stages a fault on the simulated device named by $JU_SIM_DIR (set for COMMAND\n"
    "by run, and by start's export lines), and returns once it is in place.\n"
    "\n"
    "Faults:\n"
    "  restart [--down-ms N]   the port manager goes away for N ms (default 1000)\n"
    "                          and comes back: connections end, connects are\n"
    "                          refused meanwhile\n"
    "  drop                    the current data connection ends\n"
    "  busy                    the next connection is turned away with \"Port\n"
    "                          already in use\\r\\n\", as the port manager turns\n"
    "                          away a second client; then the port manager listens\n"
    "                          again (a connect in between is refused). With a\n"
    "                          client connected, that waits until it leaves\n"
    "  late --ms N [--count K]\n"
    "                          the Modbus far end answers the next K requests\n"
    "                          (default 1) N ms late, in order\n"
    "  noise [--count K]       K bytes of noise (default 1) go toward the application\n"
    "restart, drop and busy need the port-manager backend, late the Modbus far end.\n"
    "\n"
    "Exit status: 0 the fault is in place; 1 no simulated device is running;\n"
    "2 bad usage (also a fault this device cannot stage).";

enum class Backend { kPortManager, kDirect };
enum class Far { kEcho, kPty, kModbus };

struct Choice {
  const char *name;
  int value;
};
constexpr Choice kBackends[] = {{"port-manager", static_cast<int>(Backend::kPortManager)},
                                {"direct", static_cast<int>(Backend::kDirect)}};
constexpr Choice kFars[] = {{"echo", static_cast<int>(Far::kEcho)},
                            {"pty", static_cast<int>(Far::kPty)},
                            {"modbus", static_cast<int>(Far::kModbus)}};

template <size_t N>
bool choose(const Choice (&table)[N], const char *text, int *value) {
  for (const Choice &c : table) {
    if (strcmp(c.name, text) == 0) {
      *value = c.value;
      return true;
    }
  }
  return false;
}

// Where the stand-in client and the namespace helper are: beside this build
// when juserial-sim runs from its build tree, else relative to where it was
// installed.
struct Paths {
  std::string standin_dir;
  std::string with_ttys1;
  std::string library_dir;
  std::string examples_dir;
  // What COMMAND's LD_LIBRARY_PATH starts with: the stand-in, then the library.
  std::string libraries() const { return standin_dir + ":" + library_dir; }
};

Paths locate() {
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string dir = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
  dir = dir.substr(0, dir.rfind('/'));
  if (dir == JU_SIM_BUILD_DIR) {
    return {JU_SIM_BUILD_STANDIN, JU_SIM_BUILD_HELPER, JU_SIM_BUILD_LIBRARY, JU_SIM_BUILD_EXAMPLES};
  }
  return {dir + "/" + JU_SIM_INSTALLED_STANDIN, dir + "/" + JU_SIM_INSTALLED_HELPER,
          dir + "/" + JU_SIM_INSTALLED_LIBRARY, dir + "/" + JU_SIM_INSTALLED_EXAMPLES};
}

// DIRS, then what the variable VAR holds now, as a search path.
std::string prepended(const std::string &dirs, const char *var) {
  const char *old = getenv(var);
  return dirs + (old != nullptr && *old != '\0' ? ":" + std::string(old) : "");
}

// Both far-end peers remove their watch when the far end fails, so that the
// loop does not spin on it; data is the watch's id.
gboolean lost_far_end(const char *peer, gpointer watch) {
  say(std::string(peer) + " lost the far end of the line");
  *static_cast<guint *>(watch) = 0;
  return G_SOURCE_REMOVE;
}

// The echo peer: what it reads goes back. While the line does not take all
// of it, the rest waits and the peer reads no more, so that an application
// that sends without reading stalls the line, never the loop.
struct EchoPeer {
  void start(int far_fd, guint *far_watch) {
    fd = far_fd;
    watch = far_watch;
    wait_for(G_IO_IN);
  }
  void wait_for(GIOCondition condition) {
    waiting_for = condition;
    *watch = g_unix_fd_add(fd, condition, on_ready, this);
  }
  static gboolean on_ready(gint fd, GIOCondition, gpointer data) {
    auto *self = static_cast<EchoPeer *>(data);
    char buffer[4096];
    for (;;) {
      const bool writing = !self->pending.empty();
      const ssize_t n = writing ? write(fd, self->pending.data(), self->pending.size())
                                : read(fd, buffer, sizeof buffer);
      if (n > 0) {
        if (writing) {
          self->pending.erase(0, static_cast<size_t>(n));
        } else {
          self->pending.assign(buffer, static_cast<size_t>(n));
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (!(n < 0 && errno == EAGAIN)) break;
      const GIOCondition wanted = writing ? G_IO_OUT : G_IO_IN;
      if (wanted == self->waiting_for) return G_SOURCE_CONTINUE;
      self->wait_for(wanted);
      return G_SOURCE_REMOVE;
    }
    return lost_far_end("the echo peer", self->watch);
  }
  int fd = -1;
  guint *watch = nullptr;
  GIOCondition waiting_for = G_IO_IN;
  std::string pending;
};

// The Modbus RTU server on the far end. libmodbus runs on the descriptor
// the line opened: modbus_connect would open the path itself. Replies go
// out in the order the requests came; `late` holds the next ones back.
struct ModbusServer {
  static constexpr int kCounterAddress = 1000;

  ModbusServer() = default;
  ~ModbusServer() {
    if (timer != 0) g_source_remove(timer);
    if (counter != nullptr) modbus_mapping_free(counter);
    if (map != nullptr) modbus_mapping_free(map);
    if (ctx != nullptr) modbus_free(ctx);  // leaves the descriptor open
  }
  ModbusServer(const ModbusServer &) = delete;
  ModbusServer &operator=(const ModbusServer &) = delete;

  bool start(int fd, const std::string &path) {
    constexpr int kUnit = 1;
    constexpr int kRegisters = 100;
    constexpr uint16_t kBase = 1000;
    ctx = modbus_new_rtu(path.c_str(), 115200, 'N', 8, 1);
    if (ctx == nullptr || modbus_set_slave(ctx, kUnit) != 0 || modbus_set_socket(ctx, fd) != 0) {
      return false;
    }
    // Only holding registers 0..99 and the counter exist: any other address
    // (and any other table) is answered with an "Illegal data address"
    // exception.
    map = modbus_mapping_new_start_address(0, 0, 0, 0, 0, kRegisters, 0, 0);
    counter = modbus_mapping_new_start_address(0, 0, 0, 0, kCounterAddress, 1, 0, 0);
    if (map == nullptr || counter == nullptr) return false;
    for (int i = 0; i < kRegisters; ++i) {
      map->tab_registers[i] = static_cast<uint16_t>(kBase + i);
    }
    return true;
  }

  static gboolean on_request(gint, GIOCondition condition, gpointer data) {
    auto *self = static_cast<ModbusServer *>(data);
    if ((condition & (G_IO_HUP | G_IO_ERR)) != 0)
      return lost_far_end("the Modbus server", self->watch);
    uint8_t request[MODBUS_RTU_MAX_ADU_LENGTH];
    // 0: a request for another unit; -1: a broken or incomplete frame. The
    // next request starts afresh either way.
    const int length = modbus_receive(self->ctx, request);
    if (length > 0) {
      long long due = ju_io::now_ms();
      if (self->late_left > 0) {
        --self->late_left;
        due += self->late_ms;
      }
      if (!self->queue.empty()) due = std::max(due, self->queue.back().due);
      self->queue.push_back({std::vector<uint8_t>(request, request + length), due});
      self->answer_due();
    }
    if (length < 0 && (errno == EIO || errno == ECONNRESET)) {
      return lost_far_end("the Modbus server", self->watch);
    }
    return G_SOURCE_CONTINUE;
  }

  // Answers every request whose time has come, and waits for the next.
  void answer_due() {
    while (!queue.empty() && queue.front().due <= ju_io::now_ms()) {
      const std::vector<uint8_t> &request = queue.front().request;
      // RTU: unit, function, then the first address, big-endian.
      const int address = request.size() >= 4 ? (request[2] << 8) | request[3] : -1;
      counter->tab_registers[0] = answered;
      if (modbus_reply(ctx, request.data(), static_cast<int>(request.size()),
                       address == kCounterAddress ? counter : map) > 0) {
        ++answered;
      }
      queue.pop_front();
    }
    if (timer != 0) g_source_remove(timer);
    timer = 0;
    if (!queue.empty()) {
      const long long wait = queue.front().due - ju_io::now_ms();
      timer = g_timeout_add(static_cast<guint>(std::max(wait, 1LL)), on_timer, this);
    }
  }

  static gboolean on_timer(gpointer data) {
    auto *self = static_cast<ModbusServer *>(data);
    self->timer = 0;
    self->answer_due();
    return G_SOURCE_REMOVE;
  }

  struct Pending {
    std::vector<uint8_t> request;
    long long due;
  };
  modbus_t *ctx = nullptr;
  modbus_mapping_t *map = nullptr;
  modbus_mapping_t *counter = nullptr;
  guint *watch = nullptr;
  std::deque<Pending> queue;
  guint timer = 0;
  int late_ms = 0;
  int late_left = 0;
  uint16_t answered = 0;
};

struct SpeedEntry {
  speed_t speed;
  unsigned baud;
};
constexpr SpeedEntry kSpeeds[] = {
    {B50, 50},       {B75, 75},         {B110, 110},       {B134, 134},       {B150, 150},
    {B200, 200},     {B300, 300},       {B600, 600},       {B1200, 1200},     {B1800, 1800},
    {B2400, 2400},   {B4800, 4800},     {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
    {B57600, 57600}, {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B921600, 921600}};

// What a pty keeps of the near end's settings: the speed and the stop bits.
jusim::LineSettings pty_settings(int master) {
  termios t{};
  jusim::LineSettings settings;
  settings.baud = 0;
  if (tcgetattr(master, &t) != 0) return settings;
  for (const SpeedEntry &entry : kSpeeds) {
    if (cfgetospeed(&t) == entry.speed) settings.baud = entry.baud;
  }
  settings.stop_bits = (t.c_cflag & CSTOPB) != 0 ? 2 : 1;
  return settings;
}

// Everything the simulated device consists of, stopped in reverse order
// when it goes.
struct Device {
  Device() = default;
  ~Device() {
    if (control_watch != 0) g_source_remove(control_watch);
    if (control_fd >= 0) close(control_fd);
    if (far_watch != 0) g_source_remove(far_watch);
  }
  Device(const Device &) = delete;
  Device &operator=(const Device &) = delete;

  // Starts the device; false with the reason in *why.
  bool start(Backend chosen, Far far, const std::optional<jusim::LineSettings> &far_line,
             const Paths &paths, std::string *why) {
    backend = chosen;
    far_settings = far_line;
    std::vector<std::string> programs;
    if (backend == Backend::kPortManager) programs.push_back("ser2net");
    if (backend == Backend::kDirect) programs.push_back("unshare");
    const std::string missing = jusim::missing_program(programs);
    if (!missing.empty()) {
      *why = missing + " is not installed or not on PATH (Debian package: " +
             (missing == "unshare" ? "util-linux" : missing) + ")";
      return false;
    }
    if (dir.path.empty()) {
      *why = std::string("no scratch directory: ") + strerror(errno);
      return false;
    }
    if (!line.open(why)) return false;
    line.mismatched = [this] { return mismatched(); };
    store = dir.path + "/device.params";
    if (backend == Backend::kDirect && !namespace_works(paths.with_ttys1, why)) return false;
    const int port = backend == Backend::kPortManager ? ju_io::free_loopback_port() : 0;
    if (!jusim::write_store(store, backend == Backend::kPortManager, port)) {
      *why = "cannot write " + store;
      return false;
    }
    if (backend == Backend::kPortManager) {
      port_manager = std::make_unique<jusim::PortManager>(dir.path, store, line.near_path);
    }
    if (far == Far::kEcho) {
      echo.start(line.far_fd, &far_watch);
    } else if (far == Far::kModbus) {
      if (!modbus.start(line.far_fd, line.far_path)) {
        *why = std::string("the Modbus server did not start: ") + modbus_strerror(errno);
        return false;
      }
      modbus.watch = &far_watch;
      far_watch = g_unix_fd_add(line.far_fd, G_IO_IN, ModbusServer::on_request, &modbus);
    } else {
      env.push_back("JU_SIM_FAR=" + line.far_path);
    }
    if (!serve_control(why)) return false;
    env.push_back("VELMO_STORE=" + store);
    env.push_back("LD_LIBRARY_PATH=" + prepended(paths.libraries(), "LD_LIBRARY_PATH"));
    env.push_back("PATH=" + prepended(paths.examples_dir, "PATH"));
    env.push_back("JU_SIM_DIR=" + dir.path);
    if (backend == Backend::kDirect) prefix = {paths.with_ttys1, line.near_path};
    return true;
  }

  // The two ends differ in what the near end can show.
  bool mismatched() const {
    if (!far_settings) return false;
    const jusim::LineSettings &far = *far_settings;
    if (backend == Backend::kDirect) {
      const jusim::LineSettings near = pty_settings(line.near_master);
      return near.baud != far.baud || near.stop_bits != far.stop_bits;
    }
    const jusim::LineSettings &near = port_manager->committed.line;
    return near.baud != far.baud || near.data_bits != far.data_bits || near.parity != far.parity ||
           near.stop_bits != far.stop_bits;
  }

  // The helper exits 77 when no mount namespace can be had: try it once
  // with a command that does nothing, so that COMMAND's own 77 means its own.
  bool namespace_works(const std::string &helper, std::string *why) {
    jusim::Process probe;
    const std::string log = dir.path + "/namespace.log";
    if (!probe.start({helper, line.near_path, "true"}, log)) {
      *why = "cannot run " + helper;
      return false;
    }
    const int status = probe.wait(10000);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    *why = "\"/dev/ttyS1\" cannot be made in a private mount namespace" + log_tail(log);
    return false;
  }

  // inject's requests come in on a unix socket in the device's directory.
  bool serve_control(std::string *why) {
    control_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = dir.path + kControl;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (control_fd < 0 || path.size() >= sizeof address.sun_path ||
        bind(control_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(control_fd, 8) != 0) {
      *why = "cannot listen on " + path + ": " + strerror(errno);
      return false;
    }
    control_watch = g_unix_fd_add(control_fd, G_IO_IN, on_control, this);
    return true;
  }

  static gboolean on_control(gint fd, GIOCondition, gpointer data) {
    const int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return G_SOURCE_CONTINUE;
    const timeval limit{2, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string request;
    char c;
    while (request.size() < 256 && read(client, &c, 1) == 1 && c != '\n') request.push_back(c);
    const std::string reply = static_cast<Device *>(data)->inject(request) + "\n";
    (void)ju_io::write_all(client, reply.data(), reply.size());
    close(client);
    return G_SOURCE_CONTINUE;
  }

  // Stages one fault: "FAULT NUMBER NUMBER" as inject sends it. The reply
  // starts with the exit status inject gives.
  std::string inject(const std::string &request) {
    std::istringstream words(request);
    std::string fault;
    long long first = 0, second = 0;
    words >> fault >> first >> second;
    const bool needs_port_manager = fault == "restart" || fault == "drop" || fault == "busy";
    if (needs_port_manager && !port_manager) {
      return "2 " + fault + " needs the port-manager backend (there is no port manager here)";
    }
    if (fault == "restart") {
      port_manager->restart(static_cast<int>(first));
    } else if (fault == "drop") {
      if (!port_manager->drop()) return "1 the connection did not end";
    } else if (fault == "busy") {
      port_manager->arm_busy();
    } else if (fault == "late") {
      if (modbus.ctx == nullptr) return "2 late needs the Modbus far end (--far modbus)";
      modbus.late_ms = static_cast<int>(first);
      modbus.late_left = static_cast<int>(second);
    } else if (fault == "noise") {
      line.noise(static_cast<int>(first));
    } else {
      return "2 unknown fault \"" + fault + "\"";
    }
    return "0";
  }

  static constexpr char kControl[] = "/control";

  // The owner's pid in the name: a later juserial-sim removes the directory
  // of one that was killed.
  jusim::TempDir dir{std::string(kDirPrefix) + std::to_string(getpid())};
  Backend backend = Backend::kPortManager;
  std::optional<jusim::LineSettings> far_settings;
  jusim::Line line;
  std::unique_ptr<jusim::PortManager> port_manager;
  ModbusServer modbus;
  guint far_watch = 0;
  EchoPeer echo;
  int control_fd = -1;
  guint control_watch = 0;
  std::string store;
  std::vector<std::string> env;     // NAME=value for the program on the device
  std::vector<std::string> prefix;  // words before COMMAND (the namespace helper)
};

struct Run {
  GMainLoop *loop = nullptr;
  pid_t pid = -1;
  int status = -1;
  guint kill_timer = 0;
  int stop_signal = 0;  // a signal that came while no COMMAND ran
};

void on_command_exit(GPid, gint status, gpointer data) {
  auto *run = static_cast<Run *>(data);
  run->status = status;
  run->pid = -1;
  g_main_loop_quit(run->loop);
}

gboolean on_grace_over(gpointer data) {
  auto *run = static_cast<Run *>(data);
  run->kill_timer = 0;
  if (run->pid > 0) kill(run->pid, SIGKILL);
  return G_SOURCE_REMOVE;
}

template <int Signal>
gboolean forward(gpointer data) {
  auto *run = static_cast<Run *>(data);
  if (run->pid > 0) {
    kill(run->pid, Signal);
    if (run->kill_timer == 0)
      run->kill_timer = g_timeout_add_seconds(kGraceSeconds, on_grace_over, run);
  } else {
    run->stop_signal = Signal;
    g_main_loop_quit(run->loop);
  }
  return G_SOURCE_CONTINUE;
}

void add_signal_sources(Run *run) {
  g_unix_signal_add(SIGINT, forward<SIGINT>, run);
  g_unix_signal_add(SIGTERM, forward<SIGTERM>, run);
  g_unix_signal_add(SIGHUP, forward<SIGHUP>, run);
}

// Parses a command's options; false (with the message printed) on a
// malformed command line. Leaves what follows the options in *rest.
bool parse(const char *command, const char *parameters, const char *what, GOptionEntry *entries,
           bool posix, int argc, char **argv, std::vector<std::string> *rest) {
  GOptionContext *context = g_option_context_new(parameters);
  const std::string summary = std::string("juserial-sim ") + command;
  g_option_context_set_summary(context, what);
  g_option_context_set_description(context, kEnvironment);
  g_option_context_add_main_entries(context, entries, nullptr);
  // GLib's own help would print its ellipsis as "?" in the C locale.
  gboolean help = FALSE;
  const GOptionEntry help_entry[] = {
      {"help", 'h', 0, G_OPTION_ARG_NONE, &help, "show this help and exit", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  g_option_context_add_main_entries(context, help_entry, nullptr);
  g_option_context_set_help_enabled(context, FALSE);
  g_option_context_set_strict_posix(context, posix);
  // argv[0] becomes "juserial-sim COMMAND" in messages and --help.
  std::vector<char *> args = {const_cast<char *>(summary.c_str())};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int count = static_cast<int>(args.size());
  char **words = args.data();
  GError *error = nullptr;
  const bool ok = g_option_context_parse(context, &count, &words, &error) != 0;
  if (!ok) {
    say(error->message);
    g_error_free(error);
  }
  if (ok && help) {
    gchar *text = g_option_context_get_help(context, TRUE, nullptr);
    std::string out = text;
    g_free(text);
    for (size_t at; (at = out.find("\u2026")) != std::string::npos;) out.replace(at, 3, "...");
    fputs(out.c_str(), stdout);
    g_option_context_free(context);
    exit(0);
  }
  g_option_context_free(context);
  for (int i = 1; ok && i < count; ++i) rest->push_back(words[i]);
  if (!rest->empty() && (*rest)[0] == "--") rest->erase(rest->begin());
  return ok;
}

struct DeviceOptions {
  gchar *backend = nullptr;
  gchar *far = nullptr;
  gchar *far_settings = nullptr;
  Backend chosen_backend = Backend::kPortManager;
  Far chosen_far = Far::kEcho;
  std::optional<jusim::LineSettings> chosen_far_settings;

  ~DeviceOptions() {
    g_free(backend);
    g_free(far);
    g_free(far_settings);
  }
  // Parses a command line with --backend (described by backend_help) and
  // --far, as parse() does, and checks their values.
  bool parse_line(const char *command, const char *parameters, const char *what,
                  const char *backend_help, bool posix, int argc, char **argv,
                  std::vector<std::string> *rest) {
    GOptionEntry entries[] = {
        {"backend", 'b', 0, G_OPTION_ARG_STRING, &backend, backend_help, "BACKEND"},
        {"far", 'f', 0, G_OPTION_ARG_STRING, &far, "echo (the default), pty or modbus", "FAR"},
        {"far-settings", 's', 0, G_OPTION_ARG_STRING, &far_settings,
         "the far end's line settings, e.g. 19200,8E1 (default: the near end's)", "BAUD,DPS"},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
    return parse(command, parameters, what, entries, posix, argc, argv, rest) && check();
  }
  // False with the message printed when a value is not one of the choices.
  bool check() {
    int value = 0;
    if (backend != nullptr) {
      if (!choose(kBackends, backend, &value)) {
        say(std::string("unknown backend \"") + backend + "\" (port-manager, direct)");
        return false;
      }
      chosen_backend = static_cast<Backend>(value);
    }
    if (far != nullptr) {
      if (!choose(kFars, far, &value)) {
        say(std::string("unknown far end \"") + far + "\" (echo, pty, modbus)");
        return false;
      }
      chosen_far = static_cast<Far>(value);
    }
    if (far_settings != nullptr) {
      jusim::LineSettings settings;
      std::string why;
      if (!jusim::LineSettings::parse(far_settings, &settings, &why)) {
        say("--far-settings: " + why);
        return false;
      }
      chosen_far_settings = settings;
    }
    return true;
  }
};

int exit_status(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return kNoDevice;
}

// The name of the program that pid runs now ("" when it cannot be read),
// and whether that is juserial-sim.
std::string program_of(pid_t pid) {
  const std::string cmdline = jusim::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  return cmdline.substr(0, cmdline.find('\0'));
}
bool is_juserial_sim(const std::string &program) {
  static const std::string kName = "juserial-sim";
  return program.size() >= kName.size() &&
         program.compare(program.size() - kName.size(), kName.size(), kName) == 0;
}

// Removes the scratch directories of juserial-sims that are gone: one that
// was killed (SIGKILL included) could not remove its own.
void remove_stale_devices() {
  const char *tmp = getenv("TMPDIR");
  const std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  DIR *dir = opendir(base.c_str());
  if (dir == nullptr) return;
  const size_t prefix = strlen(kDirPrefix);
  while (dirent64 *entry = readdir64(dir)) {
    const std::string name = entry->d_name;
    char *end = nullptr;
    const long owner =
        name.compare(0, prefix, kDirPrefix) == 0 ? strtol(name.c_str() + prefix, &end, 10) : 0;
    if (owner <= 0 || end == nullptr || *end != '-') continue;
    if (kill(static_cast<pid_t>(owner), 0) == 0 || errno == EPERM) {
      // A live owner (or one that cannot be read), unless its pid now
      // belongs to another program.
      const std::string program = program_of(static_cast<pid_t>(owner));
      if (program.empty() || is_juserial_sim(program)) continue;
    }
    jusim::remove_dir(base + "/" + name);
  }
  closedir(dir);
}

int command_run(int argc, char **argv) {
  DeviceOptions o;
  std::vector<std::string> command;
  if (!o.parse_line("run", "[--] COMMAND [ARG...]",
                    "Runs COMMAND on the simulated device once it is ready, and stops the device\n"
                    "when COMMAND ends.",
                    "port-manager (the default) or direct", true, argc, argv, &command)) {
    return kUsage;
  }
  if (command.empty()) {
    say("run: no COMMAND (see juserial-sim run --help)");
    return kUsage;
  }

  remove_stale_devices();
  Run run;
  run.loop = g_main_loop_new(nullptr, FALSE);
  int result = kNoDevice;
  {
    Device device;
    std::string why;
    add_signal_sources(&run);
    const bool started =
        device.start(o.chosen_backend, o.chosen_far, o.chosen_far_settings, locate(), &why);
    // A signal while the device started: stop without running COMMAND.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (run.stop_signal != 0) {
      result = 128 + run.stop_signal;
    } else if (!started) {
      say("the simulated device did not start: " + why);
    } else {
      std::vector<std::string> words = device.prefix;
      words.insert(words.end(), command.begin(), command.end());
      std::vector<char *> args;
      for (const std::string &w : words) args.push_back(const_cast<char *>(w.c_str()));
      args.push_back(nullptr);
      const pid_t pid = fork();
      if (pid == 0) {
        // COMMAND goes when juserial-sim does, even by SIGKILL.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        for (const std::string &entry : device.env) putenv(const_cast<char *>(entry.c_str()));
        execvp(args[0], args.data());
        fprintf(stderr, "juserial-sim: cannot run %s: %s\n", args[0], strerror(errno));
        _exit(errno == ENOENT ? 127 : 126);
      }
      if (pid < 0) {
        say(std::string("cannot start COMMAND: ") + strerror(errno));
      } else {
        run.pid = pid;
        g_child_watch_add(pid, on_command_exit, &run);
        g_main_loop_run(run.loop);
        result = exit_status(run.status);
      }
    }
  }
  if (run.kill_timer != 0) g_source_remove(run.kill_timer);
  g_main_loop_unref(run.loop);
  return result;
}

std::string shell_quote(const std::string &text) {
  gchar *quoted = g_shell_quote(text.c_str());
  std::string out = quoted;
  g_free(quoted);
  return out;
}

constexpr char kPidFile[] = "/juserial-sim.pid";

int command_start(int argc, char **argv) {
  DeviceOptions o;
  std::vector<std::string> rest;
  if (!o.parse_line("start", "",
                    "Starts the simulated device in the background and prints the export lines\n"
                    "for a shell: eval \"$(juserial-sim start)\".",
                    "port-manager (the only one here)", false, argc, argv, &rest))
    return kUsage;
  if (!rest.empty()) {
    say("start: unexpected \"" + rest[0] + "\"");
    return kUsage;
  }
  if (o.chosen_backend == Backend::kDirect) {
    say("start: the direct backend needs the mount namespace around the program itself; use "
        "\"juserial-sim run --backend direct -- $SHELL\" for a shell on it");
    return kUsage;
  }
  remove_stale_devices();
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return kNoDevice;
  fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) return kNoDevice;
  if (pid > 0) {
    // The background process writes the export lines once the device is
    // ready, or the reason why it is not.
    close(ready[1]);
    std::string text;
    char buffer[1024];
    ssize_t n;
    while ((n = read(ready[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) text.append(buffer, static_cast<size_t>(n));
    }
    close(ready[0]);
    waitpid(pid, nullptr, WNOHANG);
    if (text.compare(0, 3, "ok\n") != 0) {
      say("the simulated device did not start: " + (text.empty() ? "it ended" : text));
      return kNoDevice;
    }
    fputs(text.c_str() + 3, stdout);
    return 0;
  }
  close(ready[0]);
  setsid();
  Run run;
  run.loop = g_main_loop_new(nullptr, FALSE);
  add_signal_sources(&run);
  {
    Device device;
    std::string why;
    std::string report;
    if (!device.start(o.chosen_backend, o.chosen_far, o.chosen_far_settings, locate(), &why)) {
      report = why;
    } else {
      FILE *file = fopen((device.dir.path + kPidFile).c_str(), "w");
      if (file != nullptr) {
        fprintf(file, "%d\n", static_cast<int>(getpid()));
        fclose(file);
      }
      report = "ok\n";
      for (const std::string &entry : device.env) {
        const size_t eq = entry.find('=');
        report += "export " + entry.substr(0, eq + 1) + shell_quote(entry.substr(eq + 1)) + "\n";
      }
    }
    const int null = open("/dev/null", O_RDWR);
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) dup2(null, fd);
    close(null);
    (void)ju_io::write_all(ready[1], report.data(), report.size());
    close(ready[1]);
    if (report.compare(0, 3, "ok\n") == 0) g_main_loop_run(run.loop);
    unlink((device.dir.path + kPidFile).c_str());
  }
  g_main_loop_unref(run.loop);
  _exit(0);
}

// The line that gives the shell's VAR back without the DIRS start put first.
void print_restored(const char *var, const std::string &dirs) {
  std::string value = getenv(var) != nullptr ? getenv(var) : "";
  if (value.compare(0, dirs.size(), dirs) == 0) {
    value.erase(0, dirs.size());
    if (!value.empty() && value[0] == ':') value.erase(0, 1);
  }
  if (value.empty()) {
    printf("unset %s\n", var);
  } else {
    printf("export %s=%s\n", var, shell_quote(value).c_str());
  }
}

int command_stop(int argc, char **argv) {
  gchar *dir = nullptr;
  GOptionEntry entries[] = {{"dir", 'd', 0, G_OPTION_ARG_FILENAME, &dir,
                             "the device's directory (default: $JU_SIM_DIR)", "DIR"},
                            {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  std::vector<std::string> rest;
  if (!parse("stop", "",
             "Stops the simulated device that start started and prints the lines that\n"
             "undo its exports: eval \"$(juserial-sim stop)\".",
             entries, false, argc, argv, &rest))
    return kUsage;
  std::string path = dir != nullptr ? dir : (getenv("JU_SIM_DIR") ? getenv("JU_SIM_DIR") : "");
  g_free(dir);
  if (path.empty()) {
    say("stop: no JU_SIM_DIR in the environment (eval the lines that start printed) and no --dir");
    return kUsage;
  }
  const std::string text = jusim::read_file(path + kPidFile);
  const pid_t pid = static_cast<pid_t>(atoi(text.c_str()));
  // The pid must still be the juserial-sim that wrote it.
  if (pid <= 0 || !is_juserial_sim(program_of(pid))) {
    say("stop: no simulated device is running from " + path);
    return 1;
  }
  kill(pid, SIGTERM);
  for (int i = 0; i < 1000 && kill(pid, 0) == 0; ++i) jusim::sleep_ms(10);
  if (kill(pid, 0) == 0) {
    say("stop: the simulated device (process " + std::to_string(pid) + ") did not stop");
    return 1;
  }
  // The shell's LD_LIBRARY_PATH and PATH without what start put first.
  const Paths paths = locate();
  print_restored("LD_LIBRARY_PATH", paths.libraries());
  print_restored("PATH", paths.examples_dir);
  printf("unset VELMO_STORE JU_SIM_FAR JU_SIM_DIR\n");
  return 0;
}

int command_inject(int argc, char **argv) {
  gint down_ms = -1, ms = -1, count = -1;
  GOptionEntry entries[] = {
      {"down-ms", 0, 0, G_OPTION_ARG_INT, &down_ms, "restart: how long it is away (default 1000)",
       "N"},
      {"ms", 0, 0, G_OPTION_ARG_INT, &ms, "late: how late each reply comes", "N"},
      {"count", 0, 0, G_OPTION_ARG_INT, &count, "late: how many replies; noise: how many bytes",
       "K"},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  std::vector<std::string> rest;
  if (!parse("inject", "FAULT", kInjectHelp, entries, false, argc, argv, &rest)) return kUsage;
  if (rest.size() != 1) {
    say(rest.empty() ? "inject: no FAULT (restart, drop, busy, late, noise)"
                     : "inject: unexpected \"" + rest[1] + "\"");
    return kUsage;
  }
  const std::string &fault = rest[0];
  struct Rule {
    const char *fault;
    bool down_ms, ms, count;
  };
  constexpr Rule kRules[] = {{"restart", true, false, false},
                             {"drop", false, false, false},
                             {"busy", false, false, false},
                             {"late", false, true, true},
                             {"noise", false, false, true}};
  const Rule *rule = nullptr;
  for (const Rule &r : kRules) {
    if (fault == r.fault) rule = &r;
  }
  if (rule == nullptr) {
    say("inject: unknown fault \"" + fault + "\" (restart, drop, busy, late, noise)");
    return kUsage;
  }
  const struct {
    const char *name;
    gint value;
    bool allowed;
    gint lowest;
  } options[] = {{"--down-ms", down_ms, rule->down_ms, 0},
                 {"--ms", ms, rule->ms, 1},
                 {"--count", count, rule->count, 1}};
  for (const auto &o : options) {
    if (o.value != -1 && !o.allowed) {
      say("inject: " + fault + " takes no " + o.name);
      return kUsage;
    }
    if (o.value != -1 && o.value < o.lowest) {
      say(std::string("inject: ") + o.name + " must be at least " + std::to_string(o.lowest));
      return kUsage;
    }
  }
  if (rule->ms && ms == -1) {
    say("inject: late needs --ms N");
    return kUsage;
  }
  const int first = fault == "restart" ? (down_ms == -1 ? 1000 : down_ms)
                    : fault == "late"  ? ms
                                       : (count == -1 ? 1 : count);
  const int second = fault == "late" ? (count == -1 ? 1 : count) : 0;

  const char *dir = getenv("JU_SIM_DIR");
  if (dir == nullptr || *dir == '\0') {
    say("inject: no simulated device: JU_SIM_DIR is not set (run COMMAND under juserial-sim "
        "run, or eval the lines that juserial-sim start printed)");
    return 1;
  }
  const std::string path = std::string(dir) + Device::kControl;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    say(std::string("inject: no simulated device is running from ") + dir);
    if (fd >= 0) close(fd);
    return 1;
  }
  const std::string request =
      fault + " " + std::to_string(first) + " " + std::to_string(second) + "\n";
  std::string reply;
  if (ju_io::write_all(fd, request.data(), request.size()) == 0) {
    char buffer[512];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) reply.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  while (!reply.empty() && reply.back() == '\n') reply.pop_back();
  if (reply.empty()) {
    say(std::string("inject: the simulated device in ") + dir + " did not answer");
    return 1;
  }
  const int status = reply[0] - '0';
  if (status != 0) say("inject: " + (reply.size() > 2 ? reply.substr(2) : reply));
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "run") return command_run(argc - 1, argv + 1);
  if (command == "start") return command_start(argc - 1, argv + 1);
  if (command == "stop") return command_stop(argc - 1, argv + 1);
  if (command == "inject") return command_inject(argc - 1, argv + 1);
  if (command == "--version") {
    printf("juserial-sim %s\n", JU_VERSION);
    return 0;
  }
  if (command == "--help" || command == "-h") {
    printf("Usage: juserial-sim run|start|stop|inject [OPTION...]\n\n%s\n\ninject: %s\n\n%s\n",
           kSummary, kInjectHelp, kEnvironment);
    return 0;
  }
  fprintf(stderr, "Usage: juserial-sim run|start|stop|inject [OPTION...]\n\n%s\n", kSummary);
  return kUsage;
}
