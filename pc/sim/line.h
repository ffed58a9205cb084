// The simulated serial line: two ptys whose masters juserial-sim joins. The
// near end's slave is what ser2net or "/dev/ttyS1" uses, the far end's is
// the peer's. Bytes cross unchanged while both ends run the same settings;
// otherwise every byte is garbled in each direction, as a UART with the
// wrong settings garbles it.
#pragma once

#include <glib.h>
#include <stdint.h>

#include <functional>
#include <string>

namespace jusim {

// One end's line settings: "BAUD,DPS" as in 19200,8E1.
struct LineSettings {
  unsigned baud = 115200;
  int data_bits = 8;
  char parity = 'N';  // N, E, O, M or S
  int stop_bits = 1;
  // False (with *why set) for text that is no "BAUD,DPS".
  static bool parse(const std::string &text, LineSettings *out, std::string *why);
  std::string text() const;
};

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

  // Makes both ptys and starts carrying; false with the reason in *why.
  bool open(std::string *why);
  // Whether the two ends differ now; asked for each chunk that crosses.
  std::function<bool()> mismatched;
  // Sends count bytes of noise toward the near end (the application).
  bool noise(int count);

  std::string near_path;  // the near end's pty slave
  std::string far_path;   // the far end's pty slave
  int near_master = -1;   // tcgetattr on it reads what the near end runs
  int far_fd = -1;        // the far end, opened raw and non-blocking

 private:
  struct Direction {
    Line *line = nullptr;
    int from = -1;
    int to = -1;
    bool toward_far = false;
    guint in_watch = 0;
    guint out_watch = 0;
    std::string pending;
  };
  static gboolean on_readable(gint fd, GIOCondition condition, gpointer data);
  static gboolean on_writable(gint fd, GIOCondition condition, gpointer data);
  static void flush(Direction *d);
  int near_hold = -1;  // keeps the near slave open while nobody else has it
  int far_master = -1;
  Direction to_far;
  Direction to_near;
};

}  // namespace jusim
