// The simulated port manager: follows each commit the stand-in records in
// its store file as the port manager's model says (pc/portmodel, which the
// emulated board's port manager follows too), runs ser2net on the committed
// listener port while both committed switches are "yes", and stages the
// faults of `inject` that concern it (restart, drop, busy).
#pragma once

#include <glib.h>

#include <memory>
#include <string>

#include "line.h"
#include "portmodel.h"
#include "simdevice.h"

namespace jusim {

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
  // The reply for inject: "0" when that is in place now, "0 busy: ..." when
  // it waits (a client is connected, the port is not served), "1 busy: ..."
  // when the listener could not be taken.
  std::string arm_busy();
  // The near end's line settings as last committed (the store is looked
  // at each tick).
  [[nodiscard]] LineSettings near_line() const;

 private:
  static gboolean on_tick(gpointer data);
  static gboolean on_turn_away(gint fd, GIOCondition condition, gpointer data);
  void tick();
  void busy_tick();
  void close_turn_away();

  std::string dir, near;
  ju_portmodel::Follower model;
  std::unique_ptr<Ser2net> bridge;
  bool busy = false;
  std::string busy_error;  // why the last busy could not take the listener
  int turn_away = -1;      // juserial-sim's own listener while busy
  int turn_away_port = 0;
  guint turn_away_watch = 0;
  guint tick_id = 0;
};

}  // namespace jusim
