// The command line: commands, their options (one GLib option group each),
// KEY=VALUE settings and --from files. Everything is checked here, before
// the port is touched.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "settings.h"

namespace tool {

enum class Command { kShow, kApply, kSend, kReceive, kTerminal };
enum class Format { kText, kKeyValue };

// The settings a command line names, and where apply starts from.
struct Change {
  std::array<std::optional<Value>, kSettingCount> value;
  bool defaults = false;  // start from kDefaults instead of the port's settings
  bool force = false;     // apply even when the port runs all of it already
  bool any() const;
};

struct Options {
  Command command = Command::kShow;
  Format format = Format::kText;
  Change change;
  bool hex = false;
  std::optional<double> timeout;
  std::optional<unsigned long> count;
  std::string data;  // what send sends, already decoded
};

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Fills *options from the command line. --help and --version print and
// exit 0. On a malformed command line, prints why and returns false: the
// caller exits with kExitUsage.
bool parse_command_line(int argc, char **argv, Options *options);

}  // namespace tool
