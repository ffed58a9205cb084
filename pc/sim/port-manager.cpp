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
#include "store.h"

namespace jusim {

namespace {

constexpr guint kTickMs = 10;

}  // namespace

Committed read_committed(const std::string &path) {
  ju_store::Contents store;
  (void)ju_store::read(path.c_str(), &store);  // a store that cannot be read serves nothing
  const auto value = [&store](PortParamRowIndex row, const std::string &group = kPortGroup) {
    return store.params[param_name(row, group)];
  };
  Committed c;
  const long port = strtol(value(PORT_PARAM_ROW_LISTENER_PORT).c_str(), nullptr, 10);
  c.port = port >= 1 && port <= 65535 ? static_cast<int>(port) : 0;
  c.serving = value(PORT_PARAM_ROW_TCP_SERVER_ENABLED) == "yes" &&
              value(PORT_PARAM_ROW_LISTENER_ENABLED) == "yes" && c.port != 0;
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

PortManager::PortManager(const std::string &dir_path, const std::string &store_path,
                         const std::string &near_path)
    : dir(dir_path), store(store_path), near(near_path) {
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
  struct stat now {};
  if (stat(store.c_str(), &now) == 0 &&
      (now.st_ino != seen.st_ino || now.st_mtim.tv_nsec != seen.st_mtim.tv_nsec ||
       now.st_mtim.tv_sec != seen.st_mtim.tv_sec || now.st_size != seen.st_size)) {
    seen = now;
    committed_ = read_committed(store);
    failed_port = 0;
  }
  const bool want = committed_.serving && ju_io::now_ms() >= down_until;
  if (turn_away >= 0 && (!want || turn_away_port != committed_.port)) {
    close_turn_away();
  }
  if (bridge && (!want || bridge->port != committed_.port)) {
    bridge.reset();
  }
  if (busy && want && turn_away < 0) {
    busy_tick();
  }
  if (want && !bridge && turn_away < 0 && failed_port != committed_.port) {
    bridge = std::make_unique<jusim::Ser2net>(dir, near, committed_.port);
    if (!bridge->ok) {
      say("ser2net cannot listen on 127.0.0.1:" + std::to_string(committed_.port) +
          log_tail(bridge->log_path));
      failed_port = committed_.port;
      bridge.reset();
    }
  }
}

void PortManager::restart(int down_ms) {
  close_turn_away();
  bridge.reset();
  down_until = ju_io::now_ms() + down_ms;
}

bool PortManager::drop() { return !bridge || bridge->disconnect(); }

void PortManager::arm_busy() {
  busy = true;
  tick();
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
  address.sin_port = htons(static_cast<uint16_t>(committed_.port));
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd, 8) != 0) {
    say("busy: cannot listen on 127.0.0.1:" + std::to_string(committed_.port) + ": " +
        strerror(errno));
    if (fd >= 0) {
      close(fd);
    }
    busy = false;
    return;
  }
  turn_away = fd;
  turn_away_port = committed_.port;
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
