#include "hooks.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>

#include "sanitized.h"
#include "velmo.h"

namespace {

// Guards State but not g_policy. It is not recursive, so nothing that runs under it may call
// lock() or reset().
std::mutex g_mutex;
// Atomic because note_free must not take g_mutex: a vector growing under that mutex frees its old
// storage, and locking again there would deadlock.
std::atomic<unsigned long> g_frees_seen{0};
hooks::Policy g_policy;

// Runs before the memory is released. An observer replaces the accounting entirely and is also
// told of null pointers, which the accounting skips.
void note_free(void *ptr) {
  if (g_policy.free_observer != nullptr) {
    g_policy.free_observer(ptr);
  } else if (ptr != nullptr) {
    g_frees_seen.fetch_add(1, std::memory_order_relaxed);
    velmo_sim_note_free(ptr);
  }
}

}  // namespace

namespace hooks {

Policy &policy() { return g_policy; }

// A function-local static is built on first use, so a call made during static initialisation still
// finds a constructed State.
State &state() {
  static State instance;
  return instance;
}

std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(g_mutex); }

// Restores State only; the policy stays as the executable set it.
void reset() {
  std::lock_guard<std::mutex> guard(g_mutex);
  state() = State{};
}

// Compares the counter around one real free. With a free_observer installed the counter does not
// move, so the answer is false.
bool free_tracking_available() {
  // Through volatile pointers, so that the pair cannot be optimised away.
  void *(*volatile allocate)(size_t) = malloc;
  void (*volatile release)(void *) = free;
  void *probe = allocate(16);
  const unsigned long before = g_frees_seen.load();
  release(probe);
  return g_frees_seen.load() != before;
}

}  // namespace hooks

namespace {

// The next definition after the executable's: libc's, or the sanitizer's
// interceptor when one is loaded, so that ASan and TSan still see the call.
template <typename Fn>
Fn next(const char *name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// The caller has to pass its own return address, since one taken in here would point into this
// executable.
bool called_from_library(void *return_address) {
  Dl_info caller;
  return dladdr(return_address, &caller) != 0 && caller.dli_fname != nullptr &&
         strstr(caller.dli_fname, "libjuserialport") != nullptr;
}

// Called with g_mutex held, because it reads State without locking.
const char *tty_redirect(const char *path) {
  if (path == nullptr || strcmp(path, "/dev/ttyS1") != 0) {
    return path;
  }
  hooks::State &s = hooks::state();
  return s.real_tty ? path : s.tty_path.c_str();
}

int open_common(const char *sym, const char *path, int flags, va_list args) {
  using OpenFn = int (*)(const char *, int, ...);
  static OpenFn real_open = next<OpenFn>("open");
  static OpenFn real_open64 = next<OpenFn>("open64");
  // The mode argument is there only with O_CREAT or O_TMPFILE.
  unsigned mode = 0;
  // O_TMPFILE includes the O_DIRECTORY bit, so the whole mask is compared; a plain O_DIRECTORY
  // open would otherwise read an argument that was never passed.
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    mode = va_arg(args, unsigned);
  }
  const char *target = path;
  if (path != nullptr && strcmp(path, "/dev/ttyS1") == 0) {
    std::lock_guard<std::mutex> guard(g_mutex);
    hooks::state().tty_opens++;
    hooks::state().tty_open_flags = flags;
    target = tty_redirect(path);
  }
  OpenFn fn = strcmp(sym, "open") == 0 ? real_open : real_open64;
  return fn(target, flags, mode);
}

__attribute__((format(printf, 2, 0))) void record_syslog(int priority, const char *format,
                                                         va_list args) {
  if (!g_policy.record) {
    return;
  }
  // Longer messages are cut to 511 characters and the terminator.
  char buffer[512];
  vsnprintf(buffer, sizeof buffer, format, args);
  std::lock_guard<std::mutex> guard(g_mutex);
  hooks::state().syslog_lines.push_back({priority, buffer});
}

#ifdef JU_TEST_SANITIZED
// ASan and TSan own malloc and free; their free hook sees every free.
// (The runtime takes the pair only with both hooks.)
void sanitizer_free_hook(const volatile void *ptr) { note_free(const_cast<void *>(ptr)); }
void sanitizer_malloc_hook(const volatile void *, size_t) {}
#endif

}  // namespace

extern "C" {

#ifdef JU_TEST_SANITIZED
int __sanitizer_install_malloc_and_free_hooks(  // NOLINT(bugprone-reserved-identifier)
    void (*malloc_hook)(const volatile void *, size_t), void (*free_hook)(const volatile void *));

// Runs as a constructor so that the hook is in place before main.
__attribute__((constructor)) static void install_free_hook() {
  __sanitizer_install_malloc_and_free_hooks(sanitizer_malloc_hook, sanitizer_free_hook);
}
#endif

// open and open64 alike, each passing on to its own next definition.
#define JU_HOOK_OPEN(sym)                                \
  int sym(const char *path, int flags, ...) {            \
    va_list args;                                        \
    va_start(args, flags);                               \
    const int fd = open_common(#sym, path, flags, args); \
    va_end(args);                                        \
    return fd;                                           \
  }
JU_HOOK_OPEN(open)
JU_HOOK_OPEN(open64)
#undef JU_HOOK_OPEN

int tcsetattr(int fd, int action, const struct termios *record) {
  using Fn = int (*)(int, int, const struct termios *);
  static Fn real = next<Fn>("tcsetattr");
  if (!g_policy.record) {
    return real(fd, action, record);
  }
  // Copied out under the lock and applied after it. A call scripted to fail is still recorded,
  // with its event.
  int fail_errno = 0;
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    hooks::State &s = hooks::state();
    s.records.push_back(*record);
    s.events.push_back("tcsetattr:" + std::to_string(action));
    fail_errno = s.tcsetattr_fail_errno;
  }
  if (fail_errno != 0) {
    errno = fail_errno;
    return -1;
  }
  // Only the copy is altered, so State keeps what was asked for: CS7 with PARENB is recorded as
  // such while the device gets CS8 without parity.
  struct termios copy = *record;
  copy.c_cflag = (copy.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB)) | CS8;
  return real(fd, action, &copy);
}

