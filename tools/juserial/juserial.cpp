// juserial - set up and use the device's serial port from the command line.
//
// Built on the public interface of libjuserialport only. To tell which
// backend the device offers it asks the parameter service the same question
// the library asks (does the group "root.PortManager" exist and read?).
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "juserialport.h"
#include "velmo-client.h"  // the device's parameter-service client, as the library calls it

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
// Returned by main when parsing throws, which happens before the library or the parameter service
// is called.
constexpr int kExitUsage = 2;

// Ctrl clears the upper bits of the key's code: ']' is 0x5d, and 0x5d & 0x1f is 0x1d. It is looked
// for only when standard input is a terminal.
constexpr unsigned char kEscapeKey = 0x1d;  // Ctrl-]
constexpr double kDefaultReceiveSeconds = 5.0;
constexpr double kDefaultLingerSeconds = 1.0;
// Upper bound for --timeout. It also keeps the waits within poll's int: 86400 s is 86,400,000 ms,
// well below 2,147,483,647.
constexpr double kMaxSeconds = 86400.0;
// Used in two ways: write_all allows this long for one wait without progress, while let_data_leave
// allows it for the whole wait for acknowledgements.
constexpr int kWriteTimeoutMs = 10000;
constexpr int kSendLingerMs = 500;

const char *const kUsage =
    "Usage: juserial [COMMAND] [OPTION...] [DATA...]\n"
    "Set up and use the device's serial port.\n"
    "\n"
    "Commands:\n"
    "  show       show the backend the device offers and the settings that would\n"
    "             be applied; touches nothing (the default command)\n"
    "  apply      apply the settings to the port\n"
    "  send       send DATA (text, or hex bytes with --hex); with --timeout or\n"
    "             --count, then receive the reply as 'receive' does; without,\n"
    "             wait until the data has left (plus 0.5 s for the port manager)\n"
    "  receive    print what the port receives, for --timeout seconds (default 5)\n"
    "             or until --count bytes arrived\n"
    "  terminal   connect standard input and output to the port; on a terminal\n"
    "             the keyboard is in raw mode and Ctrl-] quits\n"
    "\n"
    "Settings (apply uses them always; send, receive and terminal apply them\n"
    "first when at least one is given; a setting not given takes its default):\n"
    "  -m, --mode MODE          rs232 (default), rs422, rs485 or rs485-4\n"
    "  -b, --baud RATE          bits per second (default 9600); the device runs\n"
    "                           300 600 1200 2400 4800 9600 19200 38400 57600\n"
    "                           115200 230400 460800, any other rate at 9600\n"
    "  -d, --data-bits N        7 or 8 (default 8)\n"
    "  -s, --stop-bits N        1 (default) or 2\n"
    "  -p, --parity PARITY      none (default), even, odd, mark or space\n"
    "      --bias on|off        line bias (default off)\n"
    "      --termination on|off  line termination (default off)\n"
    "      --enable             switch the port on (the default)\n"
    "      --disable            switch the port off\n"
    "\n"
    "Data:\n"
    "  -x, --hex                DATA is hex bytes (\"48 69 0a\", \"48690a\" or\n"
    "                           \"48:69:0a\"); receive prints hex bytes\n"
    "  -n, --newline            send a newline (0x0a) after DATA\n"
    "  -t, --timeout SECONDS    receive for this long (0: no limit); terminal: how\n"
    "                           long to wait for the port to go quiet after the end\n"
    "                           of standard input (default 1)\n"
    "  -c, --count N            receive: stop after N bytes\n"
    "  -h, --help               show this help and exit\n"
    "  -V, --version            show the version and exit\n"
    "\n"
    "Backends: if the device's parameter service holds the group\n"
    "\"root.PortManager\", the port manager serves the port (a sync takes 3\n"
    "seconds; data goes through a TCP connection to 127.0.0.1); otherwise the\n"
    "port is the terminal device /dev/ttyS1, which ignores mode, bias,\n"
    "termination and enable. juserial finds out by asking the parameter service\n"
    "for that group, as the library does.\n"
    "\n"
    "Exit status: 0 success; 1 the port, the library or the data exchange failed\n"
    "(the message says why), or a signal stopped the tool; 2 the command line is\n"
    "malformed (nothing was touched).\n";

// ---------------------------------------------------------------------------
// Settings and the command line

struct Settings {
  // These initial values are what a setting gets when it is not named on the command line; the
  // defaults quoted in kUsage must stay in step with them.
  JUSerialPortmode mode = JU_SERIAL_PORTMODE_RS232;
  guint32 baud = 9600;
  gint32 data_bits = 8;
  gint32 stop_bits = 1;
  JUSerialParity parity = JU_SERIAL_PARITY_NONE;
  gboolean bias = FALSE;
  gboolean termination = FALSE;
  gboolean enable = TRUE;
  // Makes send, receive and terminal apply settings first. The whole struct is applied then, so
  // "send -b 19200 hi" also sets RS-232, 8 data bits, no parity and 1 stop bit.
  bool any_given = false;
  bool backend_specific_given = false;  // mode, bias, termination, enable
};

enum class Command { kShow, kApply, kSend, kReceive, kTerminal };

