#include "messages.h"

#include <stdio.h>

#include "simdevice.h"

namespace jusim {

void say(const std::string &text) { (void)fprintf(stderr, "juserial-sim: %s\n", text.c_str()); }

std::string log_tail(const std::string &path) {
  std::string text = read_file(path);
  while (!text.empty() && text.back() == '\n') {
    text.pop_back();
  }
  if (text.empty()) {
    return "";
  }
  size_t start = text.size();
  for (int lines = 0; lines < 5 && start > 0; ++lines) {
    start = text.rfind('\n', start - 1);
    if (start == std::string::npos) {
      start = 0;
      break;
    }
  }
  return ":\n" + text.substr(start == 0 ? 0 : start + 1);
}

}  // namespace jusim
