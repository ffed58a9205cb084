/*
 * Turns the texts committed in a store file into a port, a serving flag and line settings, for a
 * caller that polls for changes. Follower::look() compares the file's stat data with those of the
 * last read and replaces the committed state when they differ. go_away() only sets a deadline that
 * away() checks against the clock.
 */
#include "portmodel.h"

#include <glib.h>
#include <stdlib.h>

#include "ju-io.h"
#include "juserial-rules.h"
#include "store.h"

namespace ju_portmodel {

namespace {

// The name of a row of the port manager's parameter table for port 0; the
// rows of a port's group need group.
std::string name_of(PortParamRowIndex row, const std::string &group) {
  gchar *name = ju_internal::param_name(port_param_table[row].template_name, 0, group.c_str());
  std::string text = name;
  g_free(name);
  return text;
}

}  // namespace

Committed read_committed(const std::string &path) {
  ju_store::Contents store;
  (void)ju_store::read(path.c_str(), &store);  // a store that cannot be read serves nothing
  const auto value = [&store](PortParamRowIndex row, const std::string &group = "") {
    return store.params[name_of(row, group)];
  };
  Committed c;
  const long port = strtol(value(PORT_PARAM_ROW_LISTENER_PORT).c_str(), nullptr, 10);
  // Out of range becomes 0, which also turns serving off below: "70000" gives 0, while "502x"
  // gives 502 because strtol stops at the x.
  c.port = port >= 1 && port <= 65535 ? static_cast<int>(port) : 0;
  c.serving = value(PORT_PARAM_ROW_TCP_SERVER_ENABLED) == "yes" &&
              value(PORT_PARAM_ROW_LISTENER_ENABLED) == "yes" && c.port != 0;
  // Needed before the line settings, whose parameter names are built from it.
  const std::string group = value(PORT_PARAM_ROW_PORT_GROUP);
  c.line.baud =
      static_cast<unsigned>(strtoul(value(PORT_PARAM_ROW_BAUDRATE, group).c_str(), nullptr, 10));
  c.line.data_bits =
      static_cast<int>(strtol(value(PORT_PARAM_ROW_DATABITS, group).c_str(), nullptr, 10));
  const std::string parity = value(PORT_PARAM_ROW_PARITY, group);
  c.line.parity = parity.empty() ? '?' : static_cast<char>(g_ascii_toupper(parity[0]));
  c.line.stop_bits =
      static_cast<int>(strtol(value(PORT_PARAM_ROW_STOPBITS, group).c_str(), nullptr, 10));
  return c;
}

bool Follower::look() {
  struct stat now {};
  if (stat(store_.c_str(), &now) != 0 ||
      (now.st_ino == seen_.st_ino && now.st_mtim.tv_nsec == seen_.st_mtim.tv_nsec &&
       now.st_mtim.tv_sec == seen_.st_mtim.tv_sec && now.st_size == seen_.st_size)) {
    return false;
  }
  // Taken before the read, so a commit that lands in between is noticed at the next look.
  seen_ = now;
  committed_ = read_committed(store_);
  // A new commit lets should_open() try a port again that failed before.
  failed_port_ = 0;
  return true;
}

void Follower::go_away(int down_ms) { down_until_ = ju_io::now_ms() + down_ms; }

bool Follower::away() const { return ju_io::now_ms() < down_until_; }

}  // namespace ju_portmodel