struct Options {
  Command command = Command::kShow;
  Settings settings;
  bool hex = false;
  bool newline = false;
  // Being optional keeps "not given" apart from 0: for receive, no --timeout means 5 seconds and 0
  // means no limit. For send, the presence of either option is what asks for a reply.
  std::optional<double> timeout;
  std::optional<unsigned long> count;
  std::string data;  // what send sends, already decoded
};

// A usage error: message on stderr, exit status 2.
struct UsageError {
  std::string message;
};

// strtoull itself skips blanks and accepts a minus sign by wrapping, so "-1" would come out as a
// huge number; requiring a digit first shuts that out. *out is left alone on failure.
bool parse_unsigned(const char *text, unsigned long max, unsigned long *out) {
  if (text == nullptr || *text < '0' || *text > '9') {
    return false;  // no sign, no blank, no empty text
  }
  errno = 0;
  char *end = nullptr;
  const unsigned long long value = strtoull(text, &end, 10);
  // Three separate failures: a number too large for the type sets errno, "12x" leaves end at the
  // 'x', and max is checked in the wide type before the value is narrowed.
  if (errno != 0 || *end != '\0' || value > max) {
    return false;
  }
  *out = static_cast<unsigned long>(value);
  return true;
}

bool parse_seconds(const char *text, double *out) {
  if (text == nullptr || *text == '\0' || *text == '-' || *text == '+' || g_ascii_isspace(*text)) {
    return false;
  }
  char *end = nullptr;
  // g_ascii_strtod reads a decimal point whatever the locale, so 0.5 works where the locale writes
  // 0,5.
  const double value = g_ascii_strtod(text, &end);
  // The parser accepts words such as "nan" and "inf"; isfinite rejects them before the range
  // check, which a NaN would pass.
  if (*end != '\0' || !std::isfinite(value) || value < 0 || value > kMaxSeconds) {
    return false;
  }
  *out = value;
  return true;
}

// Case does not matter. On an unknown word *out keeps its value and the caller raises the usage
// error.
bool parse_switch(const char *text, gboolean *out) {
  static const char *const kOn[] = {"on", "yes", "1", "true"};
  static const char *const kOff[] = {"off", "no", "0", "false"};
  for (const char *word : kOn) {
    if (g_ascii_strcasecmp(text, word) == 0) {
      *out = TRUE;
      return true;
    }
  }
  for (const char *word : kOff) {
    if (g_ascii_strcasecmp(text, word) == 0) {
      *out = FALSE;
      return true;
    }
  }
  return false;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hex bytes: pairs of hex digits, optionally separated by blanks or ':'.
bool parse_hex(const std::string &text, std::string *out) {
  // Separators may stand between pairs but not inside one: "48 69 0a" gives three bytes, "4 8"
  // fails. Empty text succeeds with no bytes. After a failure *out may hold the bytes decoded so
  // far.
  out->clear();
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == ':') {
      ++i;
      continue;
    }
    // A digit without a partner, as the last one in "486", fails here; the check also keeps text[i
    // + 1] within the string.
    if (i + 1 >= text.size()) {
      return false;
    }
    const int high = hex_digit(c);
    const int low = hex_digit(text[i + 1]);
    if (high < 0 || low < 0) {
      return false;
    }
    // For "48" this is 4 * 16 + 8 = 72, the byte 0x48.
    out->push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return true;
}

std::string quoted(const char *text) { return std::string("'") + text + "'"; }

