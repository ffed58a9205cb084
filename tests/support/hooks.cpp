#include "hooks.h"

#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "velmo.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define JU_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define JU_TEST_SANITIZED 1
#endif
#endif

namespace hooks {

State &state() {
  static State instance;
  return instance;
}

void reset() { state() = State{}; }

bool free_tracking_available() {
#ifdef JU_TEST_SANITIZED
  return false;
#else
  // Valgrind replaces free() in the executable too.
  const char *preload = getenv("LD_PRELOAD");
  return preload == nullptr || strstr(preload, "vgpreload") == nullptr;
#endif
}

}  // namespace hooks

namespace {

template <typename Fn>
Fn next(const char *name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

const char *tty_redirect(const char *path) {
  if (path == nullptr || strcmp(path, "/dev/ttyS1") != 0) {
    return path;
  }
  hooks::State &s = hooks::state();
  return s.tty_path.empty() ? path : s.tty_path.c_str();
}

int open_common(const char *sym, const char *path, int flags, va_list args) {
  using OpenFn = int (*)(const char *, int, ...);
  static OpenFn real_open = next<OpenFn>("open");
  static OpenFn real_open64 = next<OpenFn>("open64");
  unsigned mode = 0;
  if ((flags & 0100) != 0 || (flags & 020200000) == 020200000) {  // O_CREAT, O_TMPFILE
    mode = va_arg(args, unsigned);
  }
  if (path != nullptr && strcmp(path, "/dev/ttyS1") == 0) {
    hooks::state().tty_opens++;
    hooks::state().tty_open_flags = flags;
  }
  OpenFn fn = strcmp(sym, "open") == 0 ? real_open : real_open64;
  return fn(tty_redirect(path), flags, mode);
}

void record_syslog(int priority, const char *format, va_list args) {
  char buffer[512];
  vsnprintf(buffer, sizeof buffer, format, args);
  hooks::state().syslog_lines.push_back({priority, buffer});
}

}  // namespace

extern "C" {

int open(const char *path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = open_common("open", path, flags, args);
  va_end(args);
  return fd;
}

int open64(const char *path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = open_common("open64", path, flags, args);
  va_end(args);
  return fd;
}

int tcsetattr(int fd, int action, const struct termios *record) {
  using Fn = int (*)(int, int, const struct termios *);
  static Fn real = next<Fn>("tcsetattr");
  hooks::State &s = hooks::state();
  s.records.push_back(*record);
  s.events.push_back("tcsetattr:" + std::to_string(action));
  if (s.tcsetattr_fail_errno != 0) {
    errno = s.tcsetattr_fail_errno;
    return -1;
  }
  struct termios copy = *record;
  copy.c_cflag = (copy.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB)) | CS8;
  return real(fd, action, &copy);
}

int tcflush(int fd, int queue) {
  using Fn = int (*)(int, int);
  static Fn real = next<Fn>("tcflush");
  hooks::state().events.push_back("tcflush:" + std::to_string(queue));
  return real(fd, queue);
}

void syslog(int priority, const char *format, ...) {
  va_list args;
  va_start(args, format);
  record_syslog(priority, format, args);
  va_end(args);
}

void __syslog_chk(int priority, int flag, const char *format, ...) {
  (void)flag;
  va_list args;
  va_start(args, format);
  record_syslog(priority, format, args);
  va_end(args);
}

unsigned int sleep(unsigned int seconds) {
  using Fn = unsigned int (*)(unsigned int);
  static Fn real = next<Fn>("sleep");
  hooks::State &s = hooks::state();
  s.sleeps.push_back(seconds);
  if (s.real_sleep) {
    return real(seconds);
  }
  if (s.on_sleep) {
    s.on_sleep();
  }
  return 0;
}

#ifndef JU_TEST_SANITIZED
// Every text the parameter service hands out must come back here.
void __libc_free(void *);  // NOLINT(bugprone-reserved-identifier)
void free(void *ptr) {
  if (ptr != nullptr) {
    velmo_sim_note_free(ptr);
  }
  __libc_free(ptr);
}
#endif

}  // extern "C"
