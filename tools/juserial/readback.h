// What juserial reads back from the device, by the library's own rules: the
// backend it offers, the port manager's committed parameters, the terminal
// attributes of /dev/ttyS1, the value the port runs for each value asked,
// and why the port cannot be had. The only part of the tool that uses the
// library's internal rules and the parameter-service client, so that the
// tool reads the port as the library writes it.
#pragma once

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "settings.h"

namespace tool {

constexpr const char kDevice[] = "/dev/ttyS1";

// Whether the parameter service holds "root.PortManager", asked as the
// library asks when it opens the port.
bool port_manager_present();

// One setting as read from the device.
enum class Found { kNotRun, kValue, kAbsent, kUnknown };
struct Reading {
  Found found = Found::kNotRun;  // kNotRun: the backend does not run this setting
  Value value = 0;
  std::string text;    // the parameter's text, or the attribute bits
  std::string source;  // where it was read
};

struct PortState {
  std::array<Reading, kSettingCount> settings;
  std::vector<std::pair<std::string, std::string>> facts;  // "label: value", source
};

// The port manager's parameters as the parameter service holds them.
void read_port_manager(PortState *state);

// The terminal attributes of the open device fd; false, with the reason on
// stderr, when they cannot be read.
bool read_direct(int fd, PortState *state);

// A text from the parameter service as it may be printed: C escapes for
// control characters and quotes.
std::string printable(const std::string &text);

// The value the port runs when `value` is asked (an unlisted rate runs at
// 9600, 5 data bits as 8, ...).
Value runs_as(int setting, Value value);

// The rates the device runs ("300 600 ... 460800"), and the one any other
// rate runs at.
std::string device_rates();
Value fallback_rate();

// Why the port cannot be had, as far as juserial can see from outside the
// library: the backend it tried and what was missing there, in one line.
std::string why_unavailable(bool port_manager);

}  // namespace tool
