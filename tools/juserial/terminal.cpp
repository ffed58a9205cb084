/*
 * Joins standard input and output to an open port descriptor until the user quits, the port
 * closes, a signal arrives or, after end of input, the port has been quiet long enough. One poll
 * loop carries port bytes to standard output and input bytes to the port through a shared buffer.
 * When standard input is a terminal it is put in raw mode first, and its saved settings come back
 * before the loop's closing messages. A global copy of those settings and a flag let the
 * fatal-signal handler restore them too.
 */
#include "terminal.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "data.h"
#include "device.h"

namespace tool {

namespace {

constexpr unsigned char kEscapeKey = 0x1d;  // Ctrl-]
constexpr double kDefaultLingerSeconds = 1.0;

// Globals, because a signal handler gets nothing but the signal number. The copy must be filled
// before the flag is set.
struct termios g_saved_keyboard;
volatile sig_atomic_t g_keyboard_raw = 0;

// A crash must not leave the terminal raw either: restore, then die of the
// same signal.
void on_fatal_signal(int signo) {
  if (g_keyboard_raw) (void)tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_keyboard);
  // With the default action back, raise ends the process instead of entering this handler again.
  signal(signo, SIG_DFL);
  raise(signo);
}

void install_fatal_signal_handlers() {
  for (int signo : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    signal(signo, on_fatal_signal);
  }
}

// The keyboard in raw mode while the terminal runs; restored on every way
// out (return, error, signal).
struct RawKeyboard {
  bool active = false;
  struct termios saved;
  bool enter(GError **error) {
    // Piped input has no terminal settings; active stays false, so restore leaves them alone.
    if (!isatty(STDIN_FILENO)) return true;
    if (tcgetattr(STDIN_FILENO, &saved) != 0) {
      set_io_error(error, "reading the terminal's settings", errno);
      return false;
    }
    g_saved_keyboard = saved;
    g_keyboard_raw = 1;
    install_fatal_signal_handlers();
    struct termios raw = saved;
    cfmakeraw(&raw);
    // read returns as soon as one byte is there, with no timer, so a key goes out at once.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) {
      set_io_error(error, "setting the terminal to raw mode", errno);
      return false;
    }
    active = true;
    return true;
  }
  void restore() {
    if (active) {
      (void)tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
      active = false;
    }
    g_keyboard_raw = 0;
  }
  ~RawKeyboard() { restore(); }
};

RawKeyboard *g_keyboard = nullptr;

void restore_keyboard_at_exit() {
  if (g_keyboard != nullptr) g_keyboard->restore();
}

}  // namespace

int terminal(int fd, const Options &options) {
  const bool interactive = isatty(STDIN_FILENO);
  RawKeyboard keyboard;
  GError *error = nullptr;
  if (interactive) {
    fprintf(stderr, "juserial: connected; press Ctrl-] to quit\r\n");
  }
  if (!keyboard.enter(&error)) {
    return report("terminal", error);
  }
  g_keyboard = &keyboard;
  atexit(restore_keyboard_at_exit);

  // A timeout of 2.5 seconds becomes 2500 ms, and none gives 1000. It counts only after end of
  // input.
  const int64_t linger_ms =
      static_cast<int64_t>(options.timeout.value_or(kDefaultLingerSeconds) * 1000);
  bool input_open = true;
  int64_t quiet_since = 0;
  int status = kExitOk;
  char buffer[4096];
  for (;;) {
    int wait_ms = -1;
    if (!input_open) {
      const int64_t left = quiet_since + linger_ms - now_ms();
      if (left <= 0) break;
      wait_ms = static_cast<int>(left);
    }
    // poll ignores a negative descriptor. An input at its end would otherwise be ready on every
    // turn.
    struct pollfd p[3] = {{g_signal_pipe[0], POLLIN, 0},
                          {fd, POLLIN, 0},
                          {input_open ? STDIN_FILENO : -1, POLLIN, 0}};
    const int ready = poll(p, 3, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (g_signal != 0) {
      keyboard.restore();
      fprintf(stderr, "\njuserial: stopped by signal %d\n", static_cast<int>(g_signal));
      status = kExitFailure;
      break;
    }
    if (ready < 0) {
      set_io_error(&error, "poll", errno);
      keyboard.restore();
      return report("terminal", error);
    }
    if (p[1].revents != 0) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n <= 0) {
        keyboard.restore();
        // EIO is how a pty reports that its other end is closed, so it is told as an ordinary end.
        if (n < 0 && errno != EIO) {
          fprintf(stderr, "juserial: reading the port: %s\n", g_strerror(errno));
        } else {
          fprintf(stderr, "\njuserial: the port closed the connection\n");
        }
        status = kExitFailure;
        break;
      }
      if (!write_all(STDOUT_FILENO, buffer, static_cast<size_t>(n), "writing standard output",
                     &error)) {
        keyboard.restore();
        return report("terminal", error);
      }
      // Output from the port restarts the quiet time.
      quiet_since = now_ms();
    }
    if (input_open && p[2].revents != 0) {
      const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n < 0) {
        set_io_error(&error, "reading standard input", errno);
        keyboard.restore();
        return report("terminal", error);
      }
      size_t length = static_cast<size_t>(n);
      bool quit = false;
      if (interactive) {
        // What was typed before the key in the same read is still sent: of "ab", Ctrl-], "cd" the
        // port gets "ab". Piped input is not searched, so it may contain this byte.
        const void *escape = memchr(buffer, kEscapeKey, length);
        if (escape != nullptr) {
          length = static_cast<size_t>(static_cast<const char *>(escape) - buffer);
          quit = true;
        }
      }
      if (length > 0 && !write_all(fd, buffer, length, "writing the port", &error)) {
        keyboard.restore();
        return report("terminal", error);
      }
      if (quit) {
        keyboard.restore();
        fprintf(stderr, "\njuserial: disconnected\n");
        break;
      }
      if (n == 0) {
        input_open = false;  // end of input: wait for the port to go quiet
        quiet_since = now_ms();
      }
    }
  }
  keyboard.restore();
  g_keyboard = nullptr;
  return status;
}

}  // namespace tool
