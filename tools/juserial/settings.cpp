/*
 * Turns the port's line settings from words into numbers and back, driven by one table of settings
 * and two lists of words. A key goes through setting_by_key to an index, parse_value reads the
 * text for that index into a Value, and to_settings casts a full set of Values to the library's
 * types. value_word goes the other way, for output. Nothing here touches the port, and the tables
 * are constant, so the calls can come in any order.
 */
#include "settings.h"

#include <errno.h>
#include <stdlib.h>

#include <climits>
#include <iterator>

namespace tool {

// The rows stand in the order of enum Setting, because setting_by_key returns a row's index as the
// setting: "parity" is row 4, which is kParity.
const std::array<SettingInfo, kSettingCount> kSettings = {{
    {"mode", 'm', "MODE", "rs232, rs422, rs485 or rs485-4", false},
    {"baud", 'b', "RATE", "bits per second (the rates the device runs are listed at the end)",
     true},
    {"data-bits", 'd', "N", "7 or 8", true},
    {"stop-bits", 's', "N", "1 or 2", true},
    {"parity", 'p', "PARITY", "none, even, odd, mark or space", true},
    {"bias", 0, "on|off", "line bias", false},
    {"termination", 0, "on|off", "line termination", false},
    {"enable", 0, "on|off", "the port manager's TCP server for the port", false},
}};

const Values kDefaults = {JU_SERIAL_PORTMODE_RS232, 9600, 8, 1, JU_SERIAL_PARITY_NONE, 0, 0, 1};

namespace {

// A word's position is its value, which to_settings casts straight to the library's enumeration:
// "rs485" is 2. Reordering the words would change the mode that is applied.
constexpr const char *kModeWords[] = {"rs232", "rs422", "rs485", "rs485-4"};
constexpr const char *kParityWords[] = {"none", "even", "odd", "mark", "space"};

// The match is exact and case-sensitive, and a null text matches no word. *out is written only on
// a match.
template <size_t N>
bool word_index(const char *const (&words)[N], const char *text, Value *out) {
  for (size_t i = 0; i < N; ++i) {
    if (g_strcmp0(words[i], text) == 0) {
      *out = static_cast<Value>(i);
      return true;
    }
  }
  return false;
}

// A whole number without sign or blanks, at most max.
bool parse_number(const char *text, Value max, Value *out) {
  // strtoull itself would skip blanks and accept a sign, wrapping "-18446744073709551615" to 1, so
  // the first character must be a digit. This also turns down an empty text.
  if (text == nullptr || *text < '0' || *text > '9') return false;
  errno = 0;
  char *end = nullptr;
  const unsigned long long value = strtoull(text, &end, 10);
  // errno catches a number too big for strtoull, *end a tail as in "9600x".
  if (errno != 0 || *end != '\0' || value > static_cast<unsigned long long>(max)) return false;
  *out = static_cast<Value>(value);
  return true;
}

bool parse_switch(const char *text, Value *out) {
  static const char *const kOn[] = {"on", "yes", "1", "true"};
  static const char *const kOff[] = {"off", "no", "0", "false"};
  for (const char *word : kOn) {
    if (g_ascii_strcasecmp(text, word) == 0) {
      *out = 1;
      return true;
    }
  }
  for (const char *word : kOff) {
    if (g_ascii_strcasecmp(text, word) == 0) {
      *out = 0;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string quoted(const std::string &text) { return "'" + text + "'"; }

int setting_by_key(const std::string &key) {
  for (int s = 0; s < kSettingCount; ++s) {
    if (key == kSettings[s].key) return s;
  }
  return -1;
}

bool parse_value(int setting, const char *text, Value *out, std::string *why) {
  switch (setting) {
    case kMode:
      if (word_index(kModeWords, text, out)) return true;
      *why = "unknown port mode " + quoted(text) + " (use one of: rs232, rs422, rs485, rs485-4)";
      return false;
    case kBaud:
      if (parse_number(text, UINT32_MAX, out) && *out > 0) return true;
      *why =
          "invalid baud rate " + quoted(text) + " (use a positive whole number of bits per second)";
      return false;
    case kDataBits:
    case kStopBits:
      // Only the int32 range is checked, so that the cast in to_settings loses nothing: "5" passes
      // for the data bits.
      if (parse_number(text, INT32_MAX, out)) return true;
      *why = "invalid number " + quoted(text) +
             (setting == kDataBits ? " (use 7 or 8)" : " (use 1 or 2)");
      return false;
    case kParity:
      if (word_index(kParityWords, text, out)) return true;
      *why = "unknown parity " + quoted(text) + " (use one of: none, even, odd, mark, space)";
      return false;
    default:
      if (parse_switch(text, out)) return true;
      *why = "invalid value " + quoted(text) + " (use on or off)";
      return false;
  }
}

std::string value_word(int setting, Value value) {
  switch (setting) {
    case kMode:
      // A number without a word is given in digits: mode 7 becomes "7".
      return value >= 0 && value < Value{std::size(kModeWords)} ? kModeWords[value]
                                                                : std::to_string(value);
    case kParity:
      return value >= 0 && value < Value{std::size(kParityWords)} ? kParityWords[value]
                                                                  : std::to_string(value);
    case kBias:
    case kTermination:
    case kEnable:
      return value != 0 ? "on" : "off";
    default:
      return std::to_string(value);
  }
}

juserial::Settings to_settings(const Values &values) {
  juserial::Settings settings;
  settings.mode = static_cast<juserial::Mode>(values[kMode]);
  settings.baudrate = static_cast<std::uint32_t>(values[kBaud]);
  settings.databits = static_cast<std::int32_t>(values[kDataBits]);
  settings.stopbits = static_cast<std::int32_t>(values[kStopBits]);
  settings.parity = static_cast<juserial::Parity>(values[kParity]);
  settings.bias = values[kBias] != 0;
  settings.termination = values[kTermination] != 0;
  settings.enable = values[kEnable] != 0;
  return settings;
}

}  // namespace tool
