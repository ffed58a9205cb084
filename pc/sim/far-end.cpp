#include "far-end.h"

#include <errno.h>
#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>

#include "ju-io.h"
#include "messages.h"

namespace jusim {

namespace {

// Both far-end peers remove their watch when the far end fails, so that the
// loop does not spin on it; data is the watch's id.
gboolean lost_far_end(const char *peer, guint *watch) {
  say(std::string(peer) + " lost the far end of the line");
  *watch = 0;
  return G_SOURCE_REMOVE;
}

// Modbus RTU's CRC-16 (polynomial 0xA001, reflected), low byte first on
// the line.
unsigned crc16(const uint8_t *data, size_t size) {
  unsigned crc = 0xFFFF;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
  }
  return crc;
}

// The longest pause between two bytes of one request: longer than a paced
// line's bursts at any rate above 300, short enough that a garbled frame
// that ends early does not swallow the next request.
constexpr long long kByteTimeoutMs = 50;

}  // namespace

void EchoPeer::start(int far_fd, guint *far_watch) {
  fd = far_fd;
  watch = far_watch;
  wait_for(G_IO_IN);
}

void EchoPeer::wait_for(GIOCondition condition) {
  waiting_for = condition;
  *watch = g_unix_fd_add(fd, condition, on_ready, this);
}

gboolean EchoPeer::on_ready(gint fd, GIOCondition, gpointer data) {
  auto *self = static_cast<EchoPeer *>(data);
  char buffer[4096];
  for (;;) {
    const bool writing = !self->pending.empty();
    const ssize_t n = writing ? write(fd, self->pending.data(), self->pending.size())
                              : read(fd, buffer, sizeof buffer);
    if (n > 0) {
      if (writing) {
        self->pending.erase(0, static_cast<size_t>(n));
      } else {
        self->pending.assign(buffer, static_cast<size_t>(n));
      }
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (!(n < 0 && errno == EAGAIN)) {
      break;
    }
    const GIOCondition wanted = writing ? G_IO_OUT : G_IO_IN;
    if (wanted == self->waiting_for) {
      return G_SOURCE_CONTINUE;
    }
    self->wait_for(wanted);
    return G_SOURCE_REMOVE;
  }
  return lost_far_end("the echo peer", self->watch);
}

ModbusServer::~ModbusServer() {
  if (timer != 0) {
    g_source_remove(timer);
  }
  if (counter != nullptr) {
    modbus_mapping_free(counter);
  }
  if (map != nullptr) {
    modbus_mapping_free(map);
  }
  if (ctx != nullptr) {
    modbus_free(ctx);  // leaves the descriptor open
  }
}

// A fresh context on the same descriptor, for the replies: the server
// frames the requests itself (take_requests).
bool ModbusServer::make_context() {
  constexpr uint32_t kByteTimeoutUs = 20000;
  if (ctx != nullptr) {
    modbus_free(ctx);  // leaves the descriptor open
  }
  ctx = modbus_new_rtu(path_.c_str(), 115200, 'N', 8, 1);
  return ctx != nullptr && modbus_set_slave(ctx, unit) == 0 && modbus_set_socket(ctx, fd_) == 0 &&
         modbus_set_byte_timeout(ctx, 0, kByteTimeoutUs) == 0;
}

bool ModbusServer::start(int fd, const std::string &path, int slave, guint *far_watch) {
  constexpr int kCount = 100;
  fd_ = fd;
  path_ = path;
  unit = slave;
  if (!make_context()) {
    return false;
  }
  // Addresses 0..99 of each table and the counter exist: any other address
  // is answered with an "Illegal data address" exception. Coils are on at
  // odd addresses, discrete inputs where the address is a multiple of 3;
  // holding registers hold 1000 + their address, input registers 2000 +
  // theirs. Writes to holding registers and coils are kept for the run.
  map = modbus_mapping_new_start_address(0, kCount, 0, kCount, 0, kCount, 0, kCount);
  counter = modbus_mapping_new_start_address(0, 0, 0, 0, kCounterAddress, 1, 0, 0);
  if (map == nullptr || counter == nullptr) {
    return false;
  }
  for (int i = 0; i < kCount; ++i) {
    map->tab_bits[i] = static_cast<uint8_t>(i % 2 == 1);
    map->tab_input_bits[i] = static_cast<uint8_t>(i % 3 == 0);
    map->tab_registers[i] = static_cast<uint16_t>(1000 + i);
    map->tab_input_registers[i] = static_cast<uint16_t>(2000 + i);
  }
  watch = far_watch;
  *watch = g_unix_fd_add(fd, G_IO_IN, on_request, this);
  return true;
}

gboolean ModbusServer::on_request(gint fd, GIOCondition condition, gpointer data) {
  auto *self = static_cast<ModbusServer *>(data);
  if ((condition & (G_IO_HUP | G_IO_ERR)) != 0) {
    return lost_far_end("the Modbus server", self->watch);
  }
  uint8_t bytes[MODBUS_RTU_MAX_ADU_LENGTH];
  const ssize_t n = read(fd, bytes, sizeof bytes);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
    return lost_far_end("the Modbus server", self->watch);
  }
  const long long now = ju_io::now_ms();
  // A request that stopped half-way (as libmodbus's byte timeout ends it).
  if (!self->frame.empty() && now - self->frame_at > kByteTimeoutMs) {
    self->frame.clear();
  }
  if (n > 0) {
    self->frame.insert(self->frame.end(), bytes, bytes + n);
    self->frame_at = now;
  }
  self->take_requests();
  return G_SOURCE_CONTINUE;
}

