/*
 * Moves bytes between the open port and the standard streams for send and receive. Both share
 * g_signal and a self-pipe: the handler sets the first and writes to the second, and the waits
 * poll the pipe beside the port so that a stop signal ends them early. send writes its data fully,
 * then either hands over to receive for the reply or keeps the port open in let_data_leave.
 * install_signal_handlers has to run before them for signals to be noticed this way.
 */
#include "data.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "device.h"

namespace tool {

namespace {

constexpr double kDefaultReceiveSeconds = 5.0;
// Limits a write that makes no progress and, separately, the wait for a peer's acknowledgement.
constexpr int kWriteTimeoutMs = 10000;
constexpr int kSendLingerMs = 500;
const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Restores errno because the handler can run between a failed call and the code that checks it.
// The flag is set before the byte is written, so whoever wakes on the pipe already sees it.
void on_signal(int signo) {
  const int saved = errno;
  g_signal = signo;
  const char byte = 0;
  if (g_signal_pipe[1] >= 0) {
    (void)!write(g_signal_pipe[1], &byte, 1);
  }
  errno = saved;
}

// The column lives in the caller, so lines of 16 bytes continue across reads: after chunks of 10
// and 10 bytes one line is complete and *column is 4.
void print_hex(const char *data, size_t size, size_t *column) {
  for (size_t i = 0; i < size; ++i) {
    // Without the cast a byte such as 0xff could be negative as a char and print as ffffffff.
    printf("%s%02x", *column > 0 ? " " : "", static_cast<unsigned char>(data[i]));
    if (++*column == 16) {
      putchar('\n');
      *column = 0;
    }
  }
  fflush(stdout);
}

// Keeps the port open until the data sent has left: a terminal device
// until it is transmitted; a connection to the port manager until the peer
// has acknowledged every byte, and then a little longer, because a port
// manager may drop data still on its way to the line when its client
// leaves (ser2net does).
int let_data_leave(int fd) {
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) {
    const int64_t deadline = now_ms() + kWriteTimeoutMs;
    int unacknowledged = 0;
    // SIOCOUTQ gives the bytes the peer has not acknowledged yet. There is no event to wait for,
    // so it is asked again about every 10 ms.
    while (ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0 && now_ms() < deadline &&
           g_signal == 0) {
      struct pollfd p = {g_signal_pipe[0], POLLIN, 0};
      (void)poll(&p, 1, 10);
    }
    const int64_t until = now_ms() + kSendLingerMs;
    // The remaining time is computed anew after each poll, so an early wake-up does not shorten
    // the wait.
    for (int64_t left = kSendLingerMs; left > 0 && g_signal == 0; left = until - now_ms()) {
      struct pollfd p = {g_signal_pipe[0], POLLIN, 0};
      (void)poll(&p, 1, static_cast<int>(left));
    }
  } else if (isatty(fd)) {
    (void)tcdrain(fd);
  }
  return g_signal != 0 ? stopped_by_signal() : kExitOk;
}

}  // namespace

volatile sig_atomic_t g_signal = 0;
int g_signal_pipe[2] = {-1, -1};

bool install_signal_handlers(GError **error) {
  // Both ends are non-blocking so that a full pipe cannot hang the signal handler. The pipe is
  // made before the handlers are installed, since they write to it.
  if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(errno), "pipe: %s", g_strerror(errno));
    return false;
  }
  struct sigaction action;
  // Leaves sa_flags at zero, thus without SA_RESTART: a blocking call that a signal interrupts
  // fails with EINTR instead of resuming.
  memset(&action, 0, sizeof action);
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (int signo : kStopSignals) {
    sigaction(signo, &action, nullptr);
  }
  return true;
}

int stopped_by_signal() {
  fprintf(stderr, "juserial: stopped by signal %d\n", static_cast<int>(g_signal));
  return kExitFailure;
}

void set_io_error(GError **error, const char *what, int err) {
  g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(err), "%s: %s", what, g_strerror(err));
}

