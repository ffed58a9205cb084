// juserial-sim: plays the device on a PC so that an application can be run
// and tested without it. The device is the stand-in parameter service (a
// store file), a socat pty pair as the serial line, ser2net as the port
// manager's TCP server (port-manager backend) or the line's near end at
// "/dev/ttyS1" in a private mount namespace (direct backend), and a peer on
// the line's far end.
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
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "simdevice.h"

namespace {

// The exit status when the device itself could not be started.
constexpr int kNoDevice = 125;
constexpr int kUsage = 2;
// How long COMMAND has to end after a forwarded signal before SIGKILL.
constexpr guint kGraceSeconds = 5;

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
    "\n"
    "Options of run and start:\n"
    "  -b, --backend=port-manager|direct      the device's backend (start: port-manager)\n"
    "  -f, --far=echo|pty|modbus              the far end of the line (default echo)\n"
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
    "  JU_SIM_DIR       (start only) the device's directory, for stop\n"
    "\n"
    "Backends:\n"
    "  port-manager  a \"root.PortManager\" group whose listener is ser2net's on\n"
    "                127.0.0.1, bridging to the near end of the serial line\n"
    "  direct        the near end at \"/dev/ttyS1\" in a private mount namespace in\n"
    "                which COMMAND runs (needs root or user namespaces)\n"
    "Far ends:\n"
    "  echo    sends back every byte\n"
    "  pty     left to COMMAND, at $JU_SIM_FAR\n"
    "  modbus  a Modbus RTU server at 8N1: unit 1, holding registers 0 to 99 hold\n"
    "          1000 + their address, any other address is an exception\n"
    "\n"
    "Exit status: COMMAND's (128 + the signal that ended it), 125 when the device\n"
    "could not be started, 2 for a malformed command line.\n"
    "Nothing here ever goes on the device.";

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

// Messages go to standard error because start and stop print lines on standard output that a shell
// evaluates.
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
  // Cuts off the program's name: "/usr/bin/juserial-sim" leaves "/usr/bin". Comparing that with
  // the build directory tells the two layouts apart, and the installed paths are taken relative to
  // it, so the installed tree can be moved as a whole.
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
  // An empty variable is treated like an unset one: a trailing colon would add an empty entry,
  // which search paths take as the current directory.
  return dirs + (old != nullptr && *old != '\0' ? ":" + std::string(old) : "");
}

// Both far-end peers remove their watch when the line is gone (socat
// ended), so that the loop does not spin on it; data is the watch's id.
gboolean lost_far_end(const char *peer, gpointer watch) {
  say(std::string(peer) + " lost the far end of the line");
  *static_cast<guint *>(watch) = 0;
  // The id was cleared because the source ends with this return; ~Device would otherwise remove an
  // id that no longer exists.
  return G_SOURCE_REMOVE;
}

gboolean on_echo(gint fd, GIOCondition, gpointer watch) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      if (ju_io::write_all(fd, buffer, static_cast<size_t>(n)) != 0) break;
      continue;
    }
    if (n < 0 && errno == EAGAIN) return G_SOURCE_CONTINUE;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  return lost_far_end("the echo peer", watch);
}

// The Modbus RTU server on the far end. libmodbus runs on the descriptor
// the pair opened: modbus_connect would open the path itself.
struct ModbusServer {
  ModbusServer() = default;
  ~ModbusServer() {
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
    // Only holding registers 0..99 exist: any other address (and any other
    // table) is answered with an "Illegal data address" exception.
    map = modbus_mapping_new_start_address(0, 0, 0, 0, 0, kRegisters, 0, 0);
    if (map == nullptr) return false;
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
    if (length > 0) modbus_reply(self->ctx, request, length, self->map);
    if (length < 0 && (errno == EIO || errno == ECONNRESET)) {
      return lost_far_end("the Modbus server", self->watch);
    }
    return G_SOURCE_CONTINUE;
  }

  modbus_t *ctx = nullptr;
  modbus_mapping_t *map = nullptr;
  guint *watch = nullptr;
};

