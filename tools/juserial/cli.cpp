/*
 * Turns argv into an Options that the rest of the tool acts on, or into a printed reason and
 * false. A table of commands drives both the help texts and the parser: the command word picks a
 * row, the row picks the GLib option entries, and GLib's callbacks write into a ParseState on the
 * stack. Values with a fixed range go straight to Options, while settings collect in a Change,
 * which is copied to Options once the words left over have been checked too. Entries hold pointers
 * into the ParseState, so it has to outlive the parse. GLib takes the name in its usage line from
 * the global program name, which is therefore set before help is made and put back afterwards.
 */
#include "cli.h"

#include <stdio.h>
#include <string.h>

#include <cmath>
#include <memory>
#include <vector>

#include "readback.h"
#ifdef JU_WITH_MODBUS
#include "modbus-command.h"
#endif

namespace tool {

// Tests whether a setting was named, not what it was set to: --disable stores 0 and still counts.
// The defaults and force flags are not looked at, so a caller that accepts --defaults alone has to
// test it separately.
bool Change::any() const {
  for (const auto &v : value) {
    if (v) return true;
  }
  return false;
}

namespace {

// Upper bound for both timeout options; on_timeout_ms multiplies it by 1000, which gives 86400000.
// The error texts spell these limits out, so a change here has to be made there too.
constexpr double kMaxSeconds = 86400.0;
// Fits an unsigned long of 32 bits as well, so the cast in on_count cannot cut a count that passed
// the check.
constexpr unsigned long kMaxCount = 1000000000UL;

// One row per command, used for three things: matching the command word, choosing the option
// entries, and building the help.
struct CommandInfo {
  const char *name;
  Command command;
  const char *parameters;  // after "[OPTION…]" in the usage line
  const char *brief;       // one line for the list of commands
  // Printed above the options in the command's own help. The line breaks are part of the text.
  const char *summary;
};

// The first row is the default command: parse_command_line starts from kCommands[0] when no
// command is named. Names may have at most 10 characters, because commands_summary pads them to
// that width.
constexpr CommandInfo kCommands[] = {
    {"show", Command::kShow, "",
     "show the backend and the settings the port runs now (the default)",
     "Show the backend the device offers and the settings the port runs now, each\n"
     "with where it was read: the terminal attributes of /dev/ttyS1, or the port\n"
     "manager's committed parameters. Touches nothing. The default command."},
    {"apply", Command::kApply, "[KEY=VALUE...]", "change the settings named, keep the others",
     "Apply settings to the port: the settings named (as options, as KEY=VALUE\n"
     "arguments or in a --from file) change, the others stay as the port runs\n"
     "them now. Prints each change as \"old -> new\". When the port manager runs\n"
     "them all already, says \"no change\" at once (--force applies them anyway)."},
    {"send", Command::kSend, "DATA...",
     "send DATA, and receive the reply with --timeout or --count",
     "Send DATA (text, or hex bytes with --hex). With --timeout or --count, then\n"
     "receive the reply as receive does; without, wait until the data has left\n"
     "(plus 0.5 s for the port manager). Settings named are applied first."},
    {"receive", Command::kReceive, "", "print what the port receives",
     "Print what the port receives, for --timeout seconds (default 5) or until\n"
     "--count bytes arrived. Settings named are applied first."},
    {"terminal", Command::kTerminal, "",
     "connect standard input and output to the port; Ctrl-] quits",
     "Connect standard input and output to the port; on a terminal the keyboard\n"
     "is in raw mode and Ctrl-] quits. Settings named are applied first."},
};

// What the option callbacks fill in while one command line is parsed.
// The option group's user data is the NamedSettings part (see
// add_setting_entries).
struct ParseState : NamedSettings {
  // Where callbacks store format, timeout and count directly. Stays null in command_help, which
  // builds the entries for their help text and never parses with them.
  Options *options = nullptr;
  // The flags are gboolean rather than bool because GLib writes a whole gboolean through the
  // address it is given; a bool would be too small for that write.
  gboolean defaults = FALSE;
  gboolean force = FALSE;
  // Allocated by GLib when --from is given and released with g_free by parse_command_line.
  gchar *from = nullptr;
  gboolean hex = FALSE;
  gboolean newline = FALSE;
  gboolean help = FALSE;
};

// Returns FALSE so that a callback can fail in one statement. GLib then stops parsing and hands
// the error back, and parse_command_line prints its message through usage_error.
gboolean bad_value(GError **error, const char *option, const std::string &why) {
  g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "%s: %s", option, why.c_str());
  return FALSE;
}

// The setting an option names: "--data-bits" or "-d".
int setting_of_option(const char *option) {
  // Long option names are the setting keys themselves, as add_setting_entries registers them, so
  // dropping the two dashes is enough for the lookup.
  if (g_str_has_prefix(option, "--")) return setting_by_key(option + 2);
  for (int s = 0; s < kSettingCount; ++s) {
    // A setting without a short option has 0 here and is skipped, so it can never match.
    if (kSettings[s].short_option != 0 && option[1] == kSettings[s].short_option) return s;
  }
  return -1;
}

// Goes back through NamedSettings because that is the type the user data pointer was made from. A
// direct cast from gpointer to ParseState would be right only while the base sits at the start of
// the object. Valid only for option groups whose settings are part of a ParseState.
ParseState *parse_state(gpointer data) {
  return static_cast<ParseState *>(static_cast<NamedSettings *>(data));
}

// Serves all settings that take a value, so it finds out from the option's name which one is
// meant. A setting given twice keeps the later value, since each call overwrites the slot.
gboolean on_setting(const gchar *option, const gchar *value, gpointer data, GError **error) {
  Change *named = &static_cast<NamedSettings *>(data)->named;
  const int s = setting_of_option(option);
  Value parsed = 0;
  std::string why;
  if (s < 0 || !parse_value(s, value, &parsed, &why)) return bad_value(error, option, why);
  named->value[s] = parsed;
  return TRUE;
}

// Shared by --enable and --disable, which differ only in the name GLib passes. Both write the same
// slot, so the last one on the command line wins.
gboolean on_enable(const gchar *option, const gchar *, gpointer data, GError **) {
  static_cast<NamedSettings *>(data)->named.value[kEnable] =
      strcmp(option, "--enable") == 0 ? 1 : 0;
  return TRUE;
}

gboolean on_format(const gchar *option, const gchar *value, gpointer data, GError **error) {
  Options *options = parse_state(data)->options;
  if (strcmp(value, "text") == 0) {
    options->format = Format::kText;
  } else if (strcmp(value, "keyvalue") == 0) {
    options->format = Format::kKeyValue;
  } else {
    return bad_value(error, option,
                     "unknown format " + quoted(value) + " (use one of: text, keyvalue)");
  }
  return TRUE;
}

// Stores seconds in the same field as on_timeout_ms, so when both are given the later one counts.
// The field stays empty if neither is, which keeps "not given" apart from 0, meaning no limit.
gboolean on_timeout(const gchar *option, const gchar *value, gpointer data, GError **error) {
  char *end = nullptr;
  const double seconds = g_ascii_strtod(value, &end);
  // g_ascii_strtod skips leading blanks and takes signs, "inf" and "nan", so these are turned away
  // here. The test on *end refuses trailing text: "2s" stops at the "s". An empty value needs its
  // own test because there *end is '\0' as well.
  if (*value == '\0' || *value == '-' || *value == '+' || g_ascii_isspace(*value) || *end != '\0' ||
      !std::isfinite(seconds) || seconds < 0 || seconds > kMaxSeconds) {
    return bad_value(
        error, option,
        "invalid number of seconds " + quoted(value) + " (use 0 to 86400, e.g. 2 or 0.5)");
  }
  parse_state(data)->options->timeout = seconds;
  return TRUE;
}

gboolean on_timeout_ms(const gchar *option, const gchar *value, gpointer data, GError **error) {
  guint64 ms = 0;
  // The GLib function refuses signs, blanks, trailing text and numbers out of range by itself, so
  // no further checks are needed. 1500 passes and is stored as 1.5 seconds.
  if (!g_ascii_string_to_unsigned(value, 10, 0, static_cast<guint64>(kMaxSeconds) * 1000, &ms,
                                  nullptr)) {
    return bad_value(error, option,
                     "invalid number of milliseconds " + quoted(value) + " (use 0 to 86400000)");
  }
  parse_state(data)->options->timeout = static_cast<double>(ms) / 1000.0;
  return TRUE;
}

gboolean on_count(const gchar *option, const gchar *value, gpointer data, GError **error) {
  char *end = nullptr;
  const unsigned long long count = g_ascii_strtoull(value, &end, 10);
  // The first character must be a digit because g_ascii_strtoull would skip blanks and accept
  // "-1", wrapping it to a huge number. A number too large for 64 bits comes back as the maximum
  // and fails the kMaxCount test.
  if (*value < '0' || *value > '9' || *end != '\0' || count == 0 || count > kMaxCount) {
    return bad_value(error, option,
                     "invalid byte count " + quoted(value) + " (use 1 to 1000000000)");
  }
  parse_state(data)->options->count = static_cast<unsigned long>(count);
  return TRUE;
}

// GOptionEntry keeps its target as a plain data pointer; with G_OPTION_ARG_CALLBACK, GLib casts it
// back to a function of this type before the call.
gpointer callback(GOptionArgFunc f) { return reinterpret_cast<gpointer>(f); }

}  // namespace

