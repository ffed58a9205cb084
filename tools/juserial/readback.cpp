/*
 * Finds out what the port runs now and writes it into a PortState, from one of two sources: the
 * port manager's stored parameters or the termios attributes of an open descriptor. Each setting
 * becomes a Reading that holds a value, or says that it is absent or unreadable, along with a
 * source text that tells people where it came from. Parameter texts are parsed by the library's
 * own rules, so that both read a stored text alike. When the port cannot be reached, the same
 * helpers repeat the attempt step by step to name the cause.
 */
#include "readback.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <optional>

#include "juserial-rules.h"
#include "port-probe.h"
#include "velmo-client.h"

namespace tool {

namespace {

// Indexed by setting number, so the order must match kMode, kBaud and the other setting indexes. A
// swapped pair would still compile, but would parse one setting by another's rules.
constexpr PortParamKind kKinds[kSettingCount] = {
    PORT_PARAM_KIND_PORTMODE,    PORT_PARAM_KIND_BAUDRATE, PORT_PARAM_KIND_DATABITS,
    PORT_PARAM_KIND_STOPBITS,    PORT_PARAM_KIND_PARITY,   PORT_PARAM_KIND_BIAS,
    PORT_PARAM_KIND_TERMINATION, PORT_PARAM_KIND_ENABLE};

// The settings whose parameter names depend on the port group. kEnable is left out: it is held in
// two parameters named without the group, which read_port_manager compares.
constexpr std::pair<int, PortParamRowIndex> kSettingRows[] = {
    {kMode, PORT_PARAM_ROW_PORTMODE},           {kBaud, PORT_PARAM_ROW_BAUDRATE},
    {kDataBits, PORT_PARAM_ROW_DATABITS},       {kStopBits, PORT_PARAM_ROW_STOPBITS},
    {kParity, PORT_PARAM_ROW_PARITY},           {kBias, PORT_PARAM_ROW_BIAS},
    {kTermination, PORT_PARAM_ROW_TERMINATION},
};

// Returns nullopt only when there is no text at all; an empty text still counts as present. The
// text is copied before it is freed, so callers own what they get.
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

std::string source_of(const std::string &name, const std::optional<std::string> &text) {
  return text ? name + " = \"" + printable(*text) + "\"" : name + " is absent";
}

// The value that a committed parameter text stands for, by the library's
// rules: false for a text the library never writes.
bool value_of_library_text(int setting, const char *text, Value *out) {
  return ju_internal::setting_from_text(kKinds[setting], text, out) != FALSE;
}

// An absent parameter and an unparsable one stay distinct, and the raw text of the latter is kept
// so that messages can show it.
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

// A row's parameter name for port 0, as the library's binding builds it.
std::string name_of(PortParamRowIndex row, const char *group = nullptr) {
  // Rows outside the port group pass no group. A null name becomes an empty string, since
  // std::string must not be built from a null pointer.
  gchar *name = ju_internal::param_name(port_param_table[row].template_name, 0, group);
  std::string text = name != nullptr ? name : "";
  g_free(name);
  return text;
}

// What the library's connection to the listener at this text would meet.
std::string listener_trouble(const std::string &name, const std::optional<std::string> &text) {
  if (!text) return "no listener: " + source_of(name, text);
  // "0" is a listener whose port was never set: the library's connection
  // to 127.0.0.1:0 is refused, which says nothing of why.
  if (*text == "0") return "no listener: the port is not set (" + name + " is '0')";
  // The library's reading: strtol, and only a real TCP port counts.
  const long port = strtol(text->c_str(), nullptr, 10);
  // strtol gives 0 for a text that does not start with a number, so "abc" ends here just as
  // "70000" does, while "80x" goes on as 80. The check also keeps the cast to uint16_t below from
  // cutting off digits.
  if (port < 1 || port > 65535) {
    return "invalid TCP port '" + printable(*text) + "' in " + name +
           " (the library uses 1 to 65535)";
  }
  const std::string where =
      "127.0.0.1:" + std::to_string(port) + " (" + source_of(name, text) + ")";
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return where + ": " + g_strerror(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool connected = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  // Saved before close(), which may overwrite errno.
  const int err = errno;
  close(fd);
  return where + ": " + (connected ? "accepts a connection now; try again" : g_strerror(err));
}

}  // namespace

bool port_manager_present() { return ju_internal::port_manager_present() != FALSE; }

std::string printable(const std::string &text) {
  // Escaped, so that a stored text cannot move the terminal or add a line
  // to the key=value form that apply reads back.
  gchar *escaped = g_strescape(text.c_str(), nullptr);
  // With no exceptions passed to g_strescape, a newline becomes a backslash and an n, and bytes
  // outside ASCII become octal escapes.
  std::string out = escaped;
  g_free(escaped);
  return out;
}

// The group is read first because the names of the settings in kSettingRows are built from it.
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
      // Without a group there is no name to look up, so these settings count as absent, which
      // makes open_for_scan refuse to start.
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
  // On disagreement neither value is believed: with the server's parameter absent and the
  // listener's present, the text reads "absent/" and then the listener's text. Link::open still
  // goes ahead on kUnknown, whereas open_for_scan stops.
  if (server.found != listener.found || server.value != listener.value) {
    enable.found = Found::kUnknown;
    enable.text = (server.found == Found::kAbsent ? "absent" : server.text) + "/" +
                  (listener.found == Found::kAbsent ? "absent" : listener.text);
    enable.source += " (the two disagree)";
  }
  const std::string port_name = name_of(PORT_PARAM_ROW_LISTENER_PORT);
  const std::optional<std::string> port = parameter(port_name);
  const std::string shown_port = !port          ? "[absent]"
                                 : *port == "0" ? "0 [not set]"
                                                : printable(*port);
  state->facts.emplace_back("listener port: " + shown_port, source_of(port_name, port));
}

// Fills in only baud rate, data bits, stop bits and parity; the other settings stay as the caller
// passed them. On failure nothing in state has changed.
bool read_direct(int fd, PortState *state) {
  struct termios t;
  if (tcgetattr(fd, &t) != 0) {
    fprintf(stderr, "juserial: reading the attributes of %s: %s\n", kDevice, g_strerror(errno));
    return false;
  }
  const std::string from = std::string("tcgetattr(") + kDevice + "): ";
  Reading &baud = state->settings[kBaud];
  const speed_t speed = cfgetospeed(&t);
  // Unknown until the table has a match. The lookup compares speed_t codes, because a code need
  // not equal the rate in bits per second.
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
  // Only noted in the source text: the value remains the output speed.
  if (cfgetispeed(&t) != speed) baud.source += ", input speed differs";

  Reading &data = state->settings[kDataBits];
  // CSIZE masks a field of several bits, so the sizes are compared whole. For CS5 and CS6 the
  // value is still set to 8, so check found before using it.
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
  // PARODD means odd on its own but mark together with CMSPAR; PARENB and CMSPAR without PARODD
  // give space. Without PARENB neither flag counts.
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

Value runs_as(int setting, Value value) {
  return ju_internal::effective_setting(kKinds[setting], value);
}

std::string device_rates() {
  std::string rates;
  for (const auto &entry : ju_internal::kBaudTable)
    rates += (rates.empty() ? "" : " ") + std::to_string(entry.rate);
  return rates;
}

Value fallback_rate() { return ju_internal::kFallbackBaud.rate; }

// Tries again at the time of the call, so the obstacle may have gone by then; that is why a
// success reads as "try again".
std::string why_unavailable(bool port_manager) {
  if (port_manager) {
    const std::string name = name_of(PORT_PARAM_ROW_LISTENER_PORT);
    return "tried the port manager (\"root.PortManager\" group): " +
           listener_trouble(name, parameter(name));
  }
  // O_NONBLOCK keeps the open from waiting for a carrier signal, and O_NOCTTY keeps the device
  // from becoming the controlling terminal.
  const int fd = open(kDevice, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  const int err = errno;
  if (fd >= 0) close(fd);
  return std::string("tried the direct backend (no \"root.PortManager\" group): ") + kDevice +
         ": " + (fd >= 0 ? "opens now; try again" : g_strerror(err));
}

}  // namespace tool