// Everything the simulated device consists of, stopped in reverse order
// when it goes.
struct Device {
  Device() = default;
  ~Device() {
    if (far_watch != 0) g_source_remove(far_watch);
  }
  Device(const Device &) = delete;
  Device &operator=(const Device &) = delete;

  // Starts the device; false with the reason in *why.
  bool start(Backend backend, Far far, const Paths &paths, std::string *why) {
    std::vector<std::string> programs = {"socat"};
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
    pair = std::make_unique<jusim::PtyPair>(dir.path, far != Far::kPty);
    if (!pair->ok) {
      *why = "the serial line (a socat pty pair) did not start" + log_tail(dir.path + "/socat.log");
      return false;
    }
    store = dir.path + "/device.params";
    if (backend == Backend::kPortManager) {
      bridge = std::make_unique<jusim::Ser2net>(dir.path, pair->near_path);
      if (!bridge->ok) {
        *why = "ser2net did not listen on 127.0.0.1" + log_tail(bridge->log_path);
        return false;
      }
    } else if (!namespace_works(paths.with_ttys1, why)) {
      return false;
    }
    if (!jusim::write_store(store, backend == Backend::kPortManager, bridge ? bridge->port : 0)) {
      *why = "cannot write " + store;
      return false;
    }
    if (far == Far::kEcho) {
      far_watch = g_unix_fd_add(pair->far_fd, G_IO_IN, on_echo, &far_watch);
    } else if (far == Far::kModbus) {
      if (!modbus.start(pair->far_fd, pair->far_path)) {
        *why = std::string("the Modbus server did not start: ") + modbus_strerror(errno);
        return false;
      }
      modbus.watch = &far_watch;
      far_watch = g_unix_fd_add(pair->far_fd, G_IO_IN, ModbusServer::on_request, &modbus);
    } else {
      env.push_back("JU_SIM_FAR=" + pair->far_path);
    }
    env.push_back("VELMO_STORE=" + store);
    env.push_back("LD_LIBRARY_PATH=" + prepended(paths.libraries(), "LD_LIBRARY_PATH"));
    env.push_back("PATH=" + prepended(paths.examples_dir, "PATH"));
    if (backend == Backend::kDirect) prefix = {paths.with_ttys1, pair->near_path};
    return true;
  }

  // The helper exits 77 when no mount namespace can be had: try it once
  // with a command that does nothing, so that COMMAND's own 77 means its own.
  bool namespace_works(const std::string &helper, std::string *why) {
    jusim::Process probe;
    const std::string log = dir.path + "/namespace.log";
    if (!probe.start({helper, pair->near_path, "true"}, log)) {
      *why = "cannot run " + helper;
      return false;
    }
    const int status = probe.wait(10000);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    *why = "\"/dev/ttyS1\" cannot be made in a private mount namespace" + log_tail(log);
    return false;
  }

  jusim::TempDir dir{"juserial-sim"};
  std::unique_ptr<jusim::PtyPair> pair;
  std::unique_ptr<jusim::Ser2net> bridge;
  ModbusServer modbus;
  guint far_watch = 0;
  std::string store;
  std::vector<std::string> env;     // NAME=value for the program on the device
  std::vector<std::string> prefix;  // words before COMMAND (the namespace helper)
};

// State shared by the main loop's callbacks. pid is positive only while COMMAND runs;
// command_start never sets it, so there a signal ends the loop directly.
struct Run {
  GMainLoop *loop = nullptr;
  pid_t pid = -1;
  int status = -1;
  guint kill_timer = 0;
  int stop_signal = 0;  // a signal that came while no COMMAND ran
};

// The watch has reaped the child, so its pid may be given to another process; resetting pid stops
// forward and on_grace_over from signalling it.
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
  // Each signal is passed on, but only the first starts the timer: a second one two seconds later
  // does not extend the five seconds COMMAND has before SIGKILL.
  if (run->pid > 0) {
    kill(run->pid, Signal);
    if (run->kill_timer == 0)
      run->kill_timer = g_timeout_add_seconds(kGraceSeconds, on_grace_over, run);
  } else {
    // command_run looks at stop_signal once the device has started or failed to. Quitting the loop
    // is what ends the background process of start.
    run->stop_signal = Signal;
    g_main_loop_quit(run->loop);
  }
  return G_SOURCE_CONTINUE;
}

