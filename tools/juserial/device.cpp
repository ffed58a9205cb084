#include "device.h"

#include <stdlib.h>
#include <termios.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "juserial-rules.h"
#include "port-probe.h"
#include "velmo-client.h"

namespace tool {

namespace {

constexpr const char kDevice[] = "/dev/ttyS1";

// One setting as read from the device.
enum class Found { kNotRun, kValue, kAbsent, kUnknown };
struct Reading {
  Found found = Found::kNotRun;  // kNotRun: the backend does not run this setting
  Value value = 0;
  std::string text;    // the parameter's text, or the attribute bits
  std::string source;  // where it was read
};

struct PortState {
  bool port_manager = false;
  std::array<Reading, kSettingCount> settings;
  std::vector<std::pair<std::string, std::string>> facts;  // "label: value", source
};

std::optional<std::string> parameter(const std::string &name) {
  VelmoOptions options;
  int error = 0;
  velmo_options_reset(&options);
  char *text = velmo_param_get(name.c_str(), &options, &error);
  if (text == nullptr) return std::nullopt;  // as for the library: only the text tells
  std::string value = text;
  free(text);
  return value;
}

// A text from the parameter service as it may be printed: C escapes for
// control characters and quotes, so a stored text cannot move the terminal or
// add a line to the key=value form that apply reads back.
std::string printable(const std::string &text) {
  gchar *escaped = g_strescape(text.c_str(), nullptr);
  std::string out = escaped;
  g_free(escaped);
  return out;
}

std::string source_of(const std::string &name, const std::optional<std::string> &text) {
  return text ? name + " = \"" + printable(*text) + "\"" : name + " is absent";
}

Reading read_parameter(int setting, const std::string &name) {
  Reading r;
  const std::optional<std::string> text = parameter(name);
  r.source = source_of(name, text);
  if (!text) {
    r.found = Found::kAbsent;
  } else if (value_of_library_text(setting, text->c_str(), &r.value)) {
    r.found = Found::kValue;
    r.text = *text;
  } else {
    r.found = Found::kUnknown;
    r.text = *text;
    r.source += " (not a text the library writes)";
  }
  return r;
}

constexpr std::pair<int, PortParamRowIndex> kSettingRows[] = {
    {kMode, PORT_PARAM_ROW_PORTMODE},           {kBaud, PORT_PARAM_ROW_BAUDRATE},
    {kDataBits, PORT_PARAM_ROW_DATABITS},       {kStopBits, PORT_PARAM_ROW_STOPBITS},
    {kParity, PORT_PARAM_ROW_PARITY},           {kBias, PORT_PARAM_ROW_BIAS},
    {kTermination, PORT_PARAM_ROW_TERMINATION},
};

// A row's parameter name for port 0, as the library's binding builds it.
std::string name_of(PortParamRowIndex row, const char *group = nullptr) {
  gchar *name = ju_internal::param_name(port_param_table[row].template_name, 0, group);
  std::string text = name != nullptr ? name : "";
  g_free(name);
  return text;
}

// The port manager's parameters as the parameter service holds them.
void read_port_manager(PortState *state) {
  const std::string group_name = name_of(PORT_PARAM_ROW_PORT_GROUP);
  char *group_text = ju_internal::port_group(0);
  std::optional<std::string> group;
  if (group_text != nullptr) group = group_text;
  free(group_text);
  state->facts.emplace_back("port group: " + (group ? printable(*group) : "[absent]"),
                            source_of(group_name, group));
  for (const auto &[setting, row] : kSettingRows) {
    Reading &r = state->settings[setting];
    if (group) {
      r = read_parameter(setting, name_of(row, group->c_str()));
    } else {
      r.found = Found::kAbsent;
      r.source = "no parameter without a port group";
    }
  }
  // One switch, written into both the server's and its listener's parameter.
  const Reading server = read_parameter(kEnable, name_of(PORT_PARAM_ROW_TCP_SERVER_ENABLED));
  const Reading listener = read_parameter(kEnable, name_of(PORT_PARAM_ROW_LISTENER_ENABLED));
  Reading &enable = state->settings[kEnable];
  enable = server;
  enable.source = server.source + ", " + listener.source;
  if (server.found != listener.found || server.value != listener.value) {
    enable.found = Found::kUnknown;
    enable.text = (server.found == Found::kAbsent ? "absent" : server.text) + "/" +
                  (listener.found == Found::kAbsent ? "absent" : listener.text);
    enable.source += " (the two disagree)";
  }
  const std::string port_name = name_of(PORT_PARAM_ROW_LISTENER_PORT);
  const std::optional<std::string> port = parameter(port_name);
  state->facts.emplace_back("listener port: " + (port ? printable(*port) : "[absent]"),
                            source_of(port_name, port));
}

// The terminal attributes of the open device.
bool read_direct(int fd, PortState *state) {
  struct termios t;
  if (tcgetattr(fd, &t) != 0) {
    fprintf(stderr, "juserial: reading the attributes of %s: %s\n", kDevice, g_strerror(errno));
    return false;
  }
  const std::string from = std::string("tcgetattr(") + kDevice + "): ";
  Reading &baud = state->settings[kBaud];
  const speed_t speed = cfgetospeed(&t);
  baud.found = Found::kUnknown;
  baud.text = "speed code " + std::to_string(speed);
  for (const auto &entry : ju_internal::kBaudTable) {
    if (entry.speed == speed) {
      baud.found = Found::kValue;
      baud.value = entry.rate;
      baud.text = "B" + std::to_string(entry.rate);
    }
  }
  baud.source = from + "output speed " + baud.text;
  if (cfgetispeed(&t) != speed) baud.source += ", input speed differs";

  Reading &data = state->settings[kDataBits];
  const tcflag_t size = t.c_cflag & CSIZE;
  data.found = size == CS7 || size == CS8 ? Found::kValue : Found::kUnknown;
  data.value = size == CS7 ? 7 : 8;
  data.text = size == CS5 ? "CS5" : size == CS6 ? "CS6" : size == CS7 ? "CS7" : "CS8";
  data.source = from + data.text;

  Reading &stop = state->settings[kStopBits];
  stop.found = Found::kValue;
  stop.value = (t.c_cflag & CSTOPB) != 0 ? 2 : 1;
  stop.text = (t.c_cflag & CSTOPB) != 0 ? "CSTOPB" : "no CSTOPB";
  stop.source = from + stop.text;

  Reading &parity = state->settings[kParity];
  parity.found = Found::kValue;
  const bool odd = (t.c_cflag & PARODD) != 0, stick = (t.c_cflag & CMSPAR) != 0;
  if ((t.c_cflag & PARENB) == 0) {
    parity.value = JU_SERIAL_PARITY_NONE;
    parity.text = "no PARENB";
  } else {
    parity.value = stick ? (odd ? JU_SERIAL_PARITY_MARK : JU_SERIAL_PARITY_SPACE)
                         : (odd ? JU_SERIAL_PARITY_ODD : JU_SERIAL_PARITY_EVEN);
    parity.text = std::string("PARENB") + (odd ? " PARODD" : "") + (stick ? " CMSPAR" : "");
  }
  parity.source = from + parity.text;
  return true;
}

// The value as show prints it: in words, or the text as it stands, marked.
std::string shown(int setting, const Reading &r) {
  switch (r.found) {
    case Found::kValue:
      return value_word(setting, r.value);
    case Found::kAbsent:
      return "[absent]";
    default:
      return "\"" + printable(r.text) + "\" [unknown]";
  }
}

bool read_state(Port *port, PortState *state) {
  state->port_manager = port->port_manager;
  if (port->port_manager) {
    read_port_manager(state);
    return true;
  }
  GError *error = nullptr;
  const gint32 fd = ju_serial_get_fd(port->handle, &error);
  if (fd < 0) {
    report("opening the port", error);
    return false;
  }
  return read_direct(fd, state);
}

void print_backend(bool port_manager) {
  if (port_manager) {
    printf("backend: port manager (the parameter service holds \"root.PortManager\")\n");
  } else {
    printf("backend: direct (no \"root.PortManager\" group; the port is %s)\n", kDevice);
  }
}

}  // namespace

int report(const char *what, GError *error) {
  fprintf(stderr, "juserial: %s: %s\n", what,
          error != nullptr ? error->message : "failed without a message");
  g_clear_error(&error);
  return kExitFailure;
}

bool open_port(Port *port) {
  port->port_manager = ju_internal::port_manager_present() != FALSE;
  GError *error = nullptr;
  port->handle = ju_serial_init(0, &error);
  if (port->handle == nullptr) {
    report("opening the port", error);
    return false;
  }
  return true;
}

int show(Format format) {
  // The port manager's parameters are read without opening the port: the
  // library's binding writes parameters.
  Port port;
  port.port_manager = ju_internal::port_manager_present() != FALSE;
  if (!port.port_manager && !open_port(&port)) return kExitFailure;
  PortState state;
  if (!read_state(&port, &state)) return kExitFailure;

  if (format == Format::kKeyValue) {
    for (int s = 0; s < kSettingCount; ++s) {
      const Reading &r = state.settings[s];
      if (r.found == Found::kValue) {
        printf("%s=%s\n", kSettings[s].key, value_word(s, r.value).c_str());
      } else if (r.found == Found::kUnknown) {
        printf("%s=%s\n", kSettings[s].key, printable(r.text).c_str());
        fprintf(stderr, "juserial: %s: %s\n", kSettings[s].key, r.source.c_str());
      } else if (r.found == Found::kAbsent) {
        fprintf(stderr, "juserial: %s: %s\n", kSettings[s].key, r.source.c_str());
      }
    }
    return kExitOk;
  }
  print_backend(state.port_manager);
  for (int s = 0; s < kSettingCount; ++s) {
    const Reading &r = state.settings[s];
    if (r.found == Found::kNotRun) continue;
    const std::string head = std::string(kSettings[s].key) + ": " + shown(s, r);
    printf("%-24s %s\n", head.c_str(), r.source.c_str());
  }
  for (const auto &[head, source] : state.facts) printf("%-24s %s\n", head.c_str(), source.c_str());
  return kExitOk;
}

int apply(const Change &change, FILE *out, Port *port) {
  const char *prefix = out == stderr ? "juserial: " : "";
  // The port manager's parameters are read before the library binds them.
  PortState now;
  port->port_manager = ju_internal::port_manager_present() != FALSE;
  if (port->port_manager) read_port_manager(&now);
  if (!open_port(port)) return kExitFailure;
  // --defaults needs nothing of the port: a port whose attributes cannot be
  // read is still given them.
  if (!port->port_manager && !read_state(port, &now) && !change.defaults) return kExitFailure;
  const bool pm = port->port_manager;

  Values asked = kDefaults;
  bool keepable = true;
  for (int s = 0; s < kSettingCount; ++s) {
    const Reading &r = now.settings[s];
    if (change.value[s]) {
      asked[s] = *change.value[s];
    } else if (!change.defaults && r.found == Found::kValue) {
      asked[s] = r.value;
    } else if (!change.defaults && r.found == Found::kUnknown) {
      fprintf(stderr, "juserial: %s: %s; juserial cannot keep it: name %s, or use --defaults\n",
              kSettings[s].key, r.source.c_str(), kSettings[s].key);
      keepable = false;
    }
  }
  if (!keepable) return kExitFailure;

  if (change.value[kBaud] && runs_as(kBaud, asked[kBaud]) != asked[kBaud]) {
    fprintf(stderr,
            "juserial: the device does not support %" G_GINT64_FORMAT
            " baud; the port will run at %" G_GINT64_FORMAT " baud\n",
            asked[kBaud], runs_as(kBaud, asked[kBaud]));
  }
  for (const int s : {kDataBits, kStopBits}) {
    if (change.value[s] && runs_as(s, asked[s]) != asked[s]) {
      fprintf(stderr,
              "juserial: the device does not support %" G_GINT64_FORMAT
              " %s bits; the port will run with %" G_GINT64_FORMAT "\n",
              asked[s], s == kDataBits ? "data" : "stop", runs_as(s, asked[s]));
    }
  }
  bool ignored = false;
  for (int s = 0; s < kSettingCount; ++s) {
    if (change.value[s] && !pm && !kSettings[s].direct) ignored = true;
    if (change.value[s] && pm && now.settings[s].found == Found::kAbsent) {
      fprintf(stderr, "juserial: note: %s: %s, so the library does not write it\n",
              kSettings[s].key, now.settings[s].source.c_str());
    }
  }
  if (ignored) {
    fprintf(stderr,
            "juserial: note: the direct backend (%s) ignores port mode, bias, termination and "
            "enable\n",
            kDevice);
  }

  // The setters only store the values; they are checked all the same.
  GError *error = nullptr;
  JUSerialPort *h = port->handle;
  if (!ju_serial_set_portmode(h, static_cast<JUSerialPortmode>(asked[kMode]), &error) ||
      !ju_serial_set_baudrate(h, static_cast<guint32>(asked[kBaud]), &error) ||
      !ju_serial_set_databits(h, static_cast<gint32>(asked[kDataBits]), &error) ||
      !ju_serial_set_stopbits(h, static_cast<gint32>(asked[kStopBits]), &error) ||
      !ju_serial_set_parity(h, static_cast<JUSerialParity>(asked[kParity]), &error) ||
      !ju_serial_set_bias(h, asked[kBias] != 0, &error) ||
      !ju_serial_set_termination(h, asked[kTermination] != 0, &error) ||
      !ju_serial_port_enable(h, asked[kEnable] != 0, &error)) {
    return report("applying the settings", error);
  }
  if (pm) {
    fprintf(stderr,
            "juserial: applying the settings; the port manager takes 3 seconds to "
            "reconfigure the port...\n");
  }
  if (!ju_serial_sync_port_settings(h, &error)) return report("applying the settings", error);

  int changes = 0;
  for (int s = 0; s < kSettingCount; ++s) {
    const Reading &r = now.settings[s];
    const Value runs = runs_as(s, asked[s]);
    if (r.found == Found::kNotRun || r.found == Found::kAbsent ||
        (r.found == Found::kValue && r.value == runs)) {
      continue;
    }
    fprintf(out, "%s%s: %s -> %s\n", prefix, kSettings[s].key, shown(s, r).c_str(),
            value_word(s, runs).c_str());
    ++changes;
  }
  if (changes == 0) fprintf(out, "%sno change\n", prefix);
  fflush(out);

  // A driver may keep what it cannot run and still let tcsetattr succeed.
  if (!pm) {
    PortState after;
    if (!read_state(port, &after)) return kExitFailure;
    bool runs_asked = true;
    for (int s = 0; s < kSettingCount; ++s) {
      const Reading &r = after.settings[s];
      const Value runs = runs_as(s, asked[s]);
      if (r.found == Found::kNotRun || (r.found == Found::kValue && r.value == runs)) continue;
      fprintf(stderr, "juserial: the port does not run %s %s: it runs %s (%s)\n", kSettings[s].key,
              value_word(s, runs).c_str(), shown(s, r).c_str(), r.source.c_str());
      runs_asked = false;
    }
    if (!runs_asked) return kExitFailure;
  }
  return kExitOk;
}

}  // namespace tool
