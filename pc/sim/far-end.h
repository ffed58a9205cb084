// The peers on the far end of the simulated line: the echo peer and the
// Modbus RTU server.
#pragma once

#include <glib.h>
#include <modbus.h>
#include <stdint.h>

#include <deque>
#include <string>
#include <vector>

namespace jusim {

// The echo peer: what it reads goes back. While the line does not take all
// of it, the rest waits and the peer reads no more, so that an application
// that sends without reading stalls the line, never the loop.
struct EchoPeer {
  // Serves far_fd; *far_watch holds the watch's id, 0 once the far end failed.
  void start(int far_fd, guint *far_watch);

 private:
  void wait_for(GIOCondition condition);
  static gboolean on_ready(gint fd, GIOCondition condition, gpointer data);
  int fd = -1;
  guint *watch = nullptr;
  GIOCondition waiting_for = G_IO_IN;
  std::string pending;
};

// The Modbus RTU server on the far end. libmodbus answers on the
// descriptor the line opened (modbus_connect would open the path itself);
// the server gathers each request's bytes itself as they come, since a
// paced line hands them over a few at a time and modbus_receive would wait
// for the rest on the loop that carries them. Replies go out in the order
// the requests came; `late` holds the next ones back.
struct ModbusServer {
  static constexpr int kCounterAddress = 1000;

  ModbusServer() = default;
  ~ModbusServer();
  ModbusServer(const ModbusServer &) = delete;
  ModbusServer &operator=(const ModbusServer &) = delete;

  // Serves fd (the far end at path) as unit `slave`; *far_watch as for
  // EchoPeer::start.
  bool start(int fd, const std::string &path, int slave, guint *far_watch);
  bool running() const { return ctx != nullptr; }
  // The next count requests are answered ms late.
  void delay(int ms, int count) {
    late_ms = ms;
    late_left = count;
  }

 private:
  static gboolean on_request(gint fd, GIOCondition condition, gpointer data);
  bool make_context();
  static gboolean on_timer(gpointer data);
  void answer_due();
  // Takes whole requests for this unit off the front of frame.
  void take_requests();

  struct Pending {
    std::vector<uint8_t> request;
    long long due;
  };
  modbus_t *ctx = nullptr;
  int fd_ = -1;
  int unit = 1;
  std::string path_;
  modbus_mapping_t *map = nullptr;
  modbus_mapping_t *counter = nullptr;
  guint *watch = nullptr;
  std::vector<uint8_t> frame;  // the request that is arriving
  long long frame_at = 0;      // when its last byte came
  std::deque<Pending> queue;
  guint timer = 0;
  int late_ms = 0;
  int late_left = 0;
  uint16_t answered = 0;
};

}  // namespace jusim
