// libc calls interposed from the test executables, so that a test can see
// and script what the library does at the edge of the process. The one set
// of interposers for every executable that needs them (the unit tests, the
// heap counts, the fuzzer); each says what it wants in its Policy.
#pragma once

#include <termios.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace hooks {

// What an executable wants of the interposers; set before the library runs.
struct Policy {
  // Keep what the library did in State, and let the device take any record.
  // Off, the interposers neither record nor allocate (a counted heap, a long
  // fuzz run): tcsetattr passes the record unchanged and syslog lines are
  // dropped.
  bool record = true;
  // Answer at once only the library's own sleep() calls; the executable's
  // own (libFuzzer's watcher) still sleep.
  bool library_sleeps_only = false;
  // Nonzero: connect() reaches only 127.0.0.1 at this port; any other
  // address is refused (ECONNREFUSED) without reaching the kernel.
  int reachable_port = 0;
  // Told of every free() in place of the stand-in's text accounting, and of
  // every answered sleep().
  void (*free_observer)(void *ptr) = nullptr;
  void (*sleep_observer)(unsigned seconds) = nullptr;
};

Policy &policy();

struct SyslogLine {
  int priority;
  std::string message;
};

struct State {
  // open("/dev/ttyS1", ...) opens this path instead (by default one that
  // does not exist, so no test reaches the host's device by accident);
  // real_tty opens the real path.
  std::string tty_path = "/nonexistent/ttyS1";
  bool real_tty = false;
  int tty_opens = 0;
  int tty_open_flags = 0;

  // tcsetattr: every record the library passed, in order. With fail_errno
  // set the call fails with it; otherwise the device gets a copy it can
  // take (a pty refuses CS7 and parity).
  std::vector<struct termios> records;
  int tcsetattr_fail_errno = 0;
  // tcgetattr: with device_keeps_record set, the character size and parity
  // reported are those of the last record tcsetattr passed, as a UART keeps
  // them (a pty forces CS8 and clears PARENB).
  bool device_keeps_record = false;

  // Calls on terminal descriptors in order: "tcflush:<queue>",
  // "tcsetattr:<action>".
  std::vector<std::string> events;

  std::vector<SyslogLine> syslog_lines;

  // sleep(): recorded; it returns at once unless real_sleep, after running
  // on_sleep if set.
  std::vector<unsigned> sleeps;
  bool real_sleep = false;
  std::function<void()> on_sleep;

  // socket() and connect(): counted; with a fail errno set, every call fails
  // with it without reaching the kernel.
  int socket_calls = 0;
  int socket_fail_errno = 0;
  int connect_calls = 0;
  int connect_fail_errno = 0;
  // Where the latest IPv4 connect() went (host byte order); 0 and -1 before.
  unsigned last_connect_addr = 0;
  int last_connect_port = -1;
};

// The interposed calls may run on several threads at once: they update the
// state under this lock. A test that reads the state while such calls still
// run takes it too; one that reads after joining its threads need not.
State &state();
std::unique_lock<std::mutex> lock();
void reset();

// Whether every free() reaches the stand-in's text accounting in this run:
// through free() interposed here, or, under ASan and TSan (which own the
// allocator), through the sanitizer's free hook. Under valgrind it holds only
// when valgrind leaves the executable's free() alone
// (--soname-synonyms=somalloc=nouserintercepts). Checked by a real free.
bool free_tracking_available();

}  // namespace hooks
