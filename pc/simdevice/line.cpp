#include "line.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>

namespace jusim {

namespace {

// A paced line writes in bursts of at most this much line time (and at
// least one byte): fine enough for Modbus RTU's 3.5-character gaps.
constexpr double kBurstSeconds = 0.005;
// What the line keeps for a near end that does not read yet.
constexpr size_t kNearHold = size_t{64} * 1024;

// XOR masks per direction: different, so that an echo is garbled too.
constexpr uint8_t kTowardFar = 0xA5;
constexpr uint8_t kTowardNear = 0x3C;

// A pty in raw mode; its master, and its slave's path in *path.
int open_pty(std::string *path) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master < 0) {
    return -1;
  }
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname(master) == nullptr) {
    close(master);
    return -1;
  }
  *path = ptsname(master);
  return master;
}

int open_raw(const std::string &path) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
  return fd;
}

struct SpeedEntry {
  speed_t speed;
  unsigned baud;
};
constexpr SpeedEntry kSpeeds[] = {
    {B50, 50},       {B75, 75},         {B110, 110},       {B134, 134},       {B150, 150},
    {B200, 200},     {B300, 300},       {B600, 600},       {B1200, 1200},     {B1800, 1800},
    {B2400, 2400},   {B4800, 4800},     {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
    {B57600, 57600}, {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B921600, 921600}};

}  // namespace

bool differ(const LineSettings &near, const LineSettings &far, bool pty_only) {
  return near.baud != far.baud || near.stop_bits != far.stop_bits ||
         (!pty_only && (near.data_bits != far.data_bits || near.parity != far.parity));
}

double bytes_per_second(const LineSettings &settings) {
  const int bits = 1 + settings.data_bits + (settings.parity != 'N' ? 1 : 0) + settings.stop_bits;
  return settings.baud > 0 && settings.data_bits > 0 ? settings.baud / static_cast<double>(bits)
                                                     : 0;
}

bool Line::near_attributes(termios *out) const { return tcgetattr(near_master, out) == 0; }

LineSettings Line::near_pty_settings() const {
  termios t{};
  LineSettings settings;
  settings.baud = 0;
  if (tcgetattr(near_master, &t) != 0) {
    return settings;
  }
  for (const SpeedEntry &entry : kSpeeds) {
    if (cfgetospeed(&t) == entry.speed) {
      settings.baud = entry.baud;
    }
  }
  settings.stop_bits = (t.c_cflag & CSTOPB) != 0 ? 2 : 1;
  return settings;
}

bool parse_line_settings(const std::string &text, LineSettings *out, std::string *why) {
  // BAUD (digits only), a comma, then one character each: D, P and S.
  const char *s = text.c_str();
  char *end = nullptr;
  errno = 0;
  const unsigned long baud = g_ascii_isdigit(s[0]) ? strtoul(s, &end, 10) : 0;
  const bool ok = baud > 0 && baud <= UINT_MAX && errno == 0 && *end == ',' && strlen(end) == 4 &&
                  end[1] >= '5' && end[1] <= '8' && strchr("NEOMS", end[2]) != nullptr &&
                  (end[3] == '1' || end[3] == '2');
  if (!ok) {
    *why = "invalid line settings '" + text +
           "' (use BAUD,DPS such as 19200,8E1: data bits 5-8, parity N, E, O, M or S, stop bits "
           "1 or 2)";
    return false;
  }
  *out = {static_cast<unsigned>(baud), end[1] - '0', end[2], end[3] - '0'};
  return true;
}

uint8_t garble(uint8_t byte, bool toward_far) {
  return static_cast<uint8_t>(byte ^ (toward_far ? kTowardFar : kTowardNear));
}

Line::~Line() {
  if (thread != nullptr) {
    stopping = true;
    g_main_context_wakeup(context);
    g_thread_join(thread);
  }
  for (Direction *d : {&to_far, &to_near}) {
    unwatch(&d->in_watch);
    unwatch(&d->out_watch);
    unwatch(&d->credit_timer);
  }
  if (context != nullptr) {
    g_main_context_unref(context);
  }
  for (int fd : {far_end, near_hold, far_master, near_master}) {
    if (fd >= 0) {
      close(fd);
    }
  }
}

bool Line::open(std::string *why, Carrier carrier) {
  near_master = open_pty(&near_name);
  far_master = open_pty(&far_name);
  if (near_master < 0 || far_master < 0) {
    *why = std::string("no pty: ") + strerror(errno);
    return false;
  }
  // Held open, so that the masters never read EIO while neither the near
  // end's user nor the far end's peer has its slave open.
  near_hold = open_raw(near_name);
  far_end = open_raw(far_name);
  if (near_hold < 0 || far_end < 0) {
    *why = std::string("cannot open a pty: ") + strerror(errno);
    return false;
  }
  to_far = {this, near_master, far_master, true, 0, 0, 0, 0, 0, 0, {}};
  to_near = {this, far_master, near_master, false, kNearHold, 0, 0, 0, 0, 0, {}};
  if (carrier == kOwnThread) {
    context = g_main_context_new();
  }
  for (Direction *d : {&to_far, &to_near}) {
    d->in_watch = watch(d->from, G_IO_IN, on_readable, d);
  }
  if (carrier == kOwnThread) {
    thread = g_thread_new("ju-line", carry, this);
  }
  return true;
}

