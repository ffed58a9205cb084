// The port manager's twenty parameters for one port, in binding order, as
// the tests expect them (written down here, independent of the library).
#pragma once

#include <string>

namespace params {

constexpr int kRows = 20;
constexpr int kGroupRow = 10;
constexpr int kListenerPortRow = 19;

extern const char *const kTemplates[kRows];

// A template with "%d" as port 0, or "%s" as the port group `group`.
std::string fill(const std::string &tmpl, const std::string &group);

}  // namespace params
