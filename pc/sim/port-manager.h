// The simulated port manager: follows each commit the stand-in records in
// its store file, runs ser2net on the committed listener port while both
// committed switches are "yes", and stages the faults of `inject` that
// concern it (restart, drop, busy).
#pragma once

#include <glib.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "line.h"
#include "simdevice.h"

namespace jusim {

// What the port manager runs, as last committed.
struct Committed {
  bool serving = false;  // both switches "yes" and a listener port
  int port = 0;
  LineSettings line;  // the near end's
};

Committed read_committed(const std::string &store);

class PortManager {
 public:
  PortManager(const std::string &dir, const std::string &store, const std::string &near);
  ~PortManager();
  PortManager(const PortManager &) = delete;
  PortManager &operator=(const PortManager &) = delete;

  // Away for down_ms, then back: connections end, connects are refused.
  void restart(int down_ms);
  // Ends the current connection; true once it has ended (or there was none).
  bool drop();
  // The next connection is turned away with "Port already in use\r\n".
  void arm_busy();
  // What the store held at the last look (the store is read each tick).
  [[nodiscard]] const Committed &committed() const { return committed_; }

 private:
  Committed committed_;
  static gboolean on_tick(gpointer data);
  static gboolean on_turn_away(gint fd, GIOCondition condition, gpointer data);
  void tick();
  void busy_tick();
  void close_turn_away();

  std::string dir, store, near;
  std::unique_ptr<Ser2net> bridge;
  struct stat seen {};
  int failed_port = 0;
  long long down_until = 0;
  bool busy = false;
  int turn_away = -1;  // juserial-sim's own listener while busy
  int turn_away_port = 0;
  guint turn_away_watch = 0;
  guint tick_id = 0;
};

}  // namespace jusim