gpointer Line::carry(gpointer data) {
  auto *self = static_cast<Line *>(data);
  while (!self->stopping) {
    g_main_context_iteration(self->context, TRUE);
  }
  return nullptr;
}

guint Line::watch(int fd, GIOCondition condition, GUnixFDSourceFunc callback, Direction *d) {
  GSource *source = g_unix_fd_source_new(fd, condition);
  g_source_set_callback(source, G_SOURCE_FUNC(callback), d, nullptr);
  const guint id = g_source_attach(source, context);
  g_source_unref(source);
  return id;
}

void Line::unwatch(guint *id) {
  GSource *source = *id != 0 ? g_main_context_find_source_by_id(context, *id) : nullptr;
  if (source != nullptr) {
    g_source_destroy(source);
  }
  *id = 0;
}

bool Line::noise(int count) {
  for (int i = 0; i < count; ++i) {
    to_near.pending.push_back(static_cast<char>(0x9E + 0x3B * i));
  }
  flush(&to_near);
  return true;
}

gboolean Line::on_readable(gint fd, GIOCondition, gpointer data) {
  auto *d = static_cast<Direction *>(data);
  // Bytes cross the line as fast as its rate allows: no more are taken
  // until the next one's time has come.
  const size_t allowed = d->line->allowance(d);
  if (allowed == 0) {
    flush(d);
    return G_SOURCE_CONTINUE;
  }
  char buffer[4096];
  const ssize_t n = read(fd, buffer, std::min(allowed, sizeof buffer));
  if (n <= 0) {
    return G_SOURCE_CONTINUE;  // EAGAIN, EINTR: the slaves stay open
  }
  d->credit -= static_cast<double>(n);
  const bool garbled = d->line->mismatched && d->line->mismatched();
  for (ssize_t i = 0; i < n; ++i) {
    const auto byte = static_cast<uint8_t>(buffer[i]);
    d->pending.push_back(static_cast<char>(garbled ? garble(byte, d->toward_far) : byte));
  }
  flush(d);
  return G_SOURCE_CONTINUE;
}

gboolean Line::on_writable(gint, GIOCondition, gpointer data) {
  auto *d = static_cast<Direction *>(data);
  flush(d);
  return G_SOURCE_CONTINUE;
}

size_t Line::allowance(Direction *d) {
  constexpr size_t kChunk = 4096;
  const double per_second = rate ? rate() : 0;
  if (per_second <= 0) {
    return kChunk;
  }
  const gint64 now = g_get_monotonic_time();
  const double burst = std::max(1.0, per_second * kBurstSeconds);
  d->credit =
      std::min(burst, d->credit + static_cast<double>(now - d->credit_at) * 1e-6 * per_second);
  d->credit_at = now;
  if (d->credit >= 1) {
    return std::min(kChunk, static_cast<size_t>(d->credit));
  }
  if (d->credit_timer == 0) {
    // The time the next byte takes, rounded up to a whole millisecond.
    const auto wait_ms = static_cast<guint>((1 - d->credit) / per_second * 1000) + 1;
    GSource *source = g_timeout_source_new(wait_ms);
    g_source_set_callback(source, on_credit, d, nullptr);
    d->credit_timer = g_source_attach(source, context);
    g_source_unref(source);
  }
  return 0;
}

gboolean Line::on_credit(gpointer data) {
  auto *d = static_cast<Direction *>(data);
  d->credit_timer = 0;
  flush(d);
  return G_SOURCE_REMOVE;
}

// Writes what is pending as the other side takes it, and reads on while
// less than d->hold is pending and the rate allows: toward the far end
// nothing is held (an application's write waits for the line, as with a
// UART's small transmit buffer); toward the near end up to 64 KiB (what the
// terminal layer keeps for a program that does not read yet).
void Line::flush(Direction *d) {
  while (!d->pending.empty()) {
    const ssize_t n = write(d->to, d->pending.data(), d->pending.size());
    if (n > 0) {
      d->pending.erase(0, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  const bool blocked = !d->pending.empty();
  Line *line = d->line;
  if (blocked && d->out_watch == 0) {
    d->out_watch = line->watch(d->to, G_IO_OUT, on_writable, d);
  } else if (!blocked && d->out_watch != 0) {
    line->unwatch(&d->out_watch);
  }
  const bool reading = d->pending.size() <= d->hold && d->credit_timer == 0;
  if (!reading) {
    line->unwatch(&d->in_watch);
  } else if (d->in_watch == 0) {
    d->in_watch = line->watch(d->from, G_IO_IN, on_readable, d);
  }
}

}  // namespace jusim