// Turns the command line into Options or throws UsageError at the first mistake. Options are read
// first, then the command word and DATA, and the combinations are checked last, when the command
// is known. -h and -V print and exit from inside the loop, so mistakes after them go unnoticed.
Options parse_command_line(int argc, char **argv) {
  enum {
    // Options without a short letter get codes above the range of a char, so they cannot collide
    // with the letters in the switch.
    kOptBias = 1000,
    kOptTermination,
    kOptEnable,
    kOptDisable,
  };
  static const struct option kLong[] = {
      {"mode", required_argument, nullptr, 'm'},
      {"baud", required_argument, nullptr, 'b'},
      {"data-bits", required_argument, nullptr, 'd'},
      {"stop-bits", required_argument, nullptr, 's'},
      {"parity", required_argument, nullptr, 'p'},
      {"bias", required_argument, nullptr, kOptBias},
      {"termination", required_argument, nullptr, kOptTermination},
      {"enable", no_argument, nullptr, kOptEnable},
      {"disable", no_argument, nullptr, kOptDisable},
      {"hex", no_argument, nullptr, 'x'},
      {"newline", no_argument, nullptr, 'n'},
      {"timeout", required_argument, nullptr, 't'},
      {"count", required_argument, nullptr, 'c'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  Options options;
  Settings &s = options.settings;
  // Silences getopt's own messages; the switch below words them. The leading ':' in the option
  // string makes a missing value come back as ':' instead of '?'.
  opterr = 0;
  int c;
  // GNU getopt_long moves plain words behind the options, so options may follow the command or
  // DATA. DATA that begins with '-' has to come after "--".
  while ((c = getopt_long(argc, argv, ":m:b:d:s:p:xnt:c:hV", kLong, nullptr)) != -1) {
    unsigned long number = 0;
    switch (c) {
      case 'm':
        if (strcmp(optarg, "rs232") == 0) {
          s.mode = JU_SERIAL_PORTMODE_RS232;
        } else if (strcmp(optarg, "rs422") == 0) {
          s.mode = JU_SERIAL_PORTMODE_RS422;
        } else if (strcmp(optarg, "rs485") == 0) {
          s.mode = JU_SERIAL_PORTMODE_RS485;
        } else if (strcmp(optarg, "rs485-4") == 0) {
          s.mode = JU_SERIAL_PORTMODE_RS485_4;
        } else {
          throw UsageError{"--mode: " + quoted(optarg) +
                           " is no port mode (rs232, rs422, rs485 or rs485-4)"};
        }
        s.any_given = s.backend_specific_given = true;
        break;
      case 'b':
        // Zero is refused, but a rate the device lacks is not: 14400 passes here and is later
        // announced as running at 9600.
        if (!parse_unsigned(optarg, UINT32_MAX, &number) || number == 0) {
          throw UsageError{"--baud: " + quoted(optarg) +
                           " is no baud rate (a positive whole number of bits per second)"};
        }
        s.baud = static_cast<guint32>(number);
        s.any_given = true;
        break;
      case 'd':
      case 's':
        // Checks only that it is a number that fits gint32. A count such as 9 data bits is
        // accepted and handled by warn_unsupported and describe.
        if (!parse_unsigned(optarg, INT32_MAX, &number)) {
          throw UsageError{std::string(c == 'd' ? "--data-bits: " : "--stop-bits: ") +
                           quoted(optarg) + " is no number"};
        }
        (c == 'd' ? s.data_bits : s.stop_bits) = static_cast<gint32>(number);
        s.any_given = true;
        break;
      case 'p': {
        // The index is cast straight to JUSerialParity, so the order of these words must match the
        // enum's values. parity_name and describe index by the same order.
        static const char *const kParity[] = {"none", "even", "odd", "mark", "space"};
        bool found = false;
        for (int i = 0; i < 5; ++i) {
          if (strcmp(optarg, kParity[i]) == 0) {
            s.parity = static_cast<JUSerialParity>(i);
            found = true;
          }
        }
        if (!found) {
          throw UsageError{"--parity: " + quoted(optarg) +
                           " is no parity (none, even, odd, mark or space)"};
        }
        s.any_given = true;
        break;
      }
      case kOptBias:
      case kOptTermination:
        if (!parse_switch(optarg, c == kOptBias ? &s.bias : &s.termination)) {
          throw UsageError{std::string(c == kOptBias ? "--bias: " : "--termination: ") +
                           quoted(optarg) + " is neither on nor off"};
        }
        s.any_given = s.backend_specific_given = true;
        break;
      case kOptEnable:
      case kOptDisable:
        // Both options write the same field, so the last one on the command line wins.
        s.enable = c == kOptEnable;
        s.any_given = s.backend_specific_given = true;
        break;
      case 'x':
        options.hex = true;
        break;
      case 'n':
        options.newline = true;
        break;
      case 't': {
        double seconds = 0;
        if (!parse_seconds(optarg, &seconds)) {
          throw UsageError{"--timeout: " + quoted(optarg) +
                           " is no number of seconds (0 to 86400, e.g. 2 or 0.5)"};
        }
        options.timeout = seconds;
        break;
      }
      case 'c':
        // The limit fits an unsigned long of 32 bits too. Refusing 0 leaves it free for receive to
        // mean "no count given".
        if (!parse_unsigned(optarg, 1000000000UL, &number) || number == 0) {
          throw UsageError{"--count: " + quoted(optarg) + " is no byte count (1 to 1000000000)"};
        }
        options.count = number;
        break;
      case 'h':
        fputs(kUsage, stdout);
        exit(kExitOk);
      case 'V':
        printf("juserial %s\n", JU_VERSION);
        exit(kExitOk);
      case ':':
        throw UsageError{std::string("option ") + argv[optind - 1] + " needs a value"};
      default:
        // optopt holds the letter of an unknown short option. It is 0 for an unknown long one,
        // whose text is then taken from argv.
        if (optopt != 0) {
          throw UsageError{std::string("unknown option -") + static_cast<char>(optopt)};
        }
        throw UsageError{std::string("unknown option ") + argv[optind - 1]};
    }
  }

  // optind now points at the first plain word. With none, the command stays kShow, so "juserial -b
  // 19200" just shows what that setting would give.
  std::vector<std::string> rest(argv + optind, argv + argc);
  if (!rest.empty()) {
    static const std::pair<const char *, Command> kCommands[] = {
        {"show", Command::kShow},       {"apply", Command::kApply},       {"send", Command::kSend},
        {"receive", Command::kReceive}, {"terminal", Command::kTerminal},
    };
    bool found = false;
    for (const auto &[name, command] : kCommands) {
      if (rest.front() == name) {
        options.command = command;
        found = true;
      }
    }
    if (!found) {
      throw UsageError{"unknown command " + quoted(rest.front().c_str()) +
                       " (show, apply, send, receive or terminal)"};
    }
    // With the command word gone, rest holds nothing but DATA, which the checks below rely on.
    rest.erase(rest.begin());
  }

  if (options.command == Command::kSend) {
    if (rest.empty()) {
      throw UsageError{"send: no DATA given"};
    }
    std::string joined;
    for (size_t i = 0; i < rest.size(); ++i) {
      // The words are joined with one blank, as echo does. With --hex, "send -x 48 69" and "send
      // -x '48 69'" therefore mean the same.
      joined += (i > 0 ? " " : "") + rest[i];
    }
    if (options.hex) {
      if (!parse_hex(joined, &options.data)) {
        throw UsageError{"send: " + quoted(joined.c_str()) +
                         " is not hex bytes (pairs of hex digits, e.g. \"48 69 0a\")"};
      }
    } else {
      options.data = joined;
    }
    // Added after decoding, so with --hex it is still the single byte 0x0a and not text to be
    // parsed.
    if (options.newline) {
      options.data += '\n';
    }
  } else if (!rest.empty()) {
    throw UsageError{"unexpected argument " + quoted(rest.front().c_str())};
  }
  const bool receives = options.command == Command::kSend || options.command == Command::kReceive ||
                        options.command == Command::kTerminal;
  // Rejecting options that would have no effect is better than ignoring them: "apply -t 5" ends
  // with exit status 2 before the port is opened.
  if (!receives && (options.timeout || options.count)) {
    throw UsageError{"--timeout and --count belong to send, receive and terminal"};
  }
  if (options.command == Command::kTerminal && options.count) {
    throw UsageError{"--count belongs to send and receive"};
  }
  if (options.newline && options.command != Command::kSend) {
    throw UsageError{"--newline belongs to send"};
  }
  return options;
}

// ---------------------------------------------------------------------------
// What the device offers and what it will run

const guint32 kBaudRates[] = {300,   600,   1200,  2400,   4800,   9600,
                              19200, 38400, 57600, 115200, 230400, 460800};

// An exact match is required; there is no rounding to the nearest rate.
bool baud_supported(guint32 baud) {
  for (guint32 rate : kBaudRates) {
    if (rate == baud) return true;
  }
  return false;
}

// The same question the library asks when it chooses its backend.
bool port_manager_present() {
  // Both steps must succeed: the group is read only if opening left error at 0, and a failed read
  // also counts as no port manager. run asks once and passes the answer on, so one run works with
  // one answer.
  VelmoOptions options;
  int error = 0;
  velmo_options_reset(&options);
  VelmoGroup *group = velmo_group_open("root.PortManager", &options, &error);
  if (error == 0) {
    (void)velmo_group_read(group, &options, &error);
  }
  velmo_group_close(group);
  return error == 0;
}

// The service's text is copied into a string and then freed here. A null result becomes an empty
// string, which run prints as "(none recorded)".
std::string listener_port_text() {
  VelmoOptions options;
  int error = 0;
  velmo_options_reset(&options);
  char *text =
      velmo_param_get("root.PortManager.P0.GenericTCPServer.Listener.Port", &options, &error);
  std::string result = text != nullptr ? text : "";
  free(text);
  return result;
}

const char *mode_name(JUSerialPortmode mode) {
  switch (mode) {
    case JU_SERIAL_PORTMODE_RS232:
      return "RS-232";
    case JU_SERIAL_PORTMODE_RS422:
      return "RS-422";
    case JU_SERIAL_PORTMODE_RS485:
      return "RS-485";
    case JU_SERIAL_PORTMODE_RS485_4:
      return "RS-485 (4-wire)";
  }
  // Reached only by a value outside the four cases, which parse_command_line does not produce.
  return "RS-422";
}

const char *parity_name(JUSerialParity parity) {
  static const char *const kNames[] = {"none", "even", "odd", "mark", "space"};
  // The range check comes before the index, so a value outside the table reads as "none".
  return parity >= 0 && parity <= 4 ? kNames[parity] : "none";
}

// The settings as the port will run them, e.g. "RS-485, 115200 baud 8E1, ...".
std::string describe(const Settings &s, bool port_manager) {
  // These fallbacks repeat the conditions in warn_unsupported; change them together, or the
  // settings line will contradict the warning printed before it.
  const guint32 baud = baud_supported(s.baud) ? s.baud : 9600;
  const int data = s.data_bits == 7 ? 7 : 8;
  const int stop = s.stop_bits == 2 ? 2 : 1;
  // Picks one letter out of the literal by index. 115200 baud, 7 data bits, even parity (1) and 2
  // stop bits give "115200 baud 7E2 (7 data bits, parity even, 2 stop bits)".
  const char parity = "NEOMS"[s.parity >= 0 && s.parity <= 4 ? s.parity : 0];
  std::string text = std::to_string(baud) + " baud " + std::to_string(data) + parity +
                     std::to_string(stop) + " (" + std::to_string(data) + " data bits, parity " +
                     parity_name(s.parity) + ", " + std::to_string(stop) + " stop bit" +
                     (stop == 2 ? "s" : "") + ")";
  // Mode, bias, termination and enable are added for the port manager alone, since the direct
  // backend ignores them.
  if (port_manager) {
    text = std::string(mode_name(s.mode)) + ", " + text + ", bias " + (s.bias ? "on" : "off") +
           ", termination " + (s.termination ? "on" : "off") + ", port " +
           (s.enable ? "enabled" : "disabled");
  }
  return text;
}

// Tells the user about values the device does not run as given.
void warn_unsupported(const Settings &s, bool port_manager) {
  if (!baud_supported(s.baud)) {
    fprintf(stderr,
            "juserial: the device does not support %u baud; the port will run at 9600 baud\n",
            s.baud);
  }
  if (s.data_bits != 7 && s.data_bits != 8) {
    fprintf(stderr,
            "juserial: the device does not support %d data bits; the port will run with 8\n",
            s.data_bits);
  }
  if (s.stop_bits != 1 && s.stop_bits != 2) {
    fprintf(stderr,
            "juserial: the device does not support %d stop bits; the port will run with 1\n",
            s.stop_bits);
  }
  // Printed only when one of these settings was named, so a plain run on the direct backend stays
  // quiet.
  if (!port_manager && s.backend_specific_given) {
    fprintf(stderr,
            "juserial: note: the direct backend (/dev/ttyS1) ignores port mode, bias, "
            "termination and enable\n");
  }
}

// ---------------------------------------------------------------------------
// The port

struct Port {
  JUSerialPort *handle = nullptr;
  // Cleaning up on scope exit covers the many early returns in run, so none of them has to release
  // the handle itself.
  ~Port() { ju_serial_cleanup(handle); }
};

// Reports a library failure: "juserial: WHAT: MESSAGE".
int report(const char *what, GError *error) {
  // Takes over the error and frees it. The caller's pointer is stale afterwards, so callers return
  // right after this call.
  fprintf(stderr, "juserial: %s: %s\n", what,
          error != nullptr ? error->message : "failed without a message");
  g_clear_error(&error);
  return kExitFailure;
}

bool apply(JUSerialPort *handle, const Settings &s, bool port_manager, GError **error) {
  // The setters only store the values; they are checked all the same.
  if (!ju_serial_set_portmode(handle, s.mode, error) ||
      !ju_serial_set_baudrate(handle, s.baud, error) ||
      !ju_serial_set_databits(handle, s.data_bits, error) ||
      !ju_serial_set_stopbits(handle, s.stop_bits, error) ||
      !ju_serial_set_parity(handle, s.parity, error) ||
      !ju_serial_set_bias(handle, s.bias, error) ||
      !ju_serial_set_termination(handle, s.termination, error) ||
      !ju_serial_port_enable(handle, s.enable, error)) {
    // The chain stops at the first setter that fails, so error is set at most once and the sync
    // below is not reached.
    return false;
  }
  // Printed before the sync because that call takes seconds, and the user would otherwise see
  // nothing happening.
  if (port_manager) {
    fprintf(stderr,
            "juserial: applying the settings; the port manager takes 3 seconds to "
            "reconfigure the port...\n");
  }
  return ju_serial_sync_port_settings(handle, error);
}

// ---------------------------------------------------------------------------
// Data

volatile sig_atomic_t g_signal = 0;
// -1 marks a pipe not yet created, which on_signal checks. The handler writes to [1] and the data
// loops poll [0].
int g_signal_pipe[2] = {-1, -1};

// Runs in signal context, so it does no more than set the flag and call write, which is
// async-signal-safe. The flag is set before the byte is written, so a poll woken by the pipe finds
// it set.
void on_signal(int signo) {
  // write may change errno, and the interrupted code may be just about to read it.
  const int saved = errno;
  g_signal = signo;
  const char byte = 0;
  if (g_signal_pipe[1] >= 0) {
    (void)!write(g_signal_pipe[1], &byte, 1);
  }
  errno = saved;
}

// Leaves out the crash signals, which have their own handler while the keyboard is raw.
const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

bool install_signal_handlers(GError **error) {
  // The pipe has to exist before the handlers go in. Non-blocking keeps write in the handler from
  // hanging on a full pipe. The data loops do not drain the pipe, so after one signal it stays
  // readable and later polls return at once.
  if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(errno), "pipe: %s", g_strerror(errno));
    return false;
  }
  struct sigaction action;
  // Zeroing leaves sa_flags without SA_RESTART, so a blocked write returns with EINTR and
  // write_all gets to look at g_signal.
  memset(&action, 0, sizeof action);
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (int signo : kStopSignals) {
    sigaction(signo, &action, nullptr);
  }
  return true;
}