void add_setting_entries(std::vector<GOptionEntry> *entries) {
  for (int s = 0; s < kSettingCount; ++s) {
    const SettingInfo &info = kSettings[s];
    // The enable setting becomes two flags without a value instead of one option with on or off.
    // The enable=off form exists only for KEY=VALUE text. Without G_OPTION_FLAG_NO_ARG, GLib would
    // demand a value for these callbacks.
    if (s == kEnable) {
      entries->push_back({"enable", 0, G_OPTION_FLAG_NO_ARG, G_OPTION_ARG_CALLBACK,
                          callback(on_enable), "switch the port on", nullptr});
      entries->push_back({"disable", 0, G_OPTION_FLAG_NO_ARG, G_OPTION_ARG_CALLBACK,
                          callback(on_enable), "switch the port off", nullptr});
      continue;
    }
    entries->push_back({info.key, info.short_option, 0, G_OPTION_ARG_CALLBACK, callback(on_setting),
                        info.help, info.arg});
  }
}

namespace {

// The options of one command, NULL-terminated for GLib.
std::vector<GOptionEntry> entries_for(Command command, ParseState *state) {
  // An option is registered only for the commands it applies to, so GLib itself rejects, say,
  // --count with apply as unknown. Several entries hold addresses inside *state, which must stay
  // in place for as long as the entries are in use.
  std::vector<GOptionEntry> entries;
  if (command == Command::kShow) {
    entries.push_back({"format", 'f', 0, G_OPTION_ARG_CALLBACK, callback(on_format),
                       "text (the default) or keyvalue: one KEY=VALUE line per setting, which "
                       "apply reads back",
                       "FORMAT"});
  } else {
    add_setting_entries(&entries);
  }
  if (command == Command::kApply) {
    entries.push_back({"defaults", 0, 0, G_OPTION_ARG_NONE, &state->defaults,
                       "start from the defaults (rs232, 9600 8N1, bias and termination off, "
                       "port enabled) instead of the port's current settings",
                       nullptr});
    entries.push_back({"force", 0, 0, G_OPTION_ARG_NONE, &state->force,
                       "apply even when the port manager runs these settings already (without "
                       "it, apply says \"no change\" and skips the 3-second sync)",
                       nullptr});
    entries.push_back({"from", 'F', 0, G_OPTION_ARG_FILENAME, &state->from,
                       "read KEY=VALUE lines (as show --format=keyvalue prints them) from FILE",
                       "FILE"});
  }
  if (command == Command::kSend || command == Command::kReceive) {
    entries.push_back({"hex", 'x', 0, G_OPTION_ARG_NONE, &state->hex,
                       command == Command::kSend
                           ? "DATA is hex bytes (\"48 69 0a\", \"48690a\" or \"48:69:0a\"); a "
                             "reply is printed in hex"
                           : "print the bytes in hex",
                       nullptr});
  }
  if (command == Command::kSend) {
    entries.push_back({"newline", 'n', 0, G_OPTION_ARG_NONE, &state->newline,
                       "send a newline (0x0a) after DATA", nullptr});
  }
  if (command != Command::kShow && command != Command::kApply) {
    entries.push_back({"timeout", 't', 0, G_OPTION_ARG_CALLBACK, callback(on_timeout),
                       command == Command::kTerminal
                           ? "after the end of standard input, wait until the port has been "
                             "quiet this long (default 1)"
                           : "receive for this long (0: no limit); the older form of "
                             "--timeout-ms",
                       "SECONDS"});
  }
  if (command == Command::kSend || command == Command::kReceive) {
    entries.push_back({"timeout-ms", 0, 0, G_OPTION_ARG_CALLBACK, callback(on_timeout_ms),
                       command == Command::kSend
                           ? "then receive the reply for MS milliseconds (0: no limit)"
                           : "receive for MS milliseconds (default 5000; 0: no limit)",
                       "MS"});
  }
  if (command == Command::kSend || command == Command::kReceive) {
    entries.push_back({"count", 'c', 0, G_OPTION_ARG_CALLBACK, callback(on_count),
                       "stop receiving after N bytes", "N"});
  }
  // GLib's own help is switched off in options_context, so --help is an ordinary flag that
  // parse_command_line looks at after the parse.
  entries.push_back(
      {"help", 'h', 0, G_OPTION_ARG_NONE, &state->help, "show this help and exit", nullptr});
  entries.push_back({nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr});
  return entries;
}

const char *const kDescriptionText =
    "Settings are named as options (--baud 19200), as KEY=VALUE arguments of\n"
    "apply (baud=19200) or as KEY=VALUE lines in a --from file, with the same\n"
    "keys and values: mode, baud, data-bits, stop-bits, parity, bias,\n"
    "termination (on|off) and enable (on|off). An option wins over a KEY=VALUE\n"
    "argument, which wins over a --from line. A setting not named keeps the value\n"
    "the port runs now. Unsupported values run as the device can: data bits\n"
    "other than 7 as 8, stop bits other than 2 as 1, and a rate other than\n"
    "RATES at FALLBACK.\n"
    "\n"
    "Backends: if the device's parameter service holds the group\n"
    "\"root.PortManager\", the port manager serves the port (a sync takes 3\n"
    "seconds; data goes through a TCP connection to 127.0.0.1); otherwise the\n"
    "port is the terminal device /dev/ttyS1, which ignores mode, bias,\n"
    "termination and enable. juserial finds out by asking the parameter service\n"
    "for that group, as the library does.\n"
    "\n"
    "Exit status: 0 success; 1 the port, the library or the data exchange failed,\n"
    "or the port does not run what was asked (the message says why), or a signal\n"
    "stopped the tool; 2 the command line is malformed (nothing was touched).";

// The description below the options, with the rates the library knows.
std::string description() {
  // Both placeholders must be present in kDescriptionText: if one were missing, find would return
  // npos and replace would throw. Only the first occurrence is replaced, so the words must not
  // appear earlier in the text.
  std::string text = kDescriptionText;
  text.replace(text.find("RATES"), 5, device_rates());
  text.replace(text.find("FALLBACK"), 8, std::to_string(fallback_rate()));
  return text;
}

std::string commands_summary() {
  std::string text = "Set up and use the device's serial port.\n\nCommands:";
  for (const CommandInfo &c : kCommands) {
    // Pads names to a column of 10: "show" gets 6 blanks, "terminal" 2. A name longer than 10
    // would make the unsigned subtraction wrap around and the string constructor throw.
    text += std::string("\n  ") + c.name + std::string(10 - strlen(c.name), ' ') + c.brief;
  }
#ifdef JU_WITH_MODBUS
  text += std::string("\n  modbus    ") + kModbusBrief;
#endif
  return text +
         "\n\nRun 'juserial COMMAND --help' for the options of a command, 'juserial\n--help-all' "
         "for those of every command.";
}

// KEY=VALUE into change; false with the reason.
bool parse_assignment(const std::string &text, Change *change, std::string *why) {
  // Splits at the first '=', so a later one belongs to the value. "baud=19200" gives the key
  // "baud" and the value "19200"; "baud=" passes an empty value on to parse_value.
  const size_t eq = text.find('=');
  if (eq == std::string::npos) {
    *why = "invalid setting " + quoted(text) + " (use KEY=VALUE, e.g. baud=19200)";
    return false;
  }
  const std::string key = text.substr(0, eq);
  const int s = setting_by_key(key);
  if (s < 0) {
    *why = "unknown setting " + quoted(key) +
           " (use one of: mode, baud, data-bits, stop-bits, parity, bias, termination, enable)";
    return false;
  }
  Value value = 0;
  std::string reason;
  if (!parse_value(s, text.c_str() + eq + 1, &value, &reason)) {
    *why = key + ": " + reason;
    return false;
  }
  // Written only after both key and value were accepted. A key named again replaces the earlier
  // value, which is what lets apply layer its sources.
  change->value[s] = value;
  return true;
}

// The KEY=VALUE lines of a --from file; blank lines and '#' lines are skipped.
bool read_from_file(const char *path, Change *change, std::string *why) {
  gchar *contents = nullptr;
  gsize length = 0;
  GError *error = nullptr;
  if (!g_file_get_contents(path, &contents, &length, &error)) {
    *why = std::string("--from: ") + error->message;
    g_error_free(error);
    return false;
  }
  // Built with the length, so a zero byte in the file does not cut the text short. The copy also
  // lets contents be freed before the returns below.
  const std::string text(contents, length);
  g_free(contents);
  bool any = false;
  size_t start = 0;
  for (int line = 1; start < text.size(); ++line) {
    size_t end = text.find('\n', start);
    // The last line may lack its newline. end is then the size and start becomes size + 1, which
    // ends the loop.
    if (end == std::string::npos) end = text.size();
    std::string entry = text.substr(start, end - start);
    start = end + 1;
    // Accepts files with CRLF line ends; otherwise the '\r' would become part of the value.
    if (!entry.empty() && entry.back() == '\r') entry.pop_back();
    if (entry.empty() || entry[0] == '#') continue;
    std::string reason;
    if (!parse_assignment(entry, change, &reason)) {
      *why = std::string(path) + ":" + std::to_string(line) + ": " + reason;
      return false;
    }
    any = true;
  }
  // A file without a single setting is an error rather than an empty change. On failure *change
  // may already hold settings from earlier lines, so the caller has to discard it.
  if (!any) {
    *why =
        std::string("--from: no settings in ") + path + " (use KEY=VALUE lines, e.g. baud=19200)";
    return false;
  }
  return true;
}

// Hex bytes: pairs of hex digits, optionally separated by blanks or ':'.
bool parse_hex(const std::string &text, std::string *out) {
  out->clear();
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == ':') {
      ++i;
      continue;
    }
    // A digit without a partner is refused: "486" yields 0x48 and then fails at the "6".
    if (i + 1 >= text.size()) return false;
    const int high = g_ascii_xdigit_value(c);
    const int low = g_ascii_xdigit_value(text[i + 1]);
    // The two digits of a byte must be adjacent: separators are skipped only between pairs, so "4
    // 8" fails because the blank is no hex digit. "48" gives 4 * 16 + 8 = 72.
    if (high < 0 || low < 0) return false;
    out->push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return true;
}

}  // namespace

