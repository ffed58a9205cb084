// The command line: commands, their options (one GLib option group each),
// KEY=VALUE settings and --from files. Everything is checked here, before
// the port is touched.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "settings.h"

namespace tool {

enum class Command { kShow, kApply, kSend, kReceive, kTerminal, kModbus };
enum class Format { kText, kKeyValue };

// The settings a command line names, and where apply starts from.
struct Change {
  std::array<std::optional<Value>, kSettingCount> value;
  bool defaults = false;  // start from kDefaults instead of the port's settings
  bool any() const;
};

struct Options {
  Command command = Command::kShow;
  Format format = Format::kText;
  Change change;
  bool hex = false;
  std::optional<double> timeout;
  std::optional<unsigned long> count;
  std::string data;                // what send sends, already decoded
  std::vector<std::string> words;  // modbus: the subcommand, then its words
};

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Fills *options from the command line. --help and --version print and
// exit 0. On a malformed command line, prints why and returns false: the
// caller exits with kExitUsage.
bool parse_command_line(int argc, char **argv, Options *options);

// What the setting options fill in. A command's state derives from it, and
// its option group's user data is a NamedSettings pointer.
struct NamedSettings {
  Change named;
};

// apply's setting options (--mode, --baud, ..., --enable, --disable),
// appended to *entries, for an option group whose user data is a
// NamedSettings pointer.
void add_setting_entries(std::vector<GOptionEntry> *entries);

// A context that parses one command's options, with `name` for its option
// group and `settings` as the group's user data; entries and settings must
// outlive it. GLib's own help is off: the tool prints help_text().
GOptionContext *options_context(const char *name, const char *parameters, const char *summary,
                                const char *description, std::vector<GOptionEntry> *entries,
                                NamedSettings *settings);

// A GOptionContext's help text as juserial prints it ("..." for GLib's
// ellipsis, so that the man page and a C locale read the same).
std::string help_text(GOptionContext *context);

// Prints "juserial: MESSAGE" and where to find help (the help of `command`:
// "modbus read" for instance, or the tool's when null); returns false.
bool usage_error(const std::string &message, const char *command);

}  // namespace tool