// The monotonic clock does not jump when the system time is set, so deadlines hold. 12 s and
// 345678901 ns give 12345.
int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// err is a parameter because calls made between the failure and this one could overwrite errno.
void set_io_error(GError **error, const char *what, int err) {
  g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(err), "%s: %s", what, g_strerror(err));
}

// Writes all of data to fd (which may be non-blocking), giving up after
// kWriteTimeoutMs without progress.
bool write_all(int fd, const char *data, size_t size, const char *what, GError **error) {
  // Counts what fd has taken so far. A write may accept part of the data, and the next one
  // continues at data + done. With size 0 nothing is written and the result is true.
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    // A signal other than the four stop signals leaves g_signal at 0, and the write is simply
    // tried again.
    if (n < 0 && errno == EINTR) {
      if (g_signal != 0) {
        g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_INTR, "stopped by signal %d",
                    static_cast<int>(g_signal));
        return false;
      }
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd p = {fd, POLLOUT, 0};
      // The limit applies to one wait, not to the whole transfer: it starts afresh once bytes have
      // moved, so a slow port may take much longer than 10 s in total.
      const int ready = poll(&p, 1, kWriteTimeoutMs);
      if (ready == 0) {
        g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED, "%s: no progress for %d s", what,
                    kWriteTimeoutMs / 1000);
        return false;
      }
      continue;
    }
    // A write that returns 0 sets no errno, so EIO stands in for it.
    set_io_error(error, what, n < 0 ? errno : EIO);
    return false;
  }
  return true;
}