// With these in place a signal no longer ends the process on the spot, which would skip ~Device
// and leave the scratch directory behind.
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
  // With posix true, parsing stops at the first word that is not an option, so in "run -f pty sh
  // -c ls" the -c is left for COMMAND.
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
    // The ellipsis is three bytes in UTF-8, hence the 3. The search restarts from the front each
    // time and ends because the replacement holds no ellipsis.
    for (size_t at; (at = out.find("\u2026")) != std::string::npos;) out.replace(at, 3, "...");
    fputs(out.c_str(), stdout);
    g_option_context_free(context);
    exit(0);
  }
  g_option_context_free(context);
  for (int i = 1; ok && i < count; ++i) rest->push_back(words[i]);
  // GLib can leave the "--" that separates COMMAND from the options; left in, it would be taken
  // for COMMAND itself. Only the first is dropped, so a later "--" still reaches COMMAND.
  if (!rest->empty() && (*rest)[0] == "--") rest->erase(rest->begin());
  return ok;
}

struct DeviceOptions {
  gchar *backend = nullptr;
  gchar *far = nullptr;
  Backend chosen_backend = Backend::kPortManager;
  Far chosen_far = Far::kEcho;

  ~DeviceOptions() {
    g_free(backend);
    g_free(far);
  }
  // Parses a command line with --backend (described by backend_help) and
  // --far, as parse() does, and checks their values.
  bool parse_line(const char *command, const char *parameters, const char *what,
                  const char *backend_help, bool posix, int argc, char **argv,
                  std::vector<std::string> *rest) {
    GOptionEntry entries[] = {
        {"backend", 'b', 0, G_OPTION_ARG_STRING, &backend, backend_help, "BACKEND"},
        {"far", 'f', 0, G_OPTION_ARG_STRING, &far, "echo (the default), pty or modbus", "FAR"},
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
    return true;
  }
};

// A COMMAND killed by SIGTERM, signal 15, gives 143, as shells report it. A wait status that is
// neither an exit nor a death by signal gives 125.
int exit_status(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return kNoDevice;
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

  Run run;
  run.loop = g_main_loop_new(nullptr, FALSE);
  int result = kNoDevice;
  {
    Device device;
    std::string why;
    add_signal_sources(&run);
    const bool started = device.start(o.chosen_backend, o.chosen_far, locate(), &why);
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
    if (!device.start(o.chosen_backend, o.chosen_far, locate(), &why)) {
      report = why;
    } else {
      FILE *file = fopen((device.dir.path + kPidFile).c_str(), "w");
      if (file != nullptr) {
        fprintf(file, "%d\n", static_cast<int>(getpid()));
        fclose(file);
      }
      report = "ok\n";
      device.env.push_back("JU_SIM_DIR=" + device.dir.path);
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
  // With "/s:/l" as DIRS, "/s:/l:/usr/lib" becomes "/usr/lib". A value that does not begin with
  // DIRS, as when something was put before them later, is printed as it is.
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
  const std::string cmdline = jusim::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  const std::string name = cmdline.substr(0, cmdline.find('\0'));
  if (pid <= 0 || name.size() < 12 || name.compare(name.size() - 12, 12, "juserial-sim") != 0) {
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

}  // namespace

int main(int argc, char **argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "run") return command_run(argc - 1, argv + 1);
  if (command == "start") return command_start(argc - 1, argv + 1);
  if (command == "stop") return command_stop(argc - 1, argv + 1);
  if (command == "--version") {
    printf("juserial-sim %s\n", JU_VERSION);
    return 0;
  }
  if (command == "--help" || command == "-h") {
    printf("Usage: juserial-sim run|start|stop [OPTION...]\n\n%s\n\n%s\n", kSummary, kEnvironment);
    return 0;
  }
  fprintf(stderr, "Usage: juserial-sim run|start|stop [OPTION...]\n\n%s\n", kSummary);
  return kUsage;
}
