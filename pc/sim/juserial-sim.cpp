// juserial-sim: plays the device on a PC so that an application can be run
// and tested without it. The device (device.h) is the stand-in parameter
// service (a store file), a pty pair of its own as the serial line, ser2net
// as the port manager's TCP server (port-manager backend) or the line's near
// end at "/dev/ttyS1" in a private mount namespace (direct backend), and a
// peer on the line's far end. Here: the commands and their help.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "device.h"
#include "faults.h"
#include "messages.h"
#include "simdevice.h"

namespace {

using jusim::Backend;
using jusim::Device;
using jusim::Far;
using jusim::Paths;
using jusim::say;

// The exit status when the device itself could not be started.
constexpr int kNoDevice = 125;
// Device::inject starts its reply with the same 2 for a fault it cannot stage, so inject exits
// with 2 in both cases.
constexpr int kUsage = 2;
// How long COMMAND has to end after a forwarded signal before SIGKILL.
constexpr guint kGraceSeconds = 5;
// The commands' summary, with inject's faults named from their table.
std::string summary() {
  // Built at run time because fault_names() reads the fault table: a new row there appears in this
  // text by itself.
  return std::string(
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
             "                                         (") +
         jusim::fault_names() +
         ")\n"
         "\n"
         "Options of run and start:\n"
         "  -b, --backend=port-manager|direct      the device's backend (start: port-manager)\n"
         "  -f, --far=echo|pty|modbus              the far end of the line (default echo)\n"
         "  -s, --far-settings=BAUD,DPS            the far end's line settings, e.g. 19200,8E1\n"
         "                                         (default: whatever the near end runs)\n"
         "      --far-slave=N                      the Modbus far end's slave address\n"
         "                                         (1 to 247, default 1)\n"
         "  -p, --pace=on|off                      on (default): bytes cross at the line's\n"
         "                                         rate; off: as fast as they come\n"
         "\n"
         "\"juserial-sim COMMAND --help\" describes each.\n"
         "\n"
         "Options of juserial-sim itself:\n"
         "  -h, --help                             show this help and exit\n"
         "  -V, --version                          show the version and exit";
}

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
    "                which COMMAND runs (needs root or user namespaces). It starts\n"
    "                at the terminal driver's defaults (9600 8N1, canonical mode,\n"
    "                echo) and keeps what a program applies, 7 data bits and\n"
    "                parity too (a library preloaded into COMMAND keeps them for\n"
    "                the pty, which has neither): the near end's settings.\n"
    "Far ends:\n"
    "  echo    sends back every byte\n"
    "  pty     left to COMMAND, at $JU_SIM_FAR\n"
    "  modbus  a Modbus RTU server, unit 1 (--far-slave): at addresses 0 to 99,\n"
    "          holding registers hold 1000 + their address, input registers\n"
    "          2000 + theirs, coils are on at odd addresses, discrete inputs where\n"
    "          the address is a multiple of 3; writes to holding registers and coils\n"
    "          are kept for the run. Holding register 1000 (read-only) holds the\n"
    "          number of requests answered before this one (modulo 65536). Any\n"
    "          other address is answered with the \"Illegal data address\"\n"
    "          exception; requests for other units get no answer\n"
    "Line settings: when the two ends' settings differ, every byte is garbled in\n"
    "both directions (XOR 0xA5 toward the far end, 0x3C toward the near end), as\n"
    "a UART with the wrong settings garbles it. The line has a rate: bytes\n"
    "cross each way no faster than start, data, parity and stop bits at the near\n"
    "end's baud rate (64 KiB at 115200 8N1: 5.7 s); --pace off carries them at once.\n"
    "\n"
    "The emulated board of the project's tests plays the same device on a real\n"
    "UART; its fidelity stage holds the two to each other.\n"
    "\n"
    "Exit status: COMMAND's (128 + the signal that ended it), 125 when the device\n"
    "could not be started, 2 for a malformed command line.\n"
    "Nothing here ever goes on the device.";

// One word an option accepts. The enum value is kept as an int so that choose() and names() serve
// both tables; choose_device casts it back to the enum the table was made from.
struct Choice {
  const char *name;
  int value;
};
constexpr Choice kBackends[] = {{"port-manager", static_cast<int>(Backend::kPortManager)},
                                {"direct", static_cast<int>(Backend::kDirect)}};
constexpr Choice kFars[] = {{"echo", static_cast<int>(Far::kEcho)},
                            {"pty", static_cast<int>(Far::kPty)},
                            {"modbus", static_cast<int>(Far::kModbus)}};

// Looks text up in table by exact, case-sensitive match. *value is written only on a match, so
// after false it still holds what it held before.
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

// The choices' names, for a message: "a, b, c".
template <size_t N>
std::string names(const Choice (&table)[N]) {
  std::string text;
  for (const Choice &c : table) {
    text += text.empty() ? "" : ", ";
    text += c.name;
  }
  return text;
}

// Where the stand-in client and the namespace helper are: beside this build
// when juserial-sim runs from its build tree, else relative to where it was
// installed.
Paths locate() {
  char exe[PATH_MAX];
  // readlink adds no terminating NUL and returns the length, so the string is built from n. A
  // failure leaves dir empty, and the substr below then keeps it empty.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string dir = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
  dir = dir.substr(0, dir.rfind('/'));
  // The directory alone decides: "/usr/bin/juserial-sim" gives "/usr/bin", which is compared with
  // the build directory fixed at compile time. Both returns fill Paths by position, so their order
  // must follow the struct's fields: uart_attributes, standin_dir, with_ttys1, library_dir,
  // examples_dir.
  if (dir == JU_SIM_BUILD_DIR) {
    return {JU_SIM_BUILD_UART, JU_SIM_BUILD_STANDIN, JU_SIM_BUILD_HELPER, JU_SIM_BUILD_LIBRARY,
            JU_SIM_BUILD_EXAMPLES};
  }
  return {dir + "/" + JU_SIM_INSTALLED_UART, dir + "/" + JU_SIM_INSTALLED_STANDIN,
          dir + "/" + JU_SIM_INSTALLED_HELPER, dir + "/" + JU_SIM_INSTALLED_LIBRARY,
          dir + "/" + JU_SIM_INSTALLED_EXAMPLES};
}

// DIRS, then what the variable VAR holds now, as a search path.
struct Run {
  GMainLoop *loop = nullptr;
  // Above 0 only while command_run has a COMMAND going. In command_start it stays -1, which is
  // what makes forward() end the loop there instead of passing the signal on.
  pid_t pid = -1;
  int status = -1;
  guint kill_timer = 0;
  int stop_signal = 0;  // a signal that came while no COMMAND ran
};

// GLib has reaped the child by the time this runs, so the pid may be reused: clearing it keeps
// forward() and on_grace_over() from signalling a stranger. The status is the raw wait status,
// which exit_status() decodes later.
void on_command_exit(GPid, gint status, gpointer data) {
  auto *run = static_cast<Run *>(data);
  run->status = status;
  run->pid = -1;
  g_main_loop_quit(run->loop);
}

gboolean on_grace_over(gpointer data) {
  auto *run = static_cast<Run *>(data);
  // Returning G_SOURCE_REMOVE destroys this source, so its id is cleared first; command_run would
  // otherwise remove a source that no longer exists.
  run->kill_timer = 0;
  if (run->pid > 0) {
    kill(run->pid, SIGKILL);
  }
  return G_SOURCE_REMOVE;
}

// A GLib source callback gets only its data pointer, not the signal's number, so the number is a
// template argument and each signal has its own instance.
template <int Signal>
gboolean forward(gpointer data) {
  auto *run = static_cast<Run *>(data);
  if (run->pid > 0) {
    kill(run->pid, Signal);
    // The first signal starts the grace period. Later ones still reach COMMAND but do not push the
    // SIGKILL back: with signals at 0 s and 3 s it comes at 5 s.
    if (run->kill_timer == 0) {
      run->kill_timer = g_timeout_add_seconds(kGraceSeconds, on_grace_over, run);
    }
  } else {
    // No COMMAND to pass it to. command_run looks at stop_signal after the device has started and
    // skips COMMAND; in command_start, quitting the loop is the normal way to stop the background
    // device.
    run->stop_signal = Signal;
    g_main_loop_quit(run->loop);
  }
  return G_SOURCE_CONTINUE;
}

// The callbacks run from the main loop, not in signal context, so they may use GLib and change Run
// freely. The source ids are not kept: the sources stay until the process ends, and run must
// outlive every later turn of the loop.
void add_signal_sources(Run *run) {
  g_unix_signal_add(SIGINT, forward<SIGINT>, run);
  g_unix_signal_add(SIGTERM, forward<SIGTERM>, run);
  g_unix_signal_add(SIGHUP, forward<SIGHUP>, run);
}

// Parses a command's options; false (with the message printed) on a
// malformed command line. Leaves what follows the options in *rest. The
// help ends with kEnvironment when environment is true.
bool parse(const char *command, const char *parameters, const char *what, GOptionEntry *entries,
           bool posix, int argc, char **argv, std::vector<std::string> *rest,
           bool environment = true) {
  GOptionContext *context = g_option_context_new(parameters);
  // Also serves as argv[0] below, by pointer, so it has to live until the parsing and the help
  // text are done.
  const std::string summary = std::string("juserial-sim ") + command;
  g_option_context_set_summary(context, what);
  // What the program on the device finds, for the commands that make one.
  if (environment) {
    g_option_context_set_description(context, kEnvironment);
  }
  g_option_context_add_main_entries(context, entries, nullptr);
  // GLib's own help would print its ellipsis as "?" in the C locale.
  gboolean help = FALSE;
  const GOptionEntry help_entry[] = {
      {"help", 'h', 0, G_OPTION_ARG_NONE, &help, "show this help and exit", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  g_option_context_add_main_entries(context, help_entry, nullptr);
  // GLib's built-in --help would print and exit inside g_option_context_parse. With it off, the
  // entry above only sets help, and the text can be edited before it is printed.
  g_option_context_set_help_enabled(context, FALSE);
  // With posix set, parsing stops at the first word that is no option, so in "run ls -l" the -l
  // stays with COMMAND. Without it, options are also found after other words, as in "inject late
  // --ms 200".
  g_option_context_set_strict_posix(context, posix);
  // argv[0] becomes "juserial-sim COMMAND" in messages and --help.
  std::vector<char *> args = {const_cast<char *>(summary.c_str())};
  for (int i = 1; i < argc; ++i) {
    args.push_back(argv[i]);
  }
  int count = static_cast<int>(args.size());
  char **words = args.data();
  GError *error = nullptr;
  // Parsing takes the recognized options out of words and lowers count; what stays behind is
  // argv[0] and the words for the caller.
  const bool ok = g_option_context_parse(context, &count, &words, &error) != 0;
  if (!ok) {
    say(error->message);
    g_error_free(error);
  }
  if (ok && help) {
    gchar *text = g_option_context_get_help(context, TRUE, nullptr);
    std::string out = text;
    g_free(text);
    // The ellipsis takes three bytes in UTF-8, as many as the three dots that replace it, hence
    // the 3.
    for (size_t at; (at = out.find("\u2026")) != std::string::npos;) {
      out.replace(at, 3, "...");
    }
    (void)fputs(out.c_str(), stdout);
    g_option_context_free(context);
    // Leaves from inside the parser, without running the callers' destructors. Each command parses
    // before it creates a Device, so no device is up at this point.
    exit(0);
  }
  g_option_context_free(context);
  // Index 0 is the made-up program name. After an error nothing is copied, so *rest stays as the
  // caller passed it.
  for (int i = 1; ok && i < count; ++i) {
    rest->push_back(words[i]);
  }
  // GLib leaves a "--" in place when a word after it starts with a dash: "run -- ls -l" arrives
  // here as "--", "ls", "-l". Only the leading one goes, so that a later "--" still reaches
  // COMMAND.
  if (!rest->empty() && (*rest)[0] == "--") {
    rest->erase(rest->begin());
  }
  return ok;
}

// What --backend, --far and --far-settings chose.
struct DeviceChoice {
  // These values stand when an option is not given, so they must agree with the defaults the help
  // texts name. An empty far_settings makes Device::mismatched() false, whatever the near end
  // runs.
  Backend backend = Backend::kPortManager;
  Far far = Far::kEcho;
  std::optional<jusim::LineSettings> far_settings;
  int far_slave = 1;
  bool paced = true;
};

// The options' values (nullptr: not given) into *out; false with the
// message printed when a value is not one of the choices.
bool choose_device(const char *backend, const char *far, const char *far_settings,
                   const char *far_slave, const char *pace, DeviceChoice *out) {
  // Checks the options one after the other and stops at the first bad one. Fields of *out set
  // before that keep their new values, so after false the caller must not use *out; both commands
  // return kUsage then.
  int value = 0;
  if (pace != nullptr) {
    if (strcmp(pace, "on") != 0 && strcmp(pace, "off") != 0) {
      say(std::string("unknown pacing '") + pace + "' (use one of: on, off)");
      return false;
    }
    out->paced = strcmp(pace, "on") == 0;
  }
  if (backend != nullptr) {
    if (!choose(kBackends, backend, &value)) {
      say(std::string("unknown backend '") + backend + "' (use one of: " + names(kBackends) + ")");
      return false;
    }
    out->backend = static_cast<Backend>(value);
  }
  if (far != nullptr) {
    if (!choose(kFars, far, &value)) {
      say(std::string("unknown far end '") + far + "' (use one of: " + names(kFars) + ")");
      return false;
    }
    out->far = static_cast<Far>(value);
  }
  if (far_settings != nullptr) {
    // Parsed into a local first, so out->far_settings stays empty unless the whole text was valid.
    jusim::LineSettings settings;
    std::string why;
    if (!jusim::parse_line_settings(far_settings, &settings, &why)) {
      say("--far-settings: " + why);
      return false;
    }
    out->far_settings = settings;
  }
  if (far_slave != nullptr) {
    guint64 slave = 0;
    // Takes a plain decimal number only: a sign, a space or trailing characters fail as a value
    // outside 1 to 247 does. The upper bound also makes the cast to int below exact.
    if (!g_ascii_string_to_unsigned(far_slave, 10, 1, 247, &slave, nullptr)) {
      say(std::string("invalid slave address '") + far_slave + "' (use 1 to 247)");
      return false;
    }
    out->far_slave = static_cast<int>(slave);
  }
  return true;
}

// Parses a command line with --backend (described by backend_help), --far
// and --far-settings, as parse() does, and checks their values.
bool parse_device_line(const char *command, const char *parameters, const char *what,
                       const char *backend_help, bool posix, int argc, char **argv,
                       std::vector<std::string> *rest, DeviceChoice *out) {
  // GLib allocates a string for each option it finds, and this function owns them. choose_device
  // only reads them while it runs, so they are freed here on success and failure alike; g_free
  // ignores the null ones.
  gchar *backend = nullptr;
  gchar *far = nullptr;
  gchar *far_settings = nullptr;
  gchar *far_slave = nullptr;
  gchar *pace = nullptr;
  GOptionEntry entries[] = {
      {"backend", 'b', 0, G_OPTION_ARG_STRING, &backend, backend_help, "BACKEND"},
      {"far", 'f', 0, G_OPTION_ARG_STRING, &far, "echo (the default), pty or modbus", "FAR"},
      {"far-settings", 's', 0, G_OPTION_ARG_STRING, &far_settings,
       "the far end's line settings, e.g. 19200,8E1 (default: the near end's)", "BAUD,DPS"},
      {"far-slave", 0, 0, G_OPTION_ARG_STRING, &far_slave,
       "the Modbus far end's slave address, 1 to 247 (default 1)", "N"},
      {"pace", 'p', 0, G_OPTION_ARG_STRING, &pace,
       "on (the default): bytes cross no faster than the line's settings allow; off: at once",
       "on|off"},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  // The && matters: after a parse error its message is already printed, and choose_device must not
  // add a second one.
  const bool ok = parse(command, parameters, what, entries, posix, argc, argv, rest) &&
                  choose_device(backend, far, far_settings, far_slave, pace, out);
  g_free(far_slave);
  g_free(pace);
  g_free(backend);
  g_free(far);
  g_free(far_settings);
  return ok;
}

// Turns a raw wait status into a shell-style one: exit(3) gives 3, death by SIGTERM (15) gives
// 143. Anything that is neither, such as Run's initial -1, falls through to kNoDevice.
int exit_status(int wait_status) {
  if (WIFEXITED(wait_status)) {
    return WEXITSTATUS(wait_status);
  }
  if (WIFSIGNALED(wait_status)) {
    return 128 + WTERMSIG(wait_status);
  }
  return kNoDevice;
}

// The name of the program that pid runs now ("" when it cannot be read),
// and whether that is juserial-sim.
std::string program_of(pid_t pid) {
  // The kernel separates the arguments in cmdline with NUL bytes, so the text up to the first one
  // is argv[0], with or without a directory as the program was called.
  const std::string cmdline = jusim::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  return cmdline.substr(0, cmdline.find('\0'));
}
bool is_juserial_sim(const std::string &program) {
  static const std::string kName = "juserial-sim";
  // Only the end is compared, so "juserial-sim" and "/usr/bin/juserial-sim" both match. The size
  // check comes first because the subtraction in the next line would wrap around for a shorter
  // name.
  return program.size() >= kName.size() &&
         program.compare(program.size() - kName.size(), kName.size(), kName) == 0;
}

// Removes the scratch directories of juserial-sims that are gone: one that
// was killed (SIGKILL included) could not remove its own.
void remove_stale_devices() {
  const char *tmp = getenv("TMPDIR");
  const std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  DIR *dir = opendir(base.c_str());
  if (dir == nullptr) {
    return;
  }
  const size_t prefix = strlen(jusim::kDirPrefix);
  while (dirent64 *entry = readdir64(dir)) {
    const std::string name = entry->d_name;
    char *end = nullptr;
    // For "juserial-sim-1234-abcdef" strtol yields 1234 and leaves end at the second dash. A name
    // without the prefix gives owner 0, and one with no dash after the number fails the check on
    // *end; neither is touched.
    const long owner = name.compare(0, prefix, jusim::kDirPrefix) == 0
                           ? strtol(name.c_str() + prefix, &end, 10)
                           : 0;
    if (owner <= 0 || end == nullptr || *end != '-') {
      continue;
    }
    // Signal 0 delivers nothing and only tests whether the process exists; EPERM means it does but
    // belongs to another user. When the pid is gone, the check of its program is skipped and the
    // directory is removed.
    if (kill(static_cast<pid_t>(owner), 0) == 0 || errno == EPERM) {
      // A live owner (or one that cannot be read), unless its pid now
      // belongs to another program.
      const std::string program = program_of(static_cast<pid_t>(owner));
      // An unreadable program name counts as a live owner: leaving a stale directory behind costs
      // less than deleting one in use.
      if (program.empty() || is_juserial_sim(program)) {
        continue;
      }
    }
    std::string stale = base;
    stale += '/';
    stale += name;
    jusim::remove_dir(stale);
  }
  closedir(dir);
}

int command_run(int argc, char **argv) {
  DeviceChoice o;
  std::vector<std::string> command;
  if (!parse_device_line(
          "run", "[--] COMMAND [ARG...]",
          "Runs COMMAND on the simulated device once it is ready, and stops the device\n"
          "when COMMAND ends.",
          "port-manager (the default) or direct", true, argc, argv, &command, &o)) {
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
    // Lives in a block of its own so that the device is torn down before the loop is released and
    // before the status goes back to main.
    Device device;
    std::string why;
    // Must come before start(): from here on a signal is held for the main loop instead of killing
    // the process, which would leave the device's directory behind.
    add_signal_sources(&run);
    const bool started =
        device.start(o.backend, o.far, o.far_settings, o.paced, o.far_slave, locate(), &why);
    // A signal while the device started: stop without running COMMAND.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    // Tested before started, so that an interrupted start reports the signal even if the start
    // failed as well: SIGINT (2) gives 130.
    if (run.stop_signal != 0) {
      result = 128 + run.stop_signal;
    } else if (!started) {
      say("the simulated device did not start: " + why);
    } else {
      // On the direct backend the prefix is the namespace helper and the near end's path, and
      // COMMAND follows as the helper's arguments. On the port-manager backend it is empty and
      // COMMAND is executed directly.
      std::vector<std::string> words = device.prefix();
      words.insert(words.end(), command.begin(), command.end());
      std::vector<char *> args;
      args.reserve(words.size() + 1);
      for (const std::string &w : words) {
        // The pointers refer to the strings inside words, so words must not change until execvp;
        // the null pointer added after the loop ends the list, as execvp requires.
        args.push_back(const_cast<char *>(w.c_str()));
      }
      args.push_back(nullptr);
      const pid_t pid = fork();
      if (pid == 0) {
        // COMMAND goes when juserial-sim does, even by SIGKILL.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // putenv stores the pointer itself, not a copy. The strings belong to the child's copy of
        // device, which stays in place until the exec. This loop runs before execvp because execvp
        // searches the PATH set here, with the examples' directory first.
        for (const std::string &entry : device.env()) {
          putenv(const_cast<char *>(entry.c_str()));
        }
        execvp(args[0], args.data());
        (void)fprintf(stderr, "juserial-sim: cannot run %s: %s\n", args[0], strerror(errno));
        // _exit rather than return or exit: the child holds a copy of device, and running its
        // destructor here would tear down what the parent still uses.
        _exit(errno == ENOENT ? 127 : 126);
      }
      if (pid < 0) {
        say(std::string("cannot start COMMAND: ") + strerror(errno));
      } else {
        // Signal callbacks run only from the loop below, so one that arrives between fork and this
        // line still finds the pid set and is forwarded to COMMAND.
        run.pid = pid;
        g_child_watch_add(pid, on_command_exit, &run);
        // This loop also serves the far end of the line while COMMAND runs, so anything that
        // blocks it stalls the simulated device too. on_command_exit ends it.
        g_main_loop_run(run.loop);
        result = exit_status(run.status);
      }
    }
  }
  // Still set when COMMAND ended within the grace period, so the SIGKILL timer is pending and has
  // to go; it points at run, which ends with this function.
  if (run.kill_timer != 0) {
    g_source_remove(run.kill_timer);
  }
  g_main_loop_unref(run.loop);
  return result;
}

std::string shell_quote(const std::string &text) {
  // Values go through the shell's eval, so spaces and special characters must survive: it's
  // becomes 'it'\''s'. GLib allocates the result, hence the copy and the g_free.
  gchar *quoted = g_shell_quote(text.c_str());
  std::string out = quoted;
  g_free(quoted);
  return out;
}

// Appended directly to the device's directory, hence the leading slash. start writes it and stop
// reads it, so both must use this name.
constexpr char kPidFile[] = "/juserial-sim.pid";

int command_start(int argc, char **argv) {
  DeviceChoice o;
  std::vector<std::string> rest;
  if (!parse_device_line(
          "start", "",
          "Starts the simulated device in the background and prints the export lines\n"
          "for a shell: eval \"$(juserial-sim start)\".",
          "port-manager (the only one here)", false, argc, argv, &rest, &o)) {
    return kUsage;
  }
  if (!rest.empty()) {
    say("start: unexpected \"" + rest[0] + "\"");
    return kUsage;
  }
  if (o.backend == Backend::kDirect) {
    say("start: the direct backend needs the mount namespace around the program itself; use "
        "\"juserial-sim run --backend direct -- $SHELL\" for a shell on it");
    return kUsage;
  }
  remove_stale_devices();
  int ready[2];
  // The parent reads until end of file, which comes only when every copy of the write end is
  // closed. Close-on-exec keeps programs that the device starts from holding one open.
  if (pipe2(ready, O_CLOEXEC) != 0) {
    return kNoDevice;
  }
  (void)fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) {
    return kNoDevice;
  }
  if (pid > 0) {
    // The background process writes the export lines once the device is
    // ready, or the reason why it is not.
    close(ready[1]);
    std::string text;
    char buffer[1024];
    ssize_t n;
    while ((n = read(ready[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) {
        text.append(buffer, static_cast<size_t>(n));
      }
    }
    close(ready[0]);
    // Collects the background process if it has already ended after a failed start. WNOHANG
    // because after a good start it goes on running, and waiting for it would hang the shell.
    waitpid(pid, nullptr, WNOHANG);
    // The text is "ok\n" and then the export lines, or else the reason for the failure. An empty
    // text means that the process ended before it wrote a report.
    if (text.compare(0, 3, "ok\n") != 0) {
      say("the simulated device did not start: " + (text.empty() ? "it ended" : text));
      return kNoDevice;
    }
    (void)fputs(text.c_str() + 3, stdout);
    return 0;
  }
  close(ready[0]);
  // A session of its own takes the device off the shell's terminal: neither Ctrl-C there nor
  // closing the terminal signals it.
  setsid();
  Run run;
  run.loop = g_main_loop_new(nullptr, FALSE);
  add_signal_sources(&run);
  {
    // Must be created after the fork: its directory's name carries getpid(). With the parent's pid
    // in it, the directory would look abandoned as soon as start returned, and a later
    // juserial-sim would remove it.
    Device device;
    std::string why;
    std::string report;
    if (!device.start(o.backend, o.far, o.far_settings, o.paced, o.far_slave, locate(), &why)) {
      report = why;
    } else {
      FILE *file = fopen((device.path() + kPidFile).c_str(), "w");
      if (file != nullptr) {
        (void)fprintf(file, "%d\n", static_cast<int>(getpid()));
        (void)fclose(file);
      }
      report = "ok\n";
      for (const std::string &entry : device.env()) {
        // The first '=' ends the name; a later one belongs to the value and is quoted with it.
        const size_t eq = entry.find('=');
        report += "export " + entry.substr(0, eq + 1) + shell_quote(entry.substr(eq + 1)) + "\n";
      }
    }
    // In eval "$(juserial-sim start)" the shell reads until stdout is closed everywhere. This
    // process outlives start, so it has to let go of the inherited descriptors before it reports.
    const int null = open("/dev/null", O_RDWR);
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
      dup2(null, fd);
    }
    close(null);
    (void)ju_io::write_all(ready[1], report.data(), report.size());
    // Gives the parent its end of file while this process runs on.
    close(ready[1]);
    // After a failed start the loop is skipped, and the block's end takes down whatever parts had
    // come up. Otherwise the loop serves the device until a signal makes forward() quit it.
    if (report.compare(0, 3, "ok\n") == 0) {
      g_main_loop_run(run.loop);
    }
    // Done inside the block because the path comes from device.
    unlink((device.path() + kPidFile).c_str());
  }
  g_main_loop_unref(run.loop);
  // This is the forked copy of start: it ends here and does not go back through main.
  _exit(0);
}

// The line that gives the shell's VAR back without the DIRS start put first.
void print_restored(const char *var, const std::string &dirs) {
  const char *now = getenv(var);
  std::string value = now != nullptr ? now : "";
  // With dirs "/a:/b", a value of "/a:/b:/usr/lib" becomes "/usr/lib", and "/a:/b" alone becomes
  // empty, so the variable is unset. If the shell has since put something else in front, the value
  // is printed back unchanged.
  if (value.compare(0, dirs.size(), dirs) == 0) {
    value.erase(0, dirs.size());
    if (!value.empty() && value[0] == ':') {
      value.erase(0, 1);
    }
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
             entries, false, argc, argv, &rest)) {
    return kUsage;
  }
  const char *from_env = getenv("JU_SIM_DIR");
  // --dir wins over the environment. The value is copied into path because dir is freed on the
  // next line.
  std::string path = dir != nullptr ? dir : (from_env != nullptr ? from_env : "");
  g_free(dir);
  if (path.empty()) {
    say("stop: no JU_SIM_DIR in the environment (eval the lines that start printed) and no --dir");
    return kUsage;
  }
  const std::string text = jusim::read_file(path + kPidFile);
  // Text without a number gives 0, which the check below refuses. That check matters beyond the
  // message: kill() with 0 or a negative pid addresses whole process groups.
  const pid_t pid = static_cast<pid_t>(strtol(text.c_str(), nullptr, 10));
  // The pid must still be the juserial-sim that wrote it.
  if (pid <= 0 || !is_juserial_sim(program_of(pid))) {
    say("stop: no simulated device is running from " + path);
    return 1;
  }
  kill(pid, SIGTERM);
  // Polls up to 1000 times, 10 ms apart, so about 10 s. The device is not a child of this process,
  // so waitpid cannot be used; kill with signal 0 fails once the process is gone.
  for (int i = 0; i < 1000 && kill(pid, 0) == 0; ++i) {
    jusim::sleep_ms(10);
  }
  if (kill(pid, 0) == 0) {
    say("stop: the simulated device (process " + std::to_string(pid) + ") did not stop");
    return 1;
  }
  // The shell's LD_LIBRARY_PATH and PATH without what start put first.
  const Paths paths = locate();
  // locate() works the directories out anew, so the prefix is recognized only if stop runs from
  // the same place as start did and yields the same text.
  print_restored("LD_LIBRARY_PATH", libraries(paths));
  print_restored("PATH", paths.examples_dir);
  // JU_SIM_FAR is exported only with --far pty; unsetting a name that was not set does nothing.
  printf("unset VELMO_STORE JU_SIM_FAR JU_SIM_DIR\n");
  return 0;
}

int command_inject(int argc, char **argv) {
  using jusim::kFaultOptionInfo;
  using jusim::kFaultOptions;
  gchar *text[kFaultOptions] = {};
  GOptionEntry entries[kFaultOptions + 1] = {};
  for (int i = 0; i < kFaultOptions; ++i) {
    // GLib wants long names without dashes, so the + 2 turns "--ms" into "ms". The array has one
    // entry more than there are options, and that zeroed last entry ends the list for GLib.
    entries[i] = {kFaultOptionInfo[i].name + 2, 0,        0,
                  G_OPTION_ARG_STRING,          &text[i], kFaultOptionInfo[i].help,
                  kFaultOptionInfo[i].metavar};
  }
  std::vector<std::string> rest;
  const std::string help = jusim::inject_help();
  const bool parsed =
      parse("inject", "FAULT", help.c_str(), entries, false, argc, argv, &rest, false);
  // Each number within its option's range; -1: not given.
  long long given[kFaultOptions] = {-1, -1, -1};
  // Starts false after a parse error, which skips the range checks and their messages. The loop
  // still runs to its end, because each text[i] has to be freed.
  bool numbers = parsed;
  for (int i = 0; i < kFaultOptions; ++i) {
    const jusim::FaultOptionInfo &o = kFaultOptionInfo[i];
    gint64 value = 0;
    if (numbers && text[i] != nullptr &&
        !g_ascii_string_to_signed(text[i], 10, o.lowest, o.highest, &value, nullptr)) {
      say(std::string("inject: ") + o.name + ": '" + text[i] + "' is not a number from " +
          std::to_string(o.lowest) + " to " + std::to_string(o.highest));
      numbers = false;
    }
    if (text[i] != nullptr) {
      given[i] = value;
    }
    g_free(text[i]);
  }
  if (!numbers) {
    return kUsage;
  }
  if (rest.size() != 1) {
    // Reached with no word or with more than one; in the second case rest[0] is taken as the fault
    // and rest[1] is the first word too many.
    say(rest.empty() ? "inject: no FAULT (" + jusim::fault_names() + ")"
                     : "inject: unexpected \"" + rest[1] + "\"");
    return kUsage;
  }
  const std::string &name = rest[0];
  const jusim::Fault *fault = jusim::find_fault(name);
  if (fault == nullptr) {
    say("inject: unknown fault '" + name + "' (use one of: " + jusim::fault_names() + ")");
    return kUsage;
  }
  // What is sent: the fault's name and each option's value (its default
  // when not given).
  std::string request = name;
  // A separate pass, so that an option the fault does not take is reported before one that is
  // missing: "late --down-ms 5" complains about --down-ms, not about --ms.
  for (int i = 0; i < kFaultOptions; ++i) {
    const jusim::FaultOptionInfo &o = kFaultOptionInfo[i];
    const int taken = fault->options[i];
    if (given[i] != -1 && taken == jusim::kNotTaken) {
      say("inject: " + name + " takes no " + o.name);
      return kUsage;
    }
  }
  for (int i = 0; i < kFaultOptions; ++i) {
    const jusim::FaultOptionInfo &o = kFaultOptionInfo[i];
    if (given[i] == -1 && fault->options[i] == jusim::kNeeded) {
      say("inject: " + name + " needs " + o.name + " " + o.metavar);
      return kUsage;
    }
    // Every option is sent, in the order of FaultOption, because Device::inject reads the values
    // by position. An option not taken (-1) goes out as 0: "late --ms 200" becomes "late 0 200 1",
    // and "restart" becomes "restart 1000 0 0".
    const long long value = given[i] != -1 ? given[i] : fault->options[i];
    request += " " + std::to_string(value < 0 ? 0 : value);
  }

  const char *dir = getenv("JU_SIM_DIR");
  if (dir == nullptr || *dir == '\0') {
    say("inject: no simulated device: JU_SIM_DIR is not set (run COMMAND under juserial-sim "
        "run, or eval the lines that juserial-sim start printed)");
    return 1;
  }
  std::string reply;
  if (!jusim::control_request(dir, request, &reply)) {
    say(std::string("inject: no simulated device is running from ") + dir);
    return 1;
  }
  if (reply.empty()) {
    say(std::string("inject: the simulated device in ") + dir + " did not answer");
    return 1;
  }
  // After the status, what the device says it did or why it could not.
  const int status = reply[0] - '0';
  if (reply.size() > 2) {
    say("inject: " + reply.substr(2));
  }
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "run") {
    // Shifted by one so that the command's name takes the place of argv[0], which parse() skips
    // and replaces with its own.
    return command_run(argc - 1, argv + 1);
  }
  if (command == "start") {
    return command_start(argc - 1, argv + 1);
  }
  if (command == "stop") {
    return command_stop(argc - 1, argv + 1);
  }
  if (command == "inject") {
    return command_inject(argc - 1, argv + 1);
  }
  if (command == "--version" || command == "-V") {
    printf("juserial-sim %s\n", JU_VERSION);
    return 0;
  }
  if (command == "--help" || command == "-h") {
    printf("Usage: juserial-sim run|start|stop|inject [OPTION...]\n\n%s\n\ninject: %s\n\n%s\n",
           summary().c_str(), jusim::inject_help().c_str(), kEnvironment);
    return 0;
  }
  // Name what was wrong, then where the usage is.
  if (command.empty()) {
    say("no command (use one of: run, start, stop, inject)");
  } else if (command[0] == '-') {
    say("unknown option '" + command + "'");
  } else {
    say("unknown command '" + command + "' (use one of: run, start, stop, inject)");
  }
  (void)fputs("Try 'juserial-sim --help' for more information.\n", stderr);
  // Only an empty, misspelled or unknown command gets here; the commands, --version and --help
  // have returned above.
  return kUsage;
}