// *column lives in the caller so that lines of 16 run on across reads: 10 bytes and then 10 more
// fill one line with the first 6 of the second batch and leave 4 on the next.
void print_hex(const char *data, size_t size, size_t *column) {
  for (size_t i = 0; i < size; ++i) {
    // Without the cast a negative char would be sign-extended, and 0xff would print as ffffffff.
    printf("%s%02x", *column > 0 ? " " : "", static_cast<unsigned char>(data[i]));
    if (++*column == 16) {
      putchar('\n');
      *column = 0;
    }
  }
  fflush(stdout);
}

// Reads the port's data into stdout until count bytes, the time limit
// (0: none), the port's end, or a signal.
int receive(int fd, const Options &options) {
  const double seconds = options.timeout.value_or(kDefaultReceiveSeconds);
  // -1 stands for no deadline. A timeout of 0.5 becomes now + 500; one below a millisecond is cut
  // to 0 and ends the loop at its first check.
  const int64_t deadline = seconds > 0 ? now_ms() + static_cast<int64_t>(seconds * 1000) : -1;
  const unsigned long wanted = options.count.value_or(0);
  unsigned long received = 0;
  size_t column = 0;
  int status = kExitOk;
  char buffer[4096];
  while (wanted == 0 || received < wanted) {
    int wait_ms = -1;
    if (deadline >= 0) {
      // Worked out anew on each pass, so arriving data does not extend the time limit.
      const int64_t left = deadline - now_ms();
      if (left <= 0) break;
      wait_ms = static_cast<int>(left);
    }
    // Polling the pipe as well closes a gap: a signal that lands after the last look at g_signal
    // but before poll would otherwise go unnoticed until data came.
    struct pollfd p[2] = {{fd, POLLIN, 0}, {g_signal_pipe[0], POLLIN, 0}};
    const int ready = poll(p, 2, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (g_signal != 0) {
      fprintf(stderr, "juserial: stopped by signal %d\n", static_cast<int>(g_signal));
      status = kExitFailure;
      break;
    }
    // A poll that timed out goes back to the top, where the deadline check ends the loop.
    if (ready <= 0) continue;
    size_t room = sizeof buffer;
    // Keeps the read from going past the count: with 5000 wanted and 4096 received, room becomes
    // 904.
    if (wanted != 0 && wanted - received < room) room = wanted - received;
    const ssize_t n = read(fd, buffer, room);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    // The port ending is a failure even without --count. EIO is reported as a closed connection
    // rather than as a read error, since a terminal device that hung up reports it.
    if (n <= 0) {
      if (wanted != 0) {
        fprintf(stderr, "juserial: the port closed after %lu of %lu bytes\n", received, wanted);
        status = kExitFailure;
      } else if (n < 0 && errno != EIO) {
        fprintf(stderr, "juserial: reading the port: %s\n", g_strerror(errno));
        status = kExitFailure;
      } else {
        fprintf(stderr, "juserial: the port closed the connection\n");
        status = kExitFailure;
      }
      break;
    }
    received += static_cast<unsigned long>(n);
    if (options.hex) {
      print_hex(buffer, static_cast<size_t>(n), &column);
    } else {
      GError *error = nullptr;
      // Raw bytes bypass stdio and go straight to the descriptor. Hex output uses stdio; a run
      // uses one or the other, so the two cannot get out of order.
      if (!write_all(STDOUT_FILENO, buffer, static_cast<size_t>(n), "writing standard output",
                     &error)) {
        return report("receive", error);
      }
    }
  }
  // Ends a partly filled hex line; a full one already got its newline in print_hex.
  if (options.hex && column > 0) putchar('\n');
  fflush(stdout);
  // Reached with kExitOk and too few bytes only when the deadline ended the loop, so a signal or a
  // closed port is not reported twice. Without --count, running out of time is a success.
  if (status == kExitOk && wanted != 0 && received < wanted) {
    fprintf(stderr, "juserial: received %lu of %lu bytes before the time ran out\n", received,
            wanted);
    status = kExitFailure;
  }
  return status;
}

// A copy outside RawKeyboard, because the crash handler has no access to that object. It is valid
// whenever g_keyboard_raw is 1.
struct termios g_saved_keyboard;
volatile sig_atomic_t g_keyboard_raw = 0;

// A crash must not leave the terminal raw either: restore, then die of the
// same signal.
void on_fatal_signal(int signo) {
  if (g_keyboard_raw) (void)tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_keyboard);
  // Resetting to the default action first lets raise end the process by the original signal, so
  // the parent sees the true cause. While this handler keeps the signal blocked, it is delivered
  // on return.
  signal(signo, SIG_DFL);
  raise(signo);
}

