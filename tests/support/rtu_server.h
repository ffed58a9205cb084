// A Modbus RTU server of libmodbus on a terminal device (the far end of a
// pty pair), in a thread of its own, for the programs that talk Modbus over
// the library's descriptor. Request n (counted from 1) is answered with the
// holding registers i = 0..15 set to n + i, so that every answer shows which
// request it answers; late_ms(n) makes it wait that long before answering.
#pragma once

#include <modbus.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace fixtures {

class RtuServer {
 public:
  using Delay = std::function<int(int request)>;
  explicit RtuServer(const std::string &path, Delay late_ms = nullptr);
  ~RtuServer();
  RtuServer(const RtuServer &) = delete;
  RtuServer &operator=(const RtuServer &) = delete;
  bool ok() const { return ok_; }
  int requests() const { return requests_; }

 private:
  void serve();
  Delay late_ms_;
  modbus_t *ctx_ = nullptr;
  modbus_mapping_t *map_ = nullptr;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace fixtures