void ModbusServer::take_requests() {
  while (frame.size() >= 4) {
    // An RTU request's length follows from its function code (and, for
    // the writes of several values, its byte count).
    const uint8_t function = frame[1];
    size_t length = 4;  // unit, function, CRC: what libmodbus reads of others
    if (function <= 6) {
      length = 8;
    } else if (function == 15 || function == 16) {
      length = frame.size() >= 7 ? 9 + static_cast<size_t>(frame[6]) : 0;
    } else if (function == 22) {
      length = 10;
    } else if (function == 23) {
      length = frame.size() >= 11 ? 13 + static_cast<size_t>(frame[10]) : 0;
    }
    if (length == 0 || frame.size() < length) {
      return;  // the rest is on its way
    }
    std::vector<uint8_t> request(frame.begin(), frame.begin() + static_cast<long>(length));
    frame.erase(frame.begin(), frame.begin() + static_cast<long>(length));
    if (crc16(request.data(), length - 2) !=
        (request[length - 2] | static_cast<unsigned>(request[length - 1]) << 8)) {
      frame.clear();  // a broken frame: the next request starts afresh
      return;
    }
    if (request[0] != unit && request[0] != MODBUS_BROADCAST_ADDRESS) {
      continue;  // for another unit: no answer (a broadcast is carried out, unanswered)
    }
    long long due = ju_io::now_ms();
    if (late_left > 0) {
      --late_left;
      due += late_ms;
    }
    if (!queue.empty()) {
      due = std::max(due, queue.back().due);
    }
    queue.push_back({std::move(request), due});
    answer_due();
  }
}

// Answers every request whose time has come, and waits for the next.
void ModbusServer::answer_due() {
  while (!queue.empty() && queue.front().due <= ju_io::now_ms()) {
    const std::vector<uint8_t> &request = queue.front().request;
    // RTU: unit, function, then the first address, big-endian.
    const int function = request.size() >= 2 ? request[1] : -1;
    const int address = request.size() >= 4 ? (request[2] << 8) | request[3] : -1;
    counter->tab_registers[0] = answered;
    // The counter is read with function 3; a write to it is refused.
    const bool counted = address == kCounterAddress;
    const int replied =
        counted && function != MODBUS_FC_READ_HOLDING_REGISTERS
            ? modbus_reply_exception(ctx, request.data(), MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS)
            : modbus_reply(ctx, request.data(), static_cast<int>(request.size()),
                           counted ? counter : map);
    if (replied > 0) {
      ++answered;
    }
    queue.pop_front();
  }
  if (timer != 0) {
    g_source_remove(timer);
  }
  timer = 0;
  if (!queue.empty()) {
    const long long wait = queue.front().due - ju_io::now_ms();
    timer = g_timeout_add(static_cast<guint>(std::max(wait, 1LL)), on_timer, this);
  }
}

gboolean ModbusServer::on_timer(gpointer data) {
  auto *self = static_cast<ModbusServer *>(data);
  self->timer = 0;
  self->answer_due();
  return G_SOURCE_REMOVE;
}

}  // namespace jusim
