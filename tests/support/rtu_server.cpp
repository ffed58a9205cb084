/*
 * Runs a small Modbus server whose constructor opens the line and starts the thread, and whose
 * destructor stops it. From start to join only that thread uses the context and the mapping; stop_
 * and requests_ are atomic because both sides touch them.
 */
#include "rtu_server.h"

#include <chrono>

namespace fixtures {

RtuServer::RtuServer(const std::string &path, Delay late_ms)
    : late_ms_(std::move(late_ms)),
      ctx_(modbus_new_rtu(path.c_str(), 9600, 'N', 8, 1)),
      map_(modbus_mapping_new(0, 0, 16, 0)) {
  // The indication timeout lets the thread see the stop; the flush drops
  // what earlier programs left on the line.
  ok_ = ctx_ != nullptr && map_ != nullptr && modbus_set_slave(ctx_, 1) == 0 &&
        modbus_connect(ctx_) == 0 && modbus_set_indication_timeout(ctx_, 0, 50 * 1000) == 0 &&
        modbus_flush(ctx_) >= 0;
  // Started last, when everything serve() uses is ready. After a failed step ok() is false and no
  // thread exists.
  if (ok_) thread_ = std::thread([this] { serve(); });
}

RtuServer::~RtuServer() {
  stop_ = true;
  // Joined before the frees below, since serve() may still be using both objects.
  if (thread_.joinable()) thread_.join();
  if (map_ != nullptr) modbus_mapping_free(map_);
  if (ctx_ != nullptr) {
    modbus_close(ctx_);
    modbus_free(ctx_);
  }
}

void RtuServer::serve() {
  uint8_t request[MODBUS_RTU_MAX_ADU_LENGTH];
  while (!stop_) {
    const int length = modbus_receive(ctx_, request);
    // Covers timeouts, errors and requests for another slave: none is counted or answered, and
    // stop_ is looked at again.
    if (length <= 0) continue;
    const int n = ++requests_;
    // Request 3 fills the registers with 3 to 18.
    for (int i = 0; i < map_->nb_registers; ++i) {
      map_->tab_registers[i] = static_cast<uint16_t>(n + i);
    }
    if (const int delay = late_ms_ ? late_ms_(n) : 0; delay > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
    modbus_reply(ctx_, request, length, map_);
  }
}

}  // namespace fixtures