int tcgetattr(int fd, struct termios *record) {
  using Fn = int (*)(int, struct termios *);
  static Fn real = next<Fn>("tcgetattr");
  const int result = real(fd, record);
  if (result != 0 || !g_policy.record) {
    return result;
  }
  std::lock_guard<std::mutex> guard(g_mutex);
  const hooks::State &s = hooks::state();
  // Before the first recorded tcsetattr the device's own answer stands. After a record with CS7
  // and PARENB, a pty's CS8 reads back as CS7 with PARENB; PARODD still comes from the device.
  if (s.device_keeps_record && !s.records.empty()) {
    constexpr tcflag_t kKept = CSIZE | PARENB;
    record->c_cflag = (record->c_cflag & ~kKept) | (s.records.back().c_cflag & kKept);
  }
  return result;
}

int tcflush(int fd, int queue) {
  using Fn = int (*)(int, int);
  static Fn real = next<Fn>("tcflush");
  if (g_policy.record) {
    std::lock_guard<std::mutex> guard(g_mutex);
    hooks::state().events.push_back("tcflush:" + std::to_string(queue));
  }
  return real(fd, queue);
}

__attribute__((format(printf, 2, 3))) void syslog(int priority, const char *format, ...) {
  va_list args;
  va_start(args, format);
  record_syslog(priority, format, args);
  va_end(args);
}

// With glibc's fortified headers, syslog() calls compile to this symbol, so both entry points are
// needed to catch every line.
__attribute__((format(printf, 3, 4))) void __syslog_chk(int priority, int flag, const char *format,
                                                        ...) {
  (void)flag;
  va_list args;
  va_start(args, format);
  record_syslog(priority, format, args);
  va_end(args);
}

unsigned int sleep(unsigned int seconds) {
  using Fn = unsigned int (*)(unsigned int);
  static Fn real = next<Fn>("sleep");
  if (g_policy.library_sleeps_only && !called_from_library(__builtin_return_address(0))) {
    return real(seconds);
  }
  if (g_policy.sleep_observer != nullptr) {
    g_policy.sleep_observer(seconds);
  }
  if (!g_policy.record) {
    return 0;
  }
  bool real_sleep = false;
  // Copied so that it runs without the mutex; the callback may then change State under
  // hooks::lock() without deadlocking.
  std::function<void()> on_sleep;
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    hooks::State &s = hooks::state();
    s.sleeps.push_back(seconds);
    real_sleep = s.real_sleep;
    on_sleep = s.on_sleep;
  }
  if (real_sleep) {
    return real(seconds);
  }
  if (on_sleep) {
    on_sleep();
  }
  // Zero tells the caller that the full time has elapsed.
  return 0;
}

int socket(int domain, int type, int protocol) {
  using Fn = int (*)(int, int, int);
  static Fn real = next<Fn>("socket");
  // Counting and scripted failure apply even when the policy's record is off.
  int fail_errno = 0;
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    hooks::state().socket_calls++;
    fail_errno = hooks::state().socket_fail_errno;
  }
  if (fail_errno != 0) {
    errno = fail_errno;
    return -1;
  }
  return real(domain, type, protocol);
}

int connect(int fd, const struct sockaddr *addr, socklen_t len) {
  using Fn = int (*)(int, const struct sockaddr *, socklen_t);
  static Fn real = next<Fn>("connect");
  const auto *in = reinterpret_cast<const sockaddr_in *>(addr);
  if (g_policy.reachable_port != 0 &&
      (addr == nullptr || len < sizeof(sockaddr_in) || addr->sa_family != AF_INET ||
       in->sin_addr.s_addr != htonl(INADDR_LOOPBACK) ||
       ntohs(in->sin_port) != g_policy.reachable_port)) {
    errno = ECONNREFUSED;
    return -1;
  }
  int fail_errno = 0;
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    hooks::State &s = hooks::state();
    s.connect_calls++;
    fail_errno = s.connect_fail_errno;
    if (addr != nullptr && addr->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
      s.last_connect_addr = ntohl(in->sin_addr.s_addr);
      s.last_connect_port = ntohs(in->sin_port);
    }
  }
  if (fail_errno != 0) {
    errno = fail_errno;
    return -1;
  }
  return real(fd, addr, len);
}

#ifndef JU_TEST_SANITIZED
// Every text the parameter service hands out must come back here.
void __libc_free(void *);  // NOLINT(bugprone-reserved-identifier)
void free(void *ptr) {
  // Noted before the release: afterwards another thread could be handed the same address, and the
  // accounting would mix up the two blocks.
  note_free(ptr);
  __libc_free(ptr);
}
#endif

}  // extern "C"