void install_fatal_signal_handlers() {
  for (int signo : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    signal(signo, on_fatal_signal);
  }
}

// The keyboard in raw mode while the terminal runs; restored on every way
// out (return, error, signal).
struct RawKeyboard {
  // True only once raw mode is really set. If standard input is no terminal, or enter failed,
  // restore leaves the terminal alone.
  bool active = false;
  struct termios saved;
  bool enter(GError **error) {
    // Input from a pipe or a file needs no raw mode; that is a success, not an error.
    if (!isatty(STDIN_FILENO)) return true;
    if (tcgetattr(STDIN_FILENO, &saved) != 0) {
      set_io_error(error, "reading the terminal's settings", errno);
      return false;
    }
    // The order matters: copy, flag and handlers come before the mode changes, so a crash right
    // after tcsetattr finds a valid copy to restore.
    g_saved_keyboard = saved;
    g_keyboard_raw = 1;
    install_fatal_signal_handlers();
    struct termios raw = saved;
    // Raw mode also turns off the keys that raise signals, so Ctrl-C goes to the port as a byte.
    // That is why quitting needs a key of its own.
    cfmakeraw(&raw);
    // VMIN 1 with VTIME 0 makes read return as soon as one byte is there, so keys are passed on as
    // they are typed.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) {
      set_io_error(error, "setting the terminal to raw mode", errno);
      return false;
    }
    active = true;
    return true;
  }
  // May be called repeatedly: the loop's exits call it before they print, and the destructor calls
  // it again.
  void restore() {
    if (active) {
      (void)tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
      active = false;
    }
    g_keyboard_raw = 0;
  }
  ~RawKeyboard() { restore(); }
};

