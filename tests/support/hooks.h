// libc calls interposed from the test executables, so that a test can see
// and script what the library does at the edge of the process.
#pragma once

#include <termios.h>

#include <functional>
#include <string>
#include <vector>

namespace hooks {

struct SyslogLine {
  int priority;
  std::string message;
};

struct State {
  // open("/dev/ttyS1", ...) opens this path instead; empty: the real path.
  std::string tty_path;
  int tty_opens = 0;
  int tty_open_flags = 0;

  // tcsetattr: every record the library passed, in order. With fail_errno
  // set the call fails with it; otherwise the device gets a copy it can
  // take (a pty refuses CS7 and parity).
  std::vector<struct termios> records;
  int tcsetattr_fail_errno = 0;

  // Calls on terminal descriptors in order: "tcflush:<queue>",
  // "tcsetattr:<action>".
  std::vector<std::string> events;

  std::vector<SyslogLine> syslog_lines;

  // sleep(): recorded; it returns at once unless real_sleep, after running
  // on_sleep if set.
  std::vector<unsigned> sleeps;
  bool real_sleep = false;
  std::function<void()> on_sleep;
};

State &state();
void reset();

// Whether free() is interposed here (not under ASan, TSan or valgrind, which
// own the allocator; their leak checks stand in); when it is, every free
// reaches the stand-in's text accounting.
bool free_tracking_available();

}  // namespace hooks
