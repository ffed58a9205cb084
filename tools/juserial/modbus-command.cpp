/*
 * Runs the modbus subcommands: modbus() finds the subcommand in kSubs, lets GLib parse its options
 * into an Args, and check() turns those texts and the remaining words into a Request. Ranges are
 * checked there, before the port is opened, and the later code relies on them without testing
 * again. Read, write and poll then each open a Link and exchange through it, while scan gets its
 * own ScanRequest. Results go to stdout; failures, the poll summary and --verbose notes go to
 * stderr.
 */
#include "modbus-command.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "cli.h"
#include "data.h"
#include "device.h"
#include "modbus-link.h"
#include "scan.h"

namespace tool {

const char kModbusBrief[] = "read, write, poll or find a Modbus RTU device on the port";

namespace {

enum class Sub { kRead, kWrite, kPoll, kScan };

// One row per subcommand: parameters and summary go into its own help, brief into the list that
// overview() prints.
struct SubInfo {
  const char *name;
  Sub sub;
  const char *parameters;
  const char *brief;
  const char *summary;
};

// The order here is the order in both the overview and the full help. A new row also needs its
// case in modbus() and its name in the two usage errors there, which spell the names out.
constexpr SubInfo kSubs[] = {
    {"read", Sub::kRead, "ADDRESS COUNT", "read registers, coils or discrete inputs once",
     "Read COUNT values from ADDRESS (as on the wire, 0 to 65535) of the slave's\n"
     "holding registers (the default), input registers, coils or discrete inputs,\n"
     "and print one line per value: \"[ADDRESS]: VALUE\". A 32-bit format takes\n"
     "two registers per value, and its ADDRESS is the first of them."},
    {"write", Sub::kWrite, "ADDRESS VALUE...", "write holding registers or coils",
     "Write VALUEs to the slave's holding registers (the default) or coils from\n"
     "ADDRESS: one value with function 6 (register) or 5 (coil), several with 16\n"
     "or 15. Values are decimal or 0x hex (-32768 to 65535); for coils 0, 1, on or\n"
     "off. Slave 0 broadcasts: every slave takes it, none replies, and juserial\n"
     "waits for no reply. Prints nothing on success (--verbose says what was\n"
     "written)."},
    {"poll", Sub::kPoll, "ADDRESS COUNT", "read again and again, a line a poll, then a summary",
     "Read as read does, every --interval-ms, --count times or until a stop\n"
     "signal (Ctrl-C), and print one line per answered poll: the time, then the\n"
     "values. A failed poll is reported on stderr and polling goes on; when the\n"
     "port manager restarts, juserial connects again. At the end a summary on\n"
     "stderr: the polls answered and failed, and the round trip's minimum, median\n"
     "and maximum. Exit status 0 when every poll was answered."},
    {"scan", Sub::kScan, "", "find the line settings and slave address a device answers at",
     "Try each combination of the rates, parities, stop bits and slave addresses\n"
     "listed: apply the line settings (under the port manager each costs its\n"
     "3-second sync), discard pending input, and send the probe (a read of one\n"
     "value at --address). A reply counts as a hit, and so does a Modbus exception:\n"
     "the device answered. Each hit is printed as \"found: slave S at 19200 8E1\n"
     "(value 1234), reply in 9 ms\". Stops at the first hit unless --all.\n"
     "Afterwards the port runs the first hit's settings; when nothing was found,\n"
     "something failed or a stop signal came, it runs again what it ran before.\n"
     "Progress goes to stderr: a bar with the time left on a terminal, else a line\n"
     "per combination; nothing with --quiet. Exit status 0 found, 1 nothing found\n"
     "or a failure."},
};

const char kDescription[] =
    "Line settings: the options of apply (--baud, --parity, --mode, ...) change\n"
    "what they name before the first request, and the rest stays as the port\n"
    "runs it. Under the port manager a command that names none uses what the port\n"
    "runs now, without the 3-second sync; on the direct backend every command\n"
    "syncs (for nothing), which also leaves the line raw. Run 'juserial --help'\n"
    "for the settings' values.\n"
    "\n"
    "libmodbus runs on the port's descriptor; pending input is discarded before\n"
    "each request, and after a failed one the line is left to fall quiet.\n"
    "\n"
    "Exit status: 0 success; 1 the port or the exchange failed (the message\n"
    "names a Modbus exception, a missing reply or a reply that failed its\n"
    "checks), or a stop signal came; 2 the command line is malformed (nothing\n"
    "was touched).";

// What one command line names; the setting options fill in the base.
struct Args : NamedSettings {
  // The option entries hold the addresses of these fields and the destructor frees the texts, so a
  // copy would free them twice.
  Args() = default;
  Args(const Args &) = delete;
  Args &operator=(const Args &) = delete;
  // GLib allocates the text of each string option and leaves it to the caller to free. A new text
  // field has to join this list or it leaks; g_free() accepts the null of an option that was not
  // given.
  ~Args() {
    for (gchar *text : {slave, type, format, word_order, timeout_ms, interval_ms, count, bauds,
                        parities, stop_bits, slaves, address}) {
      g_free(text);
    }
  }
  // Null means that the option was not given; check() then leaves the default in Request alone.
  gchar *slave = nullptr, *type = nullptr, *format = nullptr, *word_order = nullptr,
        *timeout_ms = nullptr, *interval_ms = nullptr, *count = nullptr, *bauds = nullptr,
        *parities = nullptr, *stop_bits = nullptr, *slaves = nullptr, *address = nullptr;
  // These are gboolean, not bool, because GLib writes a whole gboolean through the entry's
  // pointer.
  gboolean verbose = FALSE, quiet = FALSE, all = FALSE, help = FALSE;
};

// A checked command line. The initial values are the defaults for options that were not given, so
// they have to agree with the help texts in entries_for().
struct Request {
  Sub sub = Sub::kRead;
  Change change;
  int slave = 1;
  Table table = Table::kHolding;
  ValueFormat format = ValueFormat::kDec;
  bool low_first = false;
  int timeout_ms = 1000;
  int address = 0;
  int values = 0;  // values asked (read, poll)
  // One 16-bit word per value to write; a coil is stored as 0 or 1.
  std::vector<uint16_t> written;
  long long interval_ms = 1000;
  // 0 polls until a stop signal.
  unsigned long long polls = 0;
  bool verbose = false;
  ScanRequest scan;
};

// Builds the GLib option table for one subcommand, so that an option it does not take is refused
// by the parser itself. The entries point into *a, which therefore has to outlive the parsing.
std::vector<GOptionEntry> entries_for(Sub sub, Args *a) {
  std::vector<GOptionEntry> e;
  auto text = [&](const char *name, gchar **arg, const char *help, const char *value) {
    e.push_back({name, 0, 0, G_OPTION_ARG_STRING, arg, help, value});
  };
  // scan takes a list, --slaves, in place of the single address.
  if (sub != Sub::kScan) {
    text("slave", &a->slave,
         sub == Sub::kWrite ? "the slave address, 1 to 247, or 0 to broadcast (default 1)"
                            : "the slave address, 1 to 247 (default 1)",
         "N");
  }
  text("type", &a->type,
       sub == Sub::kWrite  ? "holding (the default) or coil"
       : sub == Sub::kScan ? "the probe's table: holding (the default), input, coil or discrete"
                           : "holding (the default), input, coil or discrete",
       "TYPE");
  if (sub == Sub::kRead || sub == Sub::kPoll) {
    text("format", &a->format,
         "dec (the default), hex, int16, or a 32-bit format over two registers: uint32, int32, "
         "float",
         "FORMAT");
    text("word-order", &a->word_order,
         "the 32-bit formats' register order: high-first (the default) or low-first", "ORDER");
  }
  if (sub == Sub::kPoll) {
    text("interval-ms", &a->interval_ms, "from one poll to the next (default 1000)", "MS");
    text("count", &a->count, "polls, then stop (default 0: until a stop signal)", "K");
  }
  if (sub == Sub::kScan) {
    text("bauds", &a->bauds,
         "the rates to try (default 9600,19200,38400,115200,57600,4800,2400,1200,230400,460800,"
         "600,300)",
         "LIST");
    text("parities", &a->parities, "the parities to try (default even,none,odd)", "LIST");
    text("stop-bits", &a->stop_bits, "the stop bits to try (default 1)", "LIST");
    text("slaves", &a->slaves, "the slave addresses to try: A-B or a list (default 1)", "LIST");
    text("address", &a->address, "the probe's address (default 0)", "ADDRESS");
    e.push_back({"all", 0, 0, G_OPTION_ARG_NONE, &a->all,
                 "try every combination, not only until the first hit", nullptr});
    e.push_back({"quiet", 'q', 0, G_OPTION_ARG_NONE, &a->quiet, "print no progress", nullptr});
  }
  text("timeout-ms", &a->timeout_ms, "how long to wait for a reply (default 1000)", "MS");
  if (sub != Sub::kScan) {
    e.push_back({"verbose", 'v', 0, G_OPTION_ARG_NONE, &a->verbose,
                 "say on stderr what was sent and how long the reply took", nullptr});
  }
  add_setting_entries(&e);
  if (sub == Sub::kScan) {
    // scan's lists stand for these.
    e.erase(std::remove_if(e.begin(), e.end(),
                           [](const GOptionEntry &x) {
                             // The test of arg matters for "stop-bits": scan's own list has the
                             // same long name but is a STRING entry, and a match by name alone
                             // would remove it too.
                             return x.arg == G_OPTION_ARG_CALLBACK &&
                                    (strcmp(x.long_name, "baud") == 0 ||
                                     strcmp(x.long_name, "parity") == 0 ||
                                     strcmp(x.long_name, "stop-bits") == 0);
                           }),
            e.end());
  }
  e.push_back({"help", 'h', 0, G_OPTION_ARG_NONE, &a->help, "show this help and exit", nullptr});
  // GLib reads entries up to one with a null name, so this one has to stay last.
  e.push_back({nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr});
  return e;
}

// The setting options store into the NamedSettings part of *a, which check() reads back as
// a.named; that is why the base is passed and not the whole Args.
GOptionContext *context_for(const SubInfo &s, std::vector<GOptionEntry> *entries, Args *a,
                            bool with_description) {
  return options_context(s.name, s.parameters, s.summary, with_description ? kDescription : nullptr,
                         entries, static_cast<NamedSettings *>(a));
}

// Renders one subcommand's help without parsing anything; the Args here merely gives the entries
// something to point at.
std::string sub_help(const SubInfo &s, bool with_description) {
  Args a;
  std::vector<GOptionEntry> entries = entries_for(s.sub, &a);
  // GLib puts the program name into the usage line, so it is "juserial modbus read" while the text
  // is made and is set back afterwards.
  g_set_prgname((std::string("juserial modbus ") + s.name).c_str());
  GOptionContext *context = context_for(s, &entries, &a, with_description);
  std::string text = help_text(context);
  g_option_context_free(context);
  g_set_prgname("juserial");
  return text;
}

std::string overview() {
  std::string text =
      "Usage:\n  juserial modbus SUBCOMMAND [OPTION...]\n\n"
      "Talk Modbus RTU to a device on the port, as a technician does on site: libmodbus\n"
      "runs on the port's descriptor, so this works under the port manager too, where\n"
      "there is no terminal device to open.\n\nSubcommands:";
  for (const SubInfo &s : kSubs) {
    // Pads the names to a column of 8: "read" gets 4 spaces. The subtraction is unsigned, so a
    // name longer than 8 characters would wrap round to a huge count.
    text += std::string("\n  ") + s.name + std::string(8 - strlen(s.name), ' ') + s.brief;
  }
  return text + "\n\nRun 'juserial modbus SUBCOMMAND --help' for its options.\n";
}

// A whole number, decimal or 0x hex, from min to max.
bool parse_int(const char *text, long long min, long long max, long long *out) {
  // On each failure *out is left as it was.
  if (text == nullptr || *text == '\0') return false;
  // The sign comes before the prefix: "-0x10" drops the '-', then the "0x", reads 10 in base 16
  // and gives -16. A leading zero does not mean octal, so "010" is 10.
  const bool negative = *text == '-';
  const char *digits = negative ? text + 1 : text;
  guint base = 10;
  if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits += 2;
  }
  guint64 magnitude = 0;
  // The digit test refuses a bare "-" or "0x" and a second sign. GLib then wants the whole rest to
  // be digits, so "12ab" fails as decimal. The limit of G_MAXINT64 keeps both the cast and the
  // negation below from overflowing.
  if (!g_ascii_isxdigit(*digits) ||
      !g_ascii_string_to_unsigned(digits, base, 0, G_MAXINT64, &magnitude, nullptr)) {
    return false;
  }
  const long long value =
      negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
  if (value < min || value > max) return false;
  *out = value;
  return true;
}

// A word the command line accepts and the number it stands for; enum values are held as int so
// that one pick() serves each table.
struct Word {
  const char *word;
  int value;
};

// Finds an exact, case-sensitive match. *out stays unchanged when there is none.
template <size_t N>
bool pick(const char *text, const Word (&words)[N], int *out) {
  for (const Word &w : words) {
    if (strcmp(text, w.word) == 0) {
      *out = w.value;
      return true;
    }
  }
  return false;
}

// Error messages list the words from the same table that pick() searches, so the two cannot drift
// apart.
template <size_t N>
std::string word_list(const Word (&words)[N]) {
  std::string list;
  for (const Word &w : words) list += (list.empty() ? "" : ", ") + std::string(w.word);
  return list;
}

constexpr Word kTables[] = {{"holding", static_cast<int>(Table::kHolding)},
                            {"input", static_cast<int>(Table::kInput)},
                            {"coil", static_cast<int>(Table::kCoil)},
                            {"discrete", static_cast<int>(Table::kDiscrete)}};
// Input registers and discrete inputs are read-only in Modbus, so write offers just these two.
constexpr Word kWriteTables[] = {{"holding", static_cast<int>(Table::kHolding)},
                                 {"coil", static_cast<int>(Table::kCoil)}};
constexpr Word kFormats[] = {{"dec", static_cast<int>(ValueFormat::kDec)},
                             {"hex", static_cast<int>(ValueFormat::kHex)},
                             {"int16", static_cast<int>(ValueFormat::kInt16)},
                             {"uint32", static_cast<int>(ValueFormat::kUint32)},
                             {"int32", static_cast<int>(ValueFormat::kInt32)},
                             {"float", static_cast<int>(ValueFormat::kFloat)}};
constexpr Word kWordOrders[] = {{"high-first", 0}, {"low-first", 1}};
constexpr Word kCoilValues[] = {{"0", 0}, {"1", 1}, {"off", 0}, {"on", 1}};

// Tells which of the two result vectors carries the values (bits or registers) and which request
// limits apply.
bool is_bits(Table t) { return t == Table::kCoil || t == Table::kDiscrete; }
// These formats take two registers per value, which doubles the count on the wire and the step
// between printed addresses.
bool is_wide(ValueFormat f) {
  return f == ValueFormat::kUint32 || f == ValueFormat::kInt32 || f == ValueFormat::kFloat;
}

// "a,b,c" into its entries; an empty entry is an error.
bool split_list(const char *option, const char *text, std::vector<std::string> *out,
                std::string *why) {
  out->clear();
  const std::string s = text;
  size_t start = 0;
  for (;;) {
    // With "9600,,300" the first comma is at 4, so start becomes 5; the next comma is at 5 too,
    // the entry is empty and the list is refused. An empty text and a trailing comma fail the same
    // way.
    const size_t comma = s.find(',', start);
    const std::string entry = s.substr(start, comma == std::string::npos ? comma : comma - start);
    if (entry.empty()) {
      *why = std::string("empty entry in ") + option + " " + quoted(s);
      return false;
    }
    out->push_back(entry);
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// A scan list of one setting's values, each one the device runs.
bool parse_setting_list(const char *option, const char *text, int setting, std::vector<Value> *out,
                        std::string *why) {
  std::vector<std::string> entries;
  if (!split_list(option, text, &entries, why)) return false;
  out->clear();
  for (const std::string &entry : entries) {
    Value v = 0;
    std::string reason;
    // Being a valid value is not enough for a rate: runs_as() has to give the same rate back, or
    // the scan would report a rate other than the one the port ran. Stop bits are held to 1 and 2.
    const bool ok = parse_value(setting, entry.c_str(), &v, &reason) &&
                    (setting != kBaud || runs_as(kBaud, v) == v) &&
                    (setting != kStopBits || v == 1 || v == 2);
    if (!ok) {
      *why = std::string("unknown entry ") + quoted(entry) + " in " + option + " (use one of: " +
             (setting == kBaud     ? device_rates()
              : setting == kParity ? std::string("none, even, odd, mark, space")
                                   : std::string("1, 2")) +
             ")";
      return false;
    }
    // A repeated value is dropped and the order typed is kept: "9600,300,9600" gives 9600, 300.
    if (std::find(out->begin(), out->end(), v) == out->end()) out->push_back(v);
  }
  return true;
}

// Expands ranges and single addresses into one list without repeats: "3-5,4,9" gives 3, 4, 5, 9.
// Address 0 is refused, since a broadcast gets no reply to find a device by.
bool parse_slaves(const char *text, std::vector<int> *out, std::string *why) {
  std::vector<std::string> entries;
  if (!split_list("--slaves", text, &entries, why)) return false;
  out->clear();
  for (const std::string &entry : entries) {
    const size_t dash = entry.find('-');
    long long first = 0, last = 0;
    // A single address becomes a range of one through the comma expression. For a range both ends
    // have to parse and be in order: "5-3" fails on the comparison, "-5" on its empty first half.
    const bool ok = dash == std::string::npos
                        ? parse_int(entry.c_str(), 1, 247, &first) && (last = first, true)
                        : parse_int(entry.substr(0, dash).c_str(), 1, 247, &first) &&
                              parse_int(entry.substr(dash + 1).c_str(), 1, 247, &last) &&
                              first <= last;
    if (!ok) {
      *why = "unknown entry " + quoted(entry) + " in --slaves (use A-B or a list of 1 to 247)";
      return false;
    }
    for (long long s = first; s <= last; ++s) {
      if (std::find(out->begin(), out->end(), s) == out->end()) out->push_back(static_cast<int>(s));
    }
  }
  return true;
}

// The options and words of one subcommand into *r; false with why.
bool check(Sub sub, const Args &a, const std::vector<std::string> &words, Request *r,
           std::string *why) {
  // Scratch for parse_int(), reused by each numeric option; it is copied out right after each
  // successful parse.
  long long n = 0;
  // *r is filled in step by step, so after a false return it holds a mix of given values and
  // defaults and is not fit for use.
  r->sub = sub;
  r->change = a.named;
  r->verbose = a.verbose != FALSE;
  if (a.slave != nullptr) {
    // Address 0 is accepted for write alone: a broadcast gets no reply, so a read from it could
    // not return values.
    if (!parse_int(a.slave, sub == Sub::kWrite ? 0 : 1, 247, &n)) {
      *why = "invalid slave address " + quoted(a.slave) +
             (sub == Sub::kWrite ? " (use 1 to 247, or 0 to broadcast)" : " (use 1 to 247)");
      return false;
    }
    r->slave = static_cast<int>(n);
  }
  int picked = 0;
  if (a.type != nullptr) {
    const bool ok =
        sub == Sub::kWrite ? pick(a.type, kWriteTables, &picked) : pick(a.type, kTables, &picked);
    if (!ok) {
      *why = "unknown type " + quoted(a.type) + " (use one of: " +
             (sub == Sub::kWrite ? word_list(kWriteTables) : word_list(kTables)) + ")";
      return false;
    }
    // The table has to be settled before the format is looked at, because the check of 32-bit
    // formats below depends on it.
    r->table = static_cast<Table>(picked);
  }
  if (a.format != nullptr) {
    if (!pick(a.format, kFormats, &picked)) {
      *why = "unknown format " + quoted(a.format) + " (use one of: " + word_list(kFormats) + ")";
      return false;
    }
    r->format = static_cast<ValueFormat>(picked);
    // A coil or discrete input is one bit, so there is no second register to combine: --type coil
    // --format float stops here.
    if (is_bits(r->table) && is_wide(r->format)) {
      *why = std::string("format ") + quoted(a.format) +
             " takes two registers per value: " + table_word(r->table, true) +
             " have none (use dec or hex)";
      return false;
    }
  }
  if (a.word_order != nullptr) {
    if (!pick(a.word_order, kWordOrders, &picked)) {
      *why = "unknown word order " + quoted(a.word_order) +
             " (use one of: " + word_list(kWordOrders) + ")";
      return false;
    }
    // 1 is the number of "low-first" in kWordOrders. The order has an effect with the 32-bit
    // formats alone; with the others it is accepted and changes nothing.
    r->low_first = picked == 1;
  }
  if (a.timeout_ms != nullptr) {
    if (!parse_int(a.timeout_ms, 1, 3600000, &n)) {
      *why = "invalid timeout " + quoted(a.timeout_ms) + " (use 1 to 3600000 milliseconds)";
      return false;
    }
    r->timeout_ms = static_cast<int>(n);
  }
  if (a.interval_ms != nullptr) {
    if (!parse_int(a.interval_ms, 1, 86400000, &n)) {
      *why = "invalid interval " + quoted(a.interval_ms) + " (use 1 to 86400000 milliseconds)";
      return false;
    }
    r->interval_ms = n;
  }
  if (a.count != nullptr) {
    if (!parse_int(a.count, 0, 1000000000, &n)) {
      *why = "invalid poll count " + quoted(a.count) + " (use 0 to 1000000000; 0: until stopped)";
      return false;
    }
    r->polls = static_cast<unsigned long long>(n);
  }

  // scan takes its parameters as options and no words, so it is finished here, before the checks
  // of ADDRESS and COUNT.
  if (sub == Sub::kScan) {
    ScanRequest &s = r->scan;
    s.change = a.named;
    s.table = r->table;
    s.timeout_ms = r->timeout_ms;
    s.all = a.all != FALSE;
    s.quiet = a.quiet != FALSE;
    // The defaults go in first; a list option that was given clears its vector and replaces them,
    // rather than adding to them.
    s.bauds.assign(kScanBauds.begin(), kScanBauds.end());
    s.parities.assign(kScanParities.begin(), kScanParities.end());
    s.stop_bits.assign(kScanStopBits.begin(), kScanStopBits.end());
    s.slaves = {1};
    // The chain stops at the first list that fails, so why describes that one.
    if ((a.bauds != nullptr && !parse_setting_list("--bauds", a.bauds, kBaud, &s.bauds, why)) ||
        (a.parities != nullptr &&
         !parse_setting_list("--parities", a.parities, kParity, &s.parities, why)) ||
        (a.stop_bits != nullptr &&
         !parse_setting_list("--stop-bits", a.stop_bits, kStopBits, &s.stop_bits, why)) ||
        (a.slaves != nullptr && !parse_slaves(a.slaves, &s.slaves, why))) {
      return false;
    }
    if (a.address != nullptr) {
      if (!parse_int(a.address, 0, 65535, &n)) {
        *why = "invalid address " + quoted(a.address) + " (use 0 to 65535)";
        return false;
      }
      s.address = static_cast<int>(n);
    }
    if (!words.empty()) {
      *why = "unexpected argument " + quoted(words.front());
      return false;
    }
    return true;
  }

  const bool writing = sub == Sub::kWrite;
  // write takes an address and one or more values; read and poll take exactly two words.
  if (words.size() < 2 || (!writing && words.size() > 2)) {
    *why = words.size() < 2
               ? (writing ? "give ADDRESS and at least one VALUE" : "give ADDRESS and COUNT")
               : "unexpected argument " + quoted(words[2]);
    return false;
  }
  if (!parse_int(words[0].c_str(), 0, 65535, &n)) {
    *why = "invalid address " + quoted(words[0]) + " (use 0 to 65535)";
    return false;
  }
  r->address = static_cast<int>(n);
  const bool bits = is_bits(r->table);
  // At most what one request carries: reads 125 registers or 2000 bits,
  // writes 123 registers or 1968 coils.
  const int wire_max = writing ? (bits ? 1968 : 123) : (bits ? 2000 : 125);
  // write has no --format option, so its format stays kDec and this is 1.
  const int per_value = is_wide(r->format) ? 2 : 1;
  // Counts registers or bits as the request carries them, not values as printed: three floats make
  // 6.
  long long wire = 0;
  if (writing) {
    for (size_t i = 1; i < words.size(); ++i) {
      int bit = 0;
      if (bits ? !pick(words[i].c_str(), kCoilValues, &bit)
               : !parse_int(words[i].c_str(), -32768, 65535, &n)) {
        *why = "invalid value " + quoted(words[i]) +
               (bits ? " (use one of: 0, 1, on, off)" : " (use -32768 to 65535, or 0x0 to 0xFFFF)");
        return false;
      }
      // The mask keeps the low 16 bits, the two's complement form of a negative value: -1 is sent
      // as 0xFFFF and -32768 as 0x8000.
      r->written.push_back(static_cast<uint16_t>(bits ? bit : n & 0xffff));
    }
    wire = static_cast<long long>(r->written.size());
  } else {
    // The limit is divided by the registers per value, rounding down: a 32-bit format allows 125 /
    // 2 = 62 values, which is 124 registers.
    if (!parse_int(words[1].c_str(), 1, wire_max / per_value, &n)) {
      *why = "invalid count " + quoted(words[1]) + " (use 1 to " +
             std::to_string(wire_max / per_value) + (per_value == 2 ? " 32-bit values" : "") +
             (bits             ? " bits"
              : per_value == 2 ? ""
                               : " registers") +
             ")";
      return false;
    }
    r->values = static_cast<int>(n);
    wire = n * per_value;
  }
  // Matters for write, whose values were not counted so far; a read's count was already bounded by
  // its own limit.
  if (wire > wire_max) {
    *why = "too many values: " + std::to_string(wire) + " (one request writes at most " +
           std::to_string(wire_max) + " " + table_word(r->table, true) + ")";
    return false;
  }
  // The last item is at address + wire - 1, so 65536 is the largest sum allowed. One register at
  // 65535 passes; one uint32 there needs 65536 as well and is refused.
  if (r->address + wire > 65536) {
    *why =
        "ADDRESS + COUNT past 65535: " + std::to_string(r->address) + " + " + std::to_string(wire);
    return false;
  }
  return true;
}

// The values as printed: one text per value asked.
std::vector<std::string> value_texts(const Request &r, const std::vector<uint16_t> &registers,
                                     const std::vector<uint8_t> &bits) {
  // The vectors are indexed without a check, so this is to be called after a successful read:
  // registers must hold r.values entries, or twice that for a 32-bit format, and bits r.values
  // entries for the bit tables.
  std::vector<std::string> out;
  char text[64];
  for (int i = 0; i < r.values; ++i) {
    if (is_bits(r.table)) {
      snprintf(text, sizeof text, r.format == ValueFormat::kHex ? "0x%04X" : "%u",
               static_cast<unsigned>(bits[static_cast<size_t>(i)]));
      out.emplace_back(text);
      continue;
    }
    if (!is_wide(r.format)) {
      const uint16_t v = registers[static_cast<size_t>(i)];
      if (r.format == ValueFormat::kHex) {
        snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(v));
      } else if (r.format == ValueFormat::kInt16) {
        // The cast to int16_t gives the word its sign: 0xFFFF prints as -1.
        snprintf(text, sizeof text, "%d", static_cast<int>(static_cast<int16_t>(v)));
      } else {
        snprintf(text, sizeof text, "%u", static_cast<unsigned>(v));
      }
      out.emplace_back(text);
      continue;
    }
    const size_t at = 2 * static_cast<size_t>(i);
    // Widened to uint32_t before the shift: a uint16_t would be promoted to int, and 0x8000 << 16
    // does not fit there. Registers 0x0001, 0x0002 give 0x00010002 (65538) high-first and
    // 0x00020001 (131073) low-first.
    const uint32_t first = registers[at];
    const uint32_t second = registers[at + 1];
    const uint32_t v = r.low_first ? (second << 16) | first : (first << 16) | second;
    if (r.format == ValueFormat::kUint32) {
      snprintf(text, sizeof text, "%u", static_cast<unsigned>(v));
    } else if (r.format == ValueFormat::kInt32) {
      snprintf(text, sizeof text, "%d", static_cast<int>(static_cast<int32_t>(v)));
    } else {
      float f = 0;
      // Copies the bit pattern instead of converting the number: 0x3F800000 becomes 1, not
      // 1065353216. Going through memcpy also avoids the undefined behaviour of a pointer cast.
      std::memcpy(&f, &v, sizeof f);
      // Nine significant digits are enough to get the same float back from the text.
      snprintf(text, sizeof text, "%.9g", static_cast<double>(f));
    }
    out.emplace_back(text);
  }
  return out;
}

// Turns values into wire units: 3 values in a 32-bit format ask for 6 registers. value_texts()
// counts on this to find both halves of each value.
Probe probe_of(const Request &r) {
  Probe p;
  p.slave = r.slave;
  p.table = r.table;
  p.address = r.address;
  p.count = r.values * (is_wide(r.format) ? 2 : 1);
  return p;
}

// Shared by read and write: prints the failure and, where hint() has something to add, a second
// line. Poll words its own, with a time stamp, because it carries on.
int fail(const char *sub, const Outcome &o, int slave, int timeout_ms) {
  fprintf(stderr, "juserial: modbus %s: %s\n", sub, describe(o, slave, timeout_ms).c_str());
  const std::string more = hint(o);
  if (!more.empty()) fprintf(stderr, "juserial: %s\n", more.c_str());
  return kExitFailure;
}

int run_read(const Request &r) {
  Link link;
  if (const int status = link.open(r.change, r.timeout_ms); status != kExitOk) return status;
  // Opening can take seconds when settings are synced; a stop signal in that time ends the command
  // before anything is sent.
  if (stop_requested()) return stopped_by_signal();
  const Probe p = probe_of(r);
  std::vector<uint16_t> registers;
  std::vector<uint8_t> bits;
  // After a failure the line falls quiet before juserial leaves: a late
  // reply must not be the next command's.
  const Outcome o = link.read(p, &registers, &bits, r.timeout_ms);
  if (!o.ok()) return fail("read", o, r.slave, r.timeout_ms);
  const std::vector<std::string> texts = value_texts(r, registers, bits);
  // The printed address moves by registers, not by values: floats read from 40 come out as [40],
  // [42], [44].
  const int step = is_wide(r.format) ? 2 : 1;
  for (size_t i = 0; i < texts.size(); ++i) {
    printf("[%d]: %s\n", r.address + static_cast<int>(i) * step, texts[i].c_str());
  }
  if (r.verbose) {
    fprintf(stderr, "juserial: read %d %s at %d from slave %d; reply in %s\n", p.count,
            table_word(r.table, p.count != 1), r.address, r.slave, duration_text(o.us).c_str());
  }
  // stdout is buffered, so a full disk or a closed pipe may not show until this flush; it then
  // turns into a failure status.
  return fflush(stdout) == 0 ? kExitOk : kExitFailure;
}

int run_write(const Request &r) {
  Link link;
  if (const int status = link.open(r.change, r.timeout_ms); status != kExitOk) return status;
  if (stop_requested()) return stopped_by_signal();
  const Outcome o = link.write(r.slave, r.table, r.address, r.written);
  if (!o.ok()) return fail("write", o, r.slave, r.timeout_ms);
  if (r.verbose) {
    std::string values;
    // Shown as the words sent, so a value typed as -1 appears as 65535.
    for (const uint16_t v : r.written) values += " " + std::to_string(v);
    const size_t n = r.written.size();
    // The number of values and the table give the function named: 5 or 15 for coils, 6 or 16 for
    // registers. A broadcast has no reply time to show. The strings made for the arguments are
    // temporaries that live until fprintf() returns, so their c_str() pointers hold that long.
    fprintf(stderr, "juserial: wrote %zu %s at %d %s:%s (function %d)%s\n", n,
            table_word(r.table, n != 1), r.address,
            r.slave == 0 ? "to every slave (broadcast)"
                         : ("to slave " + std::to_string(r.slave)).c_str(),
            values.c_str(), r.table == Table::kCoil ? (n == 1 ? 5 : 15) : (n == 1 ? 6 : 16),
            r.slave == 0 ? "" : (", reply in " + duration_text(o.us)).c_str());
  }
  return kExitOk;
}

std::string timestamp() {
  GDateTime *now = g_date_time_new_now_local();
  gchar *text = g_date_time_format(now, "%Y-%m-%d %H:%M:%S");
  char ms[16];
  // Microseconds divided by 1000 give 0 to 999, padded to three digits so that the times line up.
  snprintf(ms, sizeof ms, ".%03d", g_date_time_get_microsecond(now) / 1000);
  std::string out = std::string(text) + ms;
  g_free(text);
  g_date_time_unref(now);
  return out;
}

int run_poll(const Request &r) {
  Link link;
  if (const int status = link.open(r.change, r.timeout_ms); status != kExitOk) return status;
  const Probe p = probe_of(r);
  std::vector<long long> trips;
  unsigned long long polls = 0, failed = 0;
  bool connected = true;
  // The schedule runs from due time to due time, not from the end of a poll, so reply times do not
  // add up to a drift. At 1000 ms, a poll that took 30 ms is followed by a pause of 970.
  long long due = now_ms();
  while (!stop_requested() && (r.polls == 0 || polls < r.polls)) {
    if (polls > 0) {
      due += r.interval_ms;
      const long long now = now_ms();
      // Missed polls are not made up for: if the poll due at 0 ends at 2500, the next goes at 2500
      // and the one after it is due at 3500.
      if (due < now) due = now;  // a slow poll: the next goes at once
      if (!pause_ms(due - now)) break;
    }
    // Counted after the pause, so an interrupted wait adds no poll, and before the reconnection,
    // so a try without a connection counts as a failed poll and towards --count.
    ++polls;
    if (!connected) {
      // One attempt per interval: a failure goes back to the top of the loop and waits for the
      // next due time.
      if (const int err = link.reconnect()) {
        ++failed;
        fprintf(stderr, "juserial: %s no connection to the port (%s)\n", timestamp().c_str(),
                g_strerror(err));
        continue;
      }
      connected = true;
      fprintf(stderr, "juserial: %s connected to the port again\n", timestamp().c_str());
    }
    std::vector<uint16_t> registers;
    std::vector<uint8_t> bits;
    // After a failure the line falls quiet for one response timeout: a late
    // reply must not come out as the next poll's values.
    const Outcome o = link.read(p, &registers, &bits, r.timeout_ms);
    if (!o.ok()) {
      ++failed;
      fprintf(stderr, "juserial: %s %s\n", timestamp().c_str(),
              describe(o, r.slave, r.timeout_ms).c_str());
      if (o.late) {
        fprintf(stderr, "juserial: the line did not fall quiet after the failure\n");
      }
      // The link is opened again at the next poll, not here, so the failure just reported stays a
      // single failed poll.
      if (o.lost) {
        connected = false;
        fprintf(stderr, "juserial: connecting again at the next poll\n");
      }
      continue;
    }
    // Answered polls alone are timed; a timeout would distort the figures.
    trips.push_back(o.us);
    std::string line = timestamp();
    for (const std::string &v : value_texts(r, registers, bits)) line += " " + v;
    printf("%s\n", line.c_str());
    // Flushed line by line, so that a program reading through a pipe gets each poll as it happens.
    fflush(stdout);
  }
  const unsigned long long answered = polls - failed;
  std::string summary = "juserial: " + std::to_string(polls) +
                        " polls: " + std::to_string(answered) + " answered, " +
                        std::to_string(failed) + " failed";
  // Without an answered poll there is no first or last element to take.
  if (!trips.empty()) {
    std::sort(trips.begin(), trips.end());
    // With an even number of trips this is the upper of the two middle ones: of 4, the third.
    summary += "; round trip min " + duration_text(trips.front()) + ", median " +
               duration_text(trips[trips.size() / 2]) + ", max " + duration_text(trips.back());
  }
  fprintf(stderr, "%s\n", summary.c_str());
  // A signal counts as an interruption if --count polls were asked and not reached. Without a
  // count it is the normal way to end, and the failures decide the status.
  if (stop_requested() && r.polls != 0 && polls < r.polls) return stopped_by_signal();
  // Stopped before the first poll is a failure too, since nothing was answered.
  return failed == 0 && polls > 0 ? kExitOk : kExitFailure;
}

}  // namespace

// The shared description is left out of each subcommand's help and added once at the end.
std::string modbus_help_all() {
  std::string text;
  for (const SubInfo &s : kSubs) text += sub_help(s, false) + "\n";
  return text + kDescription + "\n\n";
}

int modbus(const std::vector<std::string> &words) {
  // No subcommand at all is a usage error with status 2, while asking for help prints the overview
  // to stdout and succeeds.
  if (words.empty() || words[0] == "--help" || words[0] == "-h") {
    if (words.empty()) {
      usage_error("modbus: no subcommand (use one of: read, write, poll, scan)", "modbus");
      return kExitUsage;
    }
    fputs(overview().c_str(), stdout);
    return kExitOk;
  }
  const SubInfo *sub = nullptr;
  for (const SubInfo &s : kSubs) {
    if (words[0] == s.name) sub = &s;
  }
  if (sub == nullptr) {
    usage_error(
        "unknown modbus subcommand " + quoted(words[0]) + " (use one of: read, write, poll, scan)",
        "modbus");
    return kExitUsage;
  }
  const std::string command = std::string("modbus ") + sub->name;
  // GLib parses a writable argv; it takes the first word as the program.
  std::vector<std::string> copy = words;
  // The pointers lead into the strings of copy, which must not be changed or resized while argv is
  // in use.
  std::vector<char *> argv;
  argv.reserve(copy.size() + 1);
  for (std::string &w : copy) argv.push_back(w.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(copy.size());
  // A separate variable, because GLib takes the address of the argv pointer along with that of
  // argc.
  char **args = argv.data();

  Args a;
  std::vector<GOptionEntry> entries = entries_for(sub->sub, &a);
  GOptionContext *context = context_for(*sub, &entries, &a, true);
  g_set_prgname(("juserial " + command).c_str());
  GError *error = nullptr;
  const bool parsed = g_option_context_parse(context, &argc, &args, &error);
  // Help is handled before check(), so --help works without ADDRESS and the other words.
  if (parsed && a.help) {
    fputs(help_text(context).c_str(), stdout);
    g_option_context_free(context);
    return kExitOk;
  }
  g_option_context_free(context);
  g_set_prgname("juserial");
  if (!parsed) {
    const std::string message = error->message;
    g_error_free(error);
    usage_error(message, command.c_str());
    return kExitUsage;
  }
  // GLib has taken out the options it parsed and lowered argc; what is left after the first word
  // are the positional words.
  std::vector<std::string> rest(args + 1, args + argc);
  // GLib can leave the "--" that ends the options, which a negative value such as -5 needs in
  // front of it; left in place it would be read as ADDRESS.
  if (!rest.empty() && rest.front() == "--") rest.erase(rest.begin());
  Request r;
  std::string why;
  // A malformed command line ends here, before signal handling changes and before the port is
  // opened.
  if (!check(sub->sub, a, rest, &r, &why)) {
    usage_error(why, command.c_str());
    return kExitUsage;
  }

  GError *setup = nullptr;
  // With SIGPIPE ignored, a write to a closed pipe or socket fails with an error the code can
  // handle instead of ending the process. The stop handlers follow before any link is opened, so
  // an early Ctrl-C is noticed too.
  signal(SIGPIPE, SIG_IGN);
  if (!install_signal_handlers(&setup)) return report("setting up", setup);
  switch (r.sub) {
    case Sub::kRead:
      return run_read(r);
    case Sub::kWrite:
      return run_write(r);
    case Sub::kPoll:
      return run_poll(r);
    default:
      return scan(r.scan);
  }
}

}  // namespace tool
