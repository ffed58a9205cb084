#include "rtu_server.h"

namespace bench {

RtuServer::RtuServer(const std::string &path)
    : ctx_(modbus_new_rtu(path.c_str(), 9600, 'N', 8, 1)), map_(modbus_mapping_new(0, 0, 16, 0)) {
  // The indication timeout lets the thread see the stop; the flush drops
  // what earlier programs left on the line.
  ok_ = ctx_ != nullptr && map_ != nullptr && modbus_set_slave(ctx_, 1) == 0 &&
        modbus_connect(ctx_) == 0 && modbus_set_indication_timeout(ctx_, 0, 50 * 1000) == 0 &&
        modbus_flush(ctx_) >= 0;
  if (ok_) thread_ = std::thread([this] { serve(); });
}

RtuServer::~RtuServer() {
  stop_ = true;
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
    if (length > 0) modbus_reply(ctx_, request, length, map_);
  }
}

}  // namespace bench
