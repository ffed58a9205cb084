// The port's line settings as juserial names them: the keys (also the long
// option names and the keys of `show --format=keyvalue`), their values in
// words, the defaults, and the same values as the library's Settings.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "juserialport.hpp"

namespace tool {

enum Setting { kMode, kBaud, kDataBits, kStopBits, kParity, kBias, kTermination, kEnable };
constexpr int kSettingCount = 8;

struct SettingInfo {
  const char *key;    // "data-bits"
  char short_option;  // 'd', or 0
  const char *arg;    // "N", for --help
  const char *help;   // one line for --help
  bool direct;        // the direct backend runs it too
};

extern const std::array<SettingInfo, kSettingCount> kSettings;

// Every value is held as one 64-bit number: the enumerations' numbers, bits
// per second, bits, 0/1 for the switches.
using Value = gint64;
using Values = std::array<Value, kSettingCount>;

// A fresh start: RS-232, 9600 8N1, bias and termination off, port enabled.
// Unlike juserial::Settings{}, it keeps the port enabled: a tool that starts
// afresh must not switch off the port manager's server for the port.
extern const Values kDefaults;

// The values as the library's settings, ready for juserial::Port::apply().
juserial::Settings to_settings(const Values &values);

// The setting whose key is `key`, or -1.
int setting_by_key(const std::string &key);

// Parses a value in words ("rs485", "19200", "even", "on"); false, with the
// reason in *why, when the text is none.
bool parse_value(int setting, const char *text, Value *out, std::string *why);

// The value in words, as parse_value reads it.
std::string value_word(int setting, Value value);

// 'text', as the tool's messages quote what they were given.
std::string quoted(const std::string &text);

}  // namespace tool
