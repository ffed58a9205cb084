#include "port-manager.h"

#include <arpa/inet.h>
#include <errno.h>
#include <glib-unix.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "messages.h"

namespace jusim {

namespace {

constexpr guint kTickMs = 10;

}  // namespace

PortManager::PortManager(const std::string &dir_path, const std::string &store_path,
                         const std::string &near_path)
    : dir(dir_path), near(near_path), model(store_path) {
  tick_id = g_timeout_add(kTickMs, on_tick, this);
}

PortManager::~PortManager() {
  g_source_remove(tick_id);
  close_turn_away();
}

gboolean PortManager::on_tick(gpointer data) {
  static_cast<PortManager *>(data)->tick();
  return G_SOURCE_CONTINUE;
}

void PortManager::tick() {
  // A ser2net that ended by itself (or was killed) is reaped here.
  if (bridge && !bridge->process.running()) {
    say("ser2net ended; starting it again");
    bridge.reset();
  }
  // A new commit needs nothing more here: ser2net runs the pty at one
  // setting, and the line compares the committed ones (near_line) itself.
  (void)model.look();
  const int port = model.committed().port;
  if (turn_away >= 0 && model.must_close(turn_away_port)) {
    close_turn_away();
  }
  if (bridge && model.must_close(bridge->port)) {
    bridge.reset();
  }
  if (busy && model.serves() && turn_away < 0) {
    busy_tick();
  }
  if (!bridge && turn_away < 0 && model.should_open()) {
    bridge = std::make_unique<jusim::Ser2net>(dir, near, port);
    if (!bridge->ok) {
      say("ser2net cannot listen on 127.0.0.1:" + std::to_string(port) +
          log_tail(bridge->log_path));
      model.open_failed();
      bridge.reset();
    }
  }
}

void PortManager::restart(int down_ms) {
  close_turn_away();
  bridge.reset();
  model.go_away(down_ms);
}

LineSettings PortManager::near_line() const {
  const ju_portmodel::Line &line = model.committed().line;
  LineSettings settings;
  settings.baud = line.baud;
  settings.data_bits = line.data_bits;
  settings.parity = line.parity;
  settings.stop_bits = line.stop_bits;
  return settings;
}

bool PortManager::drop() { return !bridge || bridge->disconnect(); }

std::string PortManager::arm_busy() {
  busy = true;
  busy_error.clear();
  tick();
  if (!busy_error.empty()) {
    return "1 busy: " + busy_error;
  }
  if (turn_away >= 0) {
    return "0";
  }
  if (bridge && bridge->device_open()) {
    return "0 busy: a client is connected; the next connection after it leaves is turned away";
  }
  if (model.away()) {
    return "0 busy: the port manager is away; the first connection once it is back is turned "
           "away";
  }
  return "0 busy: the port manager serves no port now (not enabled and committed); the first "
         "connection once it does is turned away";
}

// Busy: while no client is connected, juserial-sim itself takes the
// listener from ser2net and answers the next connection as the port
// manager answers a second client; then ser2net listens again.
void PortManager::busy_tick() {
  if (bridge && bridge->device_open()) {
    return;  // taken over once the client leaves
  }
  bridge.reset();
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(model.committed().port));
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd, 8) != 0) {
    busy_error = "cannot listen on 127.0.0.1:" + std::to_string(model.committed().port) + ": " +
                 strerror(errno);
    say("busy: " + busy_error);
    if (fd >= 0) {
      close(fd);
    }
    busy = false;
    return;
  }
  turn_away = fd;
  turn_away_port = model.committed().port;
  turn_away_watch = g_unix_fd_add(fd, G_IO_IN, on_turn_away, this);
}

gboolean PortManager::on_turn_away(gint fd, GIOCondition, gpointer data) {
  auto *self = static_cast<PortManager *>(data);
  const int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) {
    return G_SOURCE_CONTINUE;
  }
  constexpr char kInUse[] = "Port already in use\r\n";
  (void)ju_io::write_all(client, kInUse, sizeof kInUse - 1, 1000);
  close(client);
  self->busy = false;
  self->turn_away_watch = 0;
  self->close_turn_away();
  self->tick();  // ser2net again, at once
  return G_SOURCE_REMOVE;
}

void PortManager::close_turn_away() {
  if (turn_away_watch != 0) {
    g_source_remove(turn_away_watch);
  }
  turn_away_watch = 0;
  if (turn_away >= 0) {
    close(turn_away);
  }
  turn_away = -1;
}

}  // namespace jusim