// Writes all of data to fd (which may be non-blocking), giving up after
// kWriteTimeoutMs without progress or at a stop signal.
bool write_all(int fd, const char *data, size_t size, const char *what, GError **error) {
  const int err = ju_io::write_all(fd, data, size, kWriteTimeoutMs, &g_signal, g_signal_pipe[0]);
  // The helper returns EINTR only when g_signal is set; it retries other interruptions itself.
  if (err == EINTR) {
    g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_INTR, "stopped by signal %d",
                static_cast<int>(g_signal));
  } else if (err == ETIMEDOUT) {
    g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED, "%s: no progress for %d s", what,
                kWriteTimeoutMs / 1000);
  } else if (err != 0) {
    set_io_error(error, what, err);
  }
  return err == 0;
}

// Reads the port's data into stdout until count bytes, the time limit
// (0: none), the port's end, or a signal.
int receive(int fd, const Options &options) {
  const double seconds = options.timeout.value_or(kDefaultReceiveSeconds);
  // -1 marks no limit. A timeout of 0.5 becomes now plus 500 ms. With --count alone the default of
  // 5 seconds still applies.
  const int64_t deadline = seconds > 0 ? now_ms() + static_cast<int64_t>(seconds * 1000) : -1;
  const unsigned long wanted = options.count.value_or(0);
  unsigned long received = 0;
  size_t column = 0;
  int status = kExitOk;
  char buffer[4096];
  while (wanted == 0 || received < wanted) {
    int wait_ms = -1;
    if (deadline >= 0) {
      const int64_t left = deadline - now_ms();
      if (left <= 0) break;
      wait_ms = static_cast<int>(left);
    }
    struct pollfd p[2] = {{fd, POLLIN, 0}, {g_signal_pipe[0], POLLIN, 0}};
    const int ready = poll(p, 2, wait_ms);
    // If a stop signal caused this, its byte in the pipe ends the next poll at once.
    if (ready < 0 && errno == EINTR) continue;
    if (g_signal != 0) {
      status = stopped_by_signal();
      break;
    }
    if (ready <= 0) continue;
    size_t room = sizeof buffer;
    // Asks for no more than is still wanted, so nothing beyond the count is taken from the port:
    // for 5000 bytes, a full first read of 4096 leaves 904 to ask for.
    if (wanted != 0 && wanted - received < room) room = wanted - received;
    const ssize_t n = read(fd, buffer, room);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) {
      if (wanted != 0) {
        fprintf(stderr, "juserial: the port closed after %lu of %lu bytes\n", received, wanted);
      } else if (n < 0 && errno != EIO) {
        fprintf(stderr, "juserial: reading the port: %s\n", g_strerror(errno));
      } else {
        fprintf(stderr, "juserial: the port closed the connection\n");
      }
      status = kExitFailure;
      break;
    }
    received += static_cast<unsigned long>(n);
    if (options.hex) {
      print_hex(buffer, static_cast<size_t>(n), &column);
    } else {
      GError *error = nullptr;
      if (!write_all(STDOUT_FILENO, buffer, static_cast<size_t>(n), "writing standard output",
                     &error)) {
        return report("receive", error);
      }
    }
  }
  // Finishes a hex line of fewer than 16 bytes; a full one already got its newline in print_hex.
  if (options.hex && column > 0) putchar('\n');
  fflush(stdout);
  // Running out of time is a failure only if a count was asked for. The status test keeps a closed
  // port or a signal from being reported a second time.
  if (status == kExitOk && wanted != 0 && received < wanted) {
    fprintf(stderr, "juserial: received %lu of %lu bytes before the time ran out\n", received,
            wanted);
    status = kExitFailure;
  }
  return status;
}

int send(int fd, const Options &options) {
  GError *error = nullptr;
  if (!write_all(fd, options.data.data(), options.data.size(), "writing the port", &error)) {
    return report("send", error);
  }
  // receive keeps the port open while it waits for the reply, so the separate wait in
  // let_data_leave is only used without one.
  if (options.timeout || options.count) return receive(fd, options);
  return let_data_leave(fd);
}

}  // namespace tool
