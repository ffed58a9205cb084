// The simulated serial line: two ptys whose masters are joined. The near
// end's slave is what ser2net or "/dev/ttyS1" uses, the far end's is the
// peer's. Bytes cross unchanged while both ends run the same settings;
// otherwise every byte is garbled in each direction, as a UART with the
// wrong settings garbles it. juserial-sim carries it on its main loop, the
// end-to-end tests on a thread of its own.
#pragma once

#include <glib-unix.h>
#include <glib.h>
#include <stdint.h>
#include <termios.h>

#include <atomic>
#include <functional>
#include <string>
#include <utility>

namespace jusim {

// One end's line settings: "BAUD,DPS" as in 19200,8E1.
struct LineSettings {
  unsigned baud = 115200;
  int data_bits = 8;
  char parity = 'N';  // N, E, O, M or S
  int stop_bits = 1;
};

// Bytes a second on a line at these settings: start, data, parity and stop
// bits at the baud rate (0 for settings without a rate).
double bytes_per_second(const LineSettings &settings);

// Reads "BAUD,DPS" into *out; false (with *why set) for other text.
bool parse_line_settings(const std::string &text, LineSettings *out, std::string *why);

// Whether a line whose ends run near and far garbles what crosses it. With
// pty_only, near is what a pty keeps (its speed and stop bits) and only
// that is compared.
bool differ(const LineSettings &near, const LineSettings &far, bool pty_only);

// The byte that arrives when `byte` crosses a line whose ends differ:
// toward_far tells the direction. Never the byte itself, and a byte that
// goes there and back (an echo) does not come back clean either.
uint8_t garble(uint8_t byte, bool toward_far);

class Line {
 public:
  Line() = default;
  ~Line();
  Line(const Line &) = delete;
  Line &operator=(const Line &) = delete;

  enum Carrier { kMainLoop, kOwnThread };
  // Makes both ptys and starts carrying, on the thread-default main
  // context (which its owner runs) or on a thread of the line's own; false
  // with the reason in *why.
  bool open(std::string *why, Carrier carrier = kMainLoop);
  // Whether the two ends differ now; asked for each chunk that crosses.
  void set_mismatched(std::function<bool()> differ_now) { mismatched = std::move(differ_now); }
  // Gives the line a rate: bytes cross each way no faster than
  // bytes_per_second() says (asked for each burst; 0 or less: at once), as
  // a UART sends start, data, parity and stop bits at its baud rate. Unset,
  // bytes cross as fast as the ptys take them.
  void set_rate(std::function<double()> bytes_per_second) { rate = std::move(bytes_per_second); }
  // What the near end's pty keeps of the settings its user set: the speed
  // and the stop bits (a pty has no parity and always 8 data bits).
  LineSettings near_pty_settings() const;
  // The near end's terminal attributes as its pty holds them; false when
  // they cannot be read.
  bool near_attributes(termios *out) const;
  // Sends count bytes of noise toward the near end (the application).
  bool noise(int count);

  const std::string &near_path() const { return near_name; }  // the near end's pty slave
  const std::string &far_path() const { return far_name; }    // the far end's pty slave
  int far_fd() const { return far_end; }  // the far end, opened raw and non-blocking

 private:
  struct Direction {
    Line *line = nullptr;
    int from = -1;
    int to = -1;
    bool toward_far = false;
    size_t hold = 0;  // reading stops while more than this is pending
    guint in_watch = 0;
    guint out_watch = 0;
    guint credit_timer = 0;  // set while the rate holds the next byte back
    double credit = 0;       // bytes the rate allows now
    gint64 credit_at = 0;    // when credit was last brought up to date, in us
    std::string pending;
  };
  static gboolean on_readable(gint fd, GIOCondition condition, gpointer data);
  static gboolean on_writable(gint fd, GIOCondition condition, gpointer data);
  static void flush(Direction *d);
  static gboolean on_credit(gpointer data);
  // How many bytes d may take now; 0 with credit_timer set when none.
  size_t allowance(Direction *d);
  static gpointer carry(gpointer data);
  guint watch(int fd, GIOCondition condition, GUnixFDSourceFunc callback, Direction *d);
  void unwatch(guint *id);
  std::function<bool()> mismatched;
  std::function<double()> rate;
  std::string near_name;
  std::string far_name;
  int near_master = -1;  // tcgetattr on it reads what the near end runs
  int far_end = -1;
  int near_hold = -1;  // keeps the near slave open while nobody else has it
  int far_master = -1;
  Direction to_far;
  Direction to_near;
  GMainContext *context = nullptr;  // the line's own (kOwnThread), else the default
  GThread *thread = nullptr;
  std::atomic<bool> stopping{false};
};

}  // namespace jusim
