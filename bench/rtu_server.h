// A Modbus RTU server of libmodbus on a terminal device (the far end of a
// pty pair), in a thread of its own: the far end that the Modbus round trip
// is timed against. It answers every request at once, unit 1, holding
// registers 0..15.
#pragma once

#include <modbus.h>

#include <atomic>
#include <string>
#include <thread>

namespace bench {

class RtuServer {
 public:
  explicit RtuServer(const std::string &path);
  ~RtuServer();
  RtuServer(const RtuServer &) = delete;
  RtuServer &operator=(const RtuServer &) = delete;
  bool ok() const { return ok_; }

 private:
  void serve();
  modbus_t *ctx_ = nullptr;
  modbus_mapping_t *map_ = nullptr;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace bench