// Returns false in every case so that a parser can print and fail in one return statement. With
// "send" the hint reads "Try 'juserial send --help'", with null "Try 'juserial --help'".
bool usage_error(const std::string &message, const char *command) {
  fprintf(stderr, "juserial: %s\nTry 'juserial %s%s--help' for more information.\n",
          message.c_str(), command != nullptr ? command : "", command != nullptr ? " " : "");
  return false;
}

std::string help_text(GOptionContext *context) {
  gchar *help = g_option_context_get_help(context, TRUE, nullptr);
  std::string text = help;
  g_free(help);
  // The ellipsis takes 3 bytes in UTF-8, hence the length given to replace. The loop ends because
  // the three dots put in its place cannot match again.
  for (size_t at; (at = text.find("\u2026")) != std::string::npos;) text.replace(at, 3, "...");
  return text;
}

GOptionContext *options_context(const char *name, const char *parameters, const char *summary,
                                const char *description, std::vector<GOptionEntry> *entries,
                                NamedSettings *settings) {
  GOptionContext *context = g_option_context_new(parameters);
  // Left on, GLib would answer --help itself during the parse, printing its own text and exiting.
  g_option_context_set_help_enabled(context, FALSE);
  g_option_context_set_summary(context, summary);
  if (description != nullptr) g_option_context_set_description(context, description);
  // No destroy function is passed, so freeing the context leaves settings to the caller.
  GOptionGroup *group = g_option_group_new(name, name, name, settings, nullptr);
  g_option_group_add_entries(group, entries->data());
  // The context takes over the group, and freeing the context frees both.
  g_option_context_set_main_group(context, group);
  return context;
}

