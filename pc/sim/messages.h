// juserial-sim's messages on stderr, and the last lines of a peer's log for
// a reason that names what went wrong.
#pragma once

#include <string>

namespace jusim {

void say(const std::string &text);
// ":\n" and the last five lines of the file at path, or "" when it is empty.
std::string log_tail(const std::string &path);

}  // namespace jusim