RawKeyboard *g_keyboard = nullptr;

void restore_keyboard_at_exit() {
  if (g_keyboard != nullptr) g_keyboard->restore();
}

int terminal(int fd, const Options &options) {
  // Decides whether the hint is printed and whether Ctrl-] quits. In piped input the byte 0x1d is
  // ordinary data and is sent on.
  const bool interactive = isatty(STDIN_FILENO);
  RawKeyboard keyboard;
  GError *error = nullptr;
  if (interactive) {
    fprintf(stderr, "juserial: connected; press Ctrl-] to quit\r\n");
  }
  if (!keyboard.enter(&error)) {
    return report("terminal", error);
  }
  g_keyboard = &keyboard;
  atexit(restore_keyboard_at_exit);

  // Here --timeout is the quiet time allowed after standard input ends, not a limit on the
  // session. With 0 the loop ends as soon as the input has ended.
  const int64_t linger_ms =
      static_cast<int64_t>(options.timeout.value_or(kDefaultLingerSeconds) * 1000);
  bool input_open = true;
  int64_t quiet_since = 0;
  int status = kExitOk;
  char buffer[4096];
  for (;;) {
    int wait_ms = -1;
    if (!input_open) {
      // Counts from the last data or the end of input, whichever is later: with 1000 ms to linger
      // and data 300 ms ago, poll waits 700 ms more.
      const int64_t left = quiet_since + linger_ms - now_ms();
      if (left <= 0) break;
      wait_ms = static_cast<int>(left);
    }
    // poll skips an entry whose descriptor is -1. That drops standard input after its end while
    // the indexes used below stay the same.
    struct pollfd p[3] = {{g_signal_pipe[0], POLLIN, 0},
                          {fd, POLLIN, 0},
                          {input_open ? STDIN_FILENO : -1, POLLIN, 0}};
    const int ready = poll(p, 3, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (g_signal != 0) {
      // The terminal must leave raw mode before the message, or the newline would not return the
      // cursor to the first column.
      keyboard.restore();
      fprintf(stderr, "\njuserial: stopped by signal %d\n", static_cast<int>(g_signal));
      status = kExitFailure;
      break;
    }
    if (ready < 0) {
      set_io_error(&error, "poll", errno);
      keyboard.restore();
      return report("terminal", error);
    }
    // Any event counts, not just POLLIN: a hang-up or an error also leads to read, which then
    // tells what happened.
    if (p[1].revents != 0) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n <= 0) {
        keyboard.restore();
        if (n < 0 && errno != EIO) {
          fprintf(stderr, "juserial: reading the port: %s\n", g_strerror(errno));
        } else {
          fprintf(stderr, "\njuserial: the port closed the connection\n");
        }
        status = kExitFailure;
        break;
      }
      if (!write_all(STDOUT_FILENO, buffer, static_cast<size_t>(n), "writing standard output",
                     &error)) {
        keyboard.restore();
        return report("terminal", error);
      }
      // Restarts the quiet period. It has an effect once input has ended; until then wait_ms stays
      // -1.
      quiet_since = now_ms();
    }
    if (input_open && p[2].revents != 0) {
      const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n < 0) {
        set_io_error(&error, "reading standard input", errno);
        keyboard.restore();
        return report("terminal", error);
      }
      size_t length = static_cast<size_t>(n);
      bool quit = false;
      if (interactive) {
        // Finds the first Ctrl-] in the buffer. For "ab", 0x1d, "cd" the port still gets "ab" and
        // the rest is dropped.
        const void *escape = memchr(buffer, kEscapeKey, length);
        if (escape != nullptr) {
          length = static_cast<size_t>(static_cast<const char *>(escape) - buffer);
          quit = true;
        }
      }
      if (length > 0 && !write_all(fd, buffer, length, "writing the port", &error)) {
        keyboard.restore();
        return report("terminal", error);
      }
      if (quit) {
        keyboard.restore();
        fprintf(stderr, "\njuserial: disconnected\n");
        break;
      }
      // The session goes on after the end of input so that a reply to piped data can still arrive.
      if (n == 0) {
        input_open = false;  // end of input: wait for the port to go quiet
        quiet_since = now_ms();
      }
    }
  }
  keyboard.restore();
  g_keyboard = nullptr;
  return status;
}