namespace {

GOptionContext *command_context(const CommandInfo &c, std::vector<GOptionEntry> *entries,
                                ParseState *state, bool with_description) {
  // May be a local because GLib copies the summary and the description into the context.
  const std::string text = with_description ? description() : std::string();
  return options_context(c.name, c.parameters, c.summary, with_description ? text.c_str() : nullptr,
                         entries, static_cast<NamedSettings *>(state));
}

std::string command_help(const CommandInfo &c, bool with_description) {
  // Exists only to give the entries valid addresses; nothing is parsed into it.
  ParseState state;
  std::vector<GOptionEntry> entries = entries_for(c.command, &state);
  const std::string prgname = std::string("juserial ") + c.name;
  // GLib prints this name in the usage line, so it has to be set before the help text is made and
  // reset before the next one.
  g_set_prgname(prgname.c_str());
  GOptionContext *context = command_context(c, &entries, &state, with_description);
  std::string text = help_text(context);
  g_option_context_free(context);
  g_set_prgname("juserial");
  return text;
}

// The top level: --help, --help-all (every command's options as well) and
// --version.
[[noreturn]] void run_top_level(const char *arg) {
  if (strcmp(arg, "-V") == 0 || strcmp(arg, "--version") == 0) {
    printf("juserial %s\n", JU_VERSION);
    exit(kExitOk);
  }
  // The null targets are fine because this context is never used to parse, only to print its help;
  // run_top_level tells the options apart by comparing strings.
  const GOptionEntry kEntries[] = {
      {"help", 'h', 0, G_OPTION_ARG_NONE, nullptr, "show this help and exit", nullptr},
      {"help-all", 0, 0, G_OPTION_ARG_NONE, nullptr, "show the options of every command as well",
       nullptr},
      {"version", 'V', 0, G_OPTION_ARG_NONE, nullptr, "show the version and exit", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  GOptionContext *context = g_option_context_new("COMMAND [OPTION...]");
  g_option_context_set_help_enabled(context, FALSE);
  const std::string summary = commands_summary();
  g_option_context_set_summary(context, summary.c_str());
  const bool all = strcmp(arg, "--help-all") == 0;
  g_option_context_add_main_entries(context, kEntries, nullptr);
  // With --help-all the description follows once, after all the commands, instead of standing
  // between the top-level options and theirs.
  if (!all) g_option_context_set_description(context, description().c_str());
  std::string text = help_text(context);
  g_option_context_free(context);
  if (all) {
    for (const CommandInfo &c : kCommands) text += command_help(c, false) + "\n";
#ifdef JU_WITH_MODBUS
    text += modbus_help_all();
#endif
    text += description() + "\n";
  }
  fputs(text.c_str(), stdout);
  exit(kExitOk);
}

// Where a command is named after options ("juserial --baud 19200 apply"),
// which GLib would take as the default command's unknown options: its index
// in argv, or 0.
int command_after_options(int argc, char **argv) {
  // Stops at "--", since words behind it are not options or commands. Index 0 can mean "none"
  // because the search starts behind the program's name.
  for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; ++i) {
    for (const CommandInfo &c : kCommands) {
      if (strcmp(argv[i], c.name) == 0) return i;
    }
  }
  return 0;
}

// Has to agree with the options run_top_level lists and compares. An option added there but not
// here would be parsed as one of show's.
bool is_top_level_option(const char *arg) {
  return strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0 || strcmp(arg, "--help-all") == 0 ||
         strcmp(arg, "-V") == 0 || strcmp(arg, "--version") == 0;
}

}  // namespace

// Changes the caller's argv array, since GLib removes the options it has handled from it, while
// the caller's argc stays as it was. After a false return *options may be partly filled and should
// not be used.
bool parse_command_line(int argc, char **argv, Options *options) {
  const CommandInfo *command = &kCommands[0];  // show
#ifdef JU_WITH_MODBUS
  // modbus parses its own subcommands (modbus.cpp).
  if (argc > 1 && strcmp(argv[1], "modbus") == 0) {
    options->command = Command::kModbus;
    options->words.assign(argv + 2, argv + argc);
    return true;
  }
  const char *const known = "show, apply, send, receive, terminal, modbus";
#else
  const char *const known = "show, apply, send, receive, terminal";
#endif
  // Anything that does not start with '-' must be a command, an empty argument included. No
  // arguments at all, or options alone, fall through to the default command.
  if (argc > 1 && argv[1][0] != '-') {
    command = nullptr;
    for (const CommandInfo &c : kCommands) {
      if (strcmp(argv[1], c.name) == 0) command = &c;
    }
    if (command == nullptr) {
      return usage_error("unknown command " + quoted(argv[1]) + " (use one of: " + known + ")",
                         nullptr);
    }
    // GLib skips argv[0], so the command word moves into that place: "juserial send -x 48" is
    // parsed as "send" with the arguments "-x" and "48".
    --argc;
    ++argv;  // the command stands in for the program's name
  } else if (argc == 2 && is_top_level_option(argv[1])) {
    run_top_level(argv[1]);
  } else if (const int at = command_after_options(argc, argv); at > 0) {
    // Rebuilds the line in the accepted order for the message: "juserial --baud 19200 apply"
    // becomes "juserial apply --baud 19200".
    std::string fixed = std::string("juserial ") + argv[at];
    for (int i = 1; i < argc; ++i) {
      if (i != at) fixed += std::string(" ") + argv[i];
    }
    return usage_error("the options go after the command: " + fixed, argv[at]);
  }
  options->command = command->command;

  ParseState state;
  state.options = options;
  std::vector<GOptionEntry> entries = entries_for(command->command, &state);
  GOptionContext *context = command_context(*command, &entries, &state, true);
  const std::string prgname = std::string("juserial ") + command->name;
  // Set before the parse so that help_text below names the command in its usage line.
  g_set_prgname(prgname.c_str());
  GError *error = nullptr;
  const bool parsed = g_option_context_parse(context, &argc, &argv, &error);
  // Looked at only after a successful parse, so a malformed option next to --help is reported
  // instead. It comes before the checks on the remaining words, which lets "send --help" work
  // without DATA.
  if (parsed && state.help) {
    fputs(help_text(context).c_str(), stdout);
    exit(kExitOk);
  }
  g_set_prgname("juserial");
  g_option_context_free(context);
  // Takes ownership ahead of the returns below, so the file name is freed on each of them.
  std::unique_ptr<gchar, decltype(&g_free)> from(state.from, g_free);
  if (!parsed) {
    // Copied first because freeing the error frees its message.
    const std::string message = error->message;
    g_error_free(error);
    return usage_error(message, command->name);
  }

  // The rest of the words: after "--" too, GLib leaves them in argv[1..].
  std::vector<std::string> rest(argv + 1, argv + argc);
  // Drops only a separator in front: after "send -- -5" the data is "-5".
  if (!rest.empty() && rest.front() == "--") rest.erase(rest.begin());
  std::string why;
  switch (command->command) {
    case Command::kApply: {
      // Filled from the weakest source to the strongest, each overwriting the one before: with
      // baud=9600 in the file, baud=19200 as a word and --baud 38400, the result is 38400.
      Change change;
      if (from && !read_from_file(from.get(), &change, &why)) return usage_error(why, "apply");
      for (const std::string &word : rest) {
        if (!parse_assignment(word, &change, &why)) return usage_error(why, "apply");
      }
      for (int s = 0; s < kSettingCount; ++s) {
        // Tests whether the option was given, so a value of 0 such as --disable still overrides an
        // earlier enable=on.
        if (state.named.value[s]) change.value[s] = state.named.value[s];
      }
      change.defaults = state.defaults != FALSE;
      change.force = state.force != FALSE;
      // --force alone names nothing to apply and is refused; --defaults is enough by itself
      // because it determines the settings.
      if (!change.any() && !change.defaults) {
        return usage_error(
            "nothing to apply: name a setting (e.g. --baud 19200 or baud=19200), --defaults or "
            "--from FILE",
            "apply");
      }
      options->change = change;
      break;
    }
    case Command::kSend: {
      if (rest.empty()) return usage_error("no DATA given", "send");
      std::string joined;
      // Joins the words with one blank each, as echo does, so blanks the shell removed between
      // them are not restored. In hex mode the blank is a separator, and a pair of digits split
      // over two words is refused.
      for (size_t i = 0; i < rest.size(); ++i) joined += (i > 0 ? " " : "") + rest[i];
      if (state.hex && !parse_hex(joined, &options->data)) {
        return usage_error(
            "invalid hex bytes " + quoted(joined) + " (use pairs of hex digits, e.g. \"48 69 0a\")",
            "send");
      }
      if (!state.hex) options->data = joined;
      // Added after decoding, so it works with --hex too: "48 69" with --newline sends the bytes
      // 48 69 0a.
      if (state.newline) options->data += '\n';
      options->change = state.named;
      break;
    }
    default:
      // The commands handled here take no words. For show, which has no setting options, the
      // change copied below is empty.
      if (!rest.empty()) {
        return usage_error("unexpected argument " + quoted(rest.front()), command->name);
      }
      options->change = state.named;
      break;
  }
  options->hex = state.hex != FALSE;
  return true;
}

}  // namespace tool