// Keeps the port open until the data sent has left: a terminal device
// until it is transmitted; a connection to the port manager until the peer
// has acknowledged every byte, and then a little longer, because a port
// manager may drop data still on its way to the line when its client
// leaves (ser2net does).
int let_data_leave(int fd) {
  struct stat st;
  // The descriptor's type tells the backends apart, so this function needs no port_manager
  // argument.
  if (fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) {
    const int64_t deadline = now_ms() + kWriteTimeoutMs;
    int unacknowledged = 0;
    // On a TCP socket SIOCOUTQ gives the bytes the peer has not acknowledged yet. The loop checks
    // about every 10 ms. Reaching the deadline, or an ioctl that fails, ends the wait without an
    // error.
    while (ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0 && now_ms() < deadline &&
           g_signal == 0) {
      // Sleeping in poll on the signal pipe, rather than in a plain sleep, lets a stop signal end
      // the wait at once.
      struct pollfd p = {g_signal_pipe[0], POLLIN, 0};
      (void)poll(&p, 1, 10);
    }
    const int64_t until = now_ms() + kSendLingerMs;
    // left is taken from the clock on each pass, so a poll that returns early does not shorten the
    // 500 ms.
    for (int64_t left = kSendLingerMs; left > 0 && g_signal == 0; left = until - now_ms()) {
      struct pollfd p = {g_signal_pipe[0], POLLIN, 0};
      (void)poll(&p, 1, static_cast<int>(left));
    }
  } else if (isatty(fd)) {
    (void)tcdrain(fd);
  }
  // A stop signal turns the result into a failure even though write_all had already handed over
  // the data.
  if (g_signal != 0) {
    fprintf(stderr, "juserial: stopped by signal %d\n", static_cast<int>(g_signal));
    return kExitFailure;
  }
  return kExitOk;
}

// Probes the backend, then opens the port, applies settings, fetches the descriptor and runs the
// command, in that order. show returns before the port is opened and apply before the descriptor
// is requested.
int run(const Options &options) {
  const bool port_manager = port_manager_present();
  const Settings &s = options.settings;
  const bool apply_settings = options.command == Command::kApply || s.any_given;

  if (options.command == Command::kShow) {
    if (port_manager) {
      const std::string listener = listener_port_text();
      printf("backend: port manager (the parameter service holds \"root.PortManager\")\n");
      printf("data channel: TCP to 127.0.0.1 port %s\n",
             listener.empty() ? "(none recorded)" : listener.c_str());
    } else {
      printf("backend: direct (no \"root.PortManager\" group; the port is /dev/ttyS1)\n");
    }
    warn_unsupported(s, port_manager);
    printf("settings: %s\n", describe(s, port_manager).c_str());
    return kExitOk;
  }

  if (apply_settings) {
    warn_unsupported(s, port_manager);
  }
  // Signals stop the data commands cleanly; the handlers are in place
  // before anything is opened.
  GError *error = nullptr;
  // Writing to a closed connection or pipe would otherwise kill the process; now write fails with
  // EPIPE and write_all reports it.
  signal(SIGPIPE, SIG_IGN);
  // apply moves no data and watches no pipe, so it keeps the default actions and Ctrl-C ends it at
  // once.
  if (options.command != Command::kApply && !install_signal_handlers(&error)) {
    return report("setting up", error);
  }

  Port port;
  port.handle = ju_serial_init(0, &error);
  if (port.handle == nullptr) {
    return report("opening the port", error);
  }
  if (apply_settings) {
    if (!apply(port.handle, s, port_manager, &error)) {
      return report("applying the settings", error);
    }
    // For send, receive and terminal, stdout belongs to the port's data, so the confirmation goes
    // to stderr.
    FILE *out = options.command == Command::kApply ? stdout : stderr;
    fprintf(out, "%ssettings applied: %s\n", out == stderr ? "juserial: " : "",
            describe(s, port_manager).c_str());
    fflush(out);
  }
  // Catches a stop signal that came while the port was being opened or set up, before a data
  // command starts.
  if (g_signal != 0) {
    fprintf(stderr, "juserial: stopped by signal %d\n", static_cast<int>(g_signal));
    return kExitFailure;
  }
  if (options.command == Command::kApply) {
    return kExitOk;
  }

  // The descriptor is used only while port is in scope, and nothing in this function closes it.
  const gint32 fd = ju_serial_get_fd(port.handle, &error);
  if (fd < 0) {
    return report("opening the data channel", error);
  }
  switch (options.command) {
    case Command::kSend:
      if (!write_all(fd, options.data.data(), options.data.size(), "writing the port", &error)) {
        return report("send", error);
      }
      // Either option asks for a reply, and receive fills in the other: "send -c 10" waits at most
      // the default 5 seconds, "send -t 2" prints whatever arrives in 2 seconds.
      if (options.timeout || options.count) {
        return receive(fd, options);
      }
      return let_data_leave(fd);
    case Command::kReceive:
      return receive(fd, options);
    case Command::kTerminal:
      return terminal(fd, options);
    // show and apply have already returned above, so this serves just to complete the switch.
    default:
      return kExitOk;
  }
}

}  // namespace

// Parsing is finished before run starts, which is what lets exit status 2 mean that nothing was
// touched.
int main(int argc, char **argv) {
  Options options;
  try {
    options = parse_command_line(argc, argv);
  } catch (const UsageError &e) {
    fprintf(stderr, "juserial: %s\nTry 'juserial --help' for more information.\n",
            e.message.c_str());
    return kExitUsage;
  }
  return run(options);
}
