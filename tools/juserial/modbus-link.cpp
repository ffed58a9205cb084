#include "modbus-link.h"

#include <errno.h>
#include <linux/sockios.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>

#include "data.h"
#include "device.h"
#include "juserialport.h"

namespace tool {

namespace {

// How long a broadcast may take to leave, and the pause after it: the
// turnaround delay a master leaves before its next request, also time for
// the port manager to pass the frame on before the connection ends.
constexpr long long kSendLimitMs = 2000;
constexpr long long kTurnaroundMs = 200;

long long now_us() { return g_get_monotonic_time(); }

bool is_lost(int error) {
  return error == ECONNRESET || error == EPIPE || error == ENOTCONN || error == EBADF ||
         error == EIO;
}

// Whether the port manager's port is (or, with change, will be) enabled; an
// enable flag juserial cannot read is left to the library.
bool will_be_enabled(const PortState &now, const Change &change) {
  if (change.value[kEnable]) return *change.value[kEnable] != 0;
  const Reading &r = now.settings[kEnable];
  return r.found != Found::kValue || r.value != 0;
}

// Waits until a frame written to fd has left: the terminal's output queue,
// or the socket's unacknowledged bytes; then the turnaround delay.
void let_frame_leave(int fd) {
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) {
    const long long deadline = now_ms() + kSendLimitMs;
    int unacknowledged = 0;
    while (ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0 && now_ms() < deadline &&
           pause_ms(5)) {
    }
  } else {
    (void)tcdrain(fd);
  }
  (void)pause_ms(kTurnaroundMs);
}

// A broadcast request (function 5, 6, 15 or 16 to unit 0): libmodbus adds
// the CRC and waits for nothing.
int send_broadcast(modbus_t *ctx, Table table, int address, const std::vector<uint16_t> &values) {
  std::vector<uint8_t> frame = {0, 0, static_cast<uint8_t>(address >> 8),
                                static_cast<uint8_t>(address & 0xff)};
  const size_t n = values.size();
  if (n == 1) {
    frame[1] =
        table == Table::kCoil ? MODBUS_FC_WRITE_SINGLE_COIL : MODBUS_FC_WRITE_SINGLE_REGISTER;
    const uint16_t v = table == Table::kCoil ? (values[0] != 0 ? 0xff00 : 0) : values[0];
    frame.push_back(static_cast<uint8_t>(v >> 8));
    frame.push_back(static_cast<uint8_t>(v & 0xff));
  } else {
    frame[1] =
        table == Table::kCoil ? MODBUS_FC_WRITE_MULTIPLE_COILS : MODBUS_FC_WRITE_MULTIPLE_REGISTERS;
    frame.push_back(static_cast<uint8_t>(n >> 8));
    frame.push_back(static_cast<uint8_t>(n & 0xff));
    if (table == Table::kCoil) {
      std::vector<uint8_t> packed((n + 7) / 8, 0);
      for (size_t i = 0; i < n; ++i) {
        if (values[i] != 0) packed[i / 8] = static_cast<uint8_t>(packed[i / 8] | (1u << (i % 8)));
      }
      frame.push_back(static_cast<uint8_t>(packed.size()));
      frame.insert(frame.end(), packed.begin(), packed.end());
    } else {
      frame.push_back(static_cast<uint8_t>(2 * n));
      for (const uint16_t v : values) {
        frame.push_back(static_cast<uint8_t>(v >> 8));
        frame.push_back(static_cast<uint8_t>(v & 0xff));
      }
    }
  }
  return modbus_send_raw_request(ctx, frame.data(), static_cast<int>(frame.size())) < 0 ? errno : 0;
}

// Whether the port manager turned the connection away ("Port already in
// use", then the end) within ms; other input stays for the discard.
bool refused(int fd, int ms) {
  static const char kRefusal[] = "Port already in use";
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return false;
  char text[sizeof kRefusal] = {};
  const ssize_t n = recv(fd, text, sizeof kRefusal - 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n > 0 && strncmp(text, kRefusal, static_cast<size_t>(n)) == 0);
}

}  // namespace

bool stop_requested() { return g_signal != 0; }

bool pause_ms(long long ms) {
  const long long until = now_ms() + ms;
  for (long long left = ms; left > 0 && g_signal == 0; left = until - now_ms()) {
    struct pollfd p = {g_signal_pipe[0], POLLIN, 0};
    (void)poll(&p, g_signal_pipe[0] >= 0 ? 1 : 0, static_cast<int>(left));
  }
  return g_signal == 0;
}

Link::~Link() {
  if (ctx_ != nullptr) modbus_free(ctx_);  // leaves the descriptor to the port
}

bool Link::make_context(int timeout_ms) {
  // The device name is only libmodbus's record: modbus_connect() would open
  // it and modbus_close() close the port's descriptor, so neither is used.
  ctx_ = modbus_new_rtu(kDevice, 9600, 'N', 8, 1);
  if (ctx_ == nullptr ||
      modbus_set_response_timeout(ctx_, static_cast<uint32_t>(timeout_ms / 1000),
                                  static_cast<uint32_t>(timeout_ms % 1000) * 1000) != 0) {
    fprintf(stderr, "juserial: libmodbus: %s\n", modbus_strerror(errno));
    return false;
  }
  return true;
}

int Link::reconnect() {
  constexpr int kAttempts = 10;
  constexpr int kRefusalMs = 50;
  constexpr long long kRetryMs = 200;
  for (int attempt = 1;; ++attempt) {
    // The port manager serves one client at a time, and the new connection
    // comes before the handle closes the old one: end the old one first.
    if (port_manager_ && fd_ >= 0) (void)shutdown(fd_, SHUT_RDWR);
    std::error_code ec;
    juserial::FdRequest request = port_.request_fd(ec);
    request.earlier.reset();
    if (ec) {
      fd_ = -1;
      return ec.category() == std::generic_category() ? ec.value() : EIO;
    }
    fd_ = request.fd.get();
    if (ctx_ != nullptr) modbus_set_socket(ctx_, fd_);
    if (!port_manager_ || !refused(fd_, kRefusalMs)) return 0;
    if (attempt == kAttempts) return EBUSY;
    if (!pause_ms(kRetryMs)) return EINTR;
  }
}

void Link::set_byte_timeout(int ms) {
  modbus_set_byte_timeout(ctx_, static_cast<uint32_t>(ms / 1000),
                          static_cast<uint32_t>(ms % 1000) * 1000);
}

int Link::open(const Change &change, int timeout_ms) {
  port_manager_ = port_manager_present();
  if (port_manager_) {
    PortState now;
    read_port_manager(&now);
    if (!will_be_enabled(now, change)) {
      say_not_enabled();
      return kExitFailure;
    }
  }
  if (port_manager_ && !change.any()) {
    // The port runs what it runs: no sync, no 3-second wait.
    if (!open_port(true, &port_)) return kExitFailure;
  } else {
    // The direct backend syncs for nothing, so always: what the port runs
    // plus what is named, and the line raw. Changes are told only when
    // some were named.
    FILE *out = change.any() ? stderr : fopen("/dev/null", "w");
    const int status = tool::apply(change, port_manager_, out != nullptr ? out : stderr, &port_);
    if (out != nullptr && out != stderr) fclose(out);
    if (status != kExitOk) return status;
  }
  if (!make_context(timeout_ms)) return kExitFailure;
  std::error_code ec;
  const juserial::FdRequest request = port_.request_fd(ec);
  if (ec) return report_unavailable("opening the data channel", ec, port_manager_);
  fd_ = request.fd.get();
  modbus_set_socket(ctx_, fd_);
  return kExitOk;
}

int Link::open_for_scan(int timeout_ms, Values *before) {
  port_manager_ = port_manager_present();
  PortState now;
  if (port_manager_) read_port_manager(&now);
  if (!open_port(port_manager_, &port_) || !make_context(timeout_ms)) return kExitFailure;
  if (!port_manager_) {
    if (const int err = reconnect()) {
      fprintf(stderr, "juserial: opening the port: %s\n", g_strerror(err));
      return kExitFailure;
    }
    if (!read_direct(fd_, &now)) return kExitFailure;
  }
  for (int s = 0; s < kSettingCount; ++s) {
    const Reading &r = now.settings[s];
    (*before)[s] = r.found == Found::kValue ? r.value : kDefaults[s];
    if (r.found == Found::kUnknown || (port_manager_ && r.found == Found::kAbsent)) {
      fprintf(stderr,
              "juserial: %s: %s; juserial cannot restore it after the scan: apply a value first\n",
              kSettings[s].key, r.source.c_str());
      return kExitFailure;
    }
  }
  return kExitOk;
}

int Link::apply(const Values &values) {
  if (const std::error_code ec = port_.apply(to_settings(values))) {
    return ec.category() == std::generic_category() ? ec.value() : EIO;
  }
  return reconnect();
}

Outcome Link::read(const Probe &probe, std::vector<uint16_t> *registers, std::vector<uint8_t> *bits,
                   int settle_ms) {
  Outcome o;
  if (fd_ < 0) {
    o.error = ENOTCONN;
    o.lost = true;
    return o;
  }
  // Modbus RTU has no transaction number: whatever waits now is late.
  if (!ju_serial_discard_input(fd_)) {
    o.error = errno;
    o.lost = true;
    return o;
  }
  modbus_set_slave(ctx_, probe.slave);
  const long long start = now_us();
  int rc = -1;
  if (probe.table == Table::kHolding || probe.table == Table::kInput) {
    const auto read =
        probe.table == Table::kHolding ? modbus_read_registers : modbus_read_input_registers;
    registers->assign(static_cast<size_t>(probe.count), 0);
    rc = read(ctx_, probe.address, probe.count, registers->data());
  } else {
    const auto read = probe.table == Table::kCoil ? modbus_read_bits : modbus_read_input_bits;
    bits->assign(static_cast<size_t>(probe.count), 0);
    rc = read(ctx_, probe.address, probe.count, bits->data());
  }
  o.us = now_us() - start;
  if (rc == probe.count) return o;
  o.error = rc < 0 ? errno : EMBBADDATA;
  o.lost = is_lost(o.error);
  // A reply that missed the timeout may still be on its way, and land after
  // the next request has gone out: let the line fall quiet first.
  if (!o.lost && settle_ms > 0 &&
      !ju_serial_settle_input(fd_, static_cast<guint>(settle_ms),
                              static_cast<guint>(4 * settle_ms + 1000))) {
    if (errno == ETIMEDOUT) {
      o.late = true;
    } else {
      o.error = errno;
      o.lost = true;
    }
  }
  return o;
}

Outcome Link::write(int slave, Table table, int address, const std::vector<uint16_t> &values) {
  Outcome o;
  if (!ju_serial_discard_input(fd_)) {
    o.error = errno;
    o.lost = true;
    return o;
  }
  const long long start = now_us();
  const int n = static_cast<int>(values.size());
  if (slave == 0) {
    o.error = send_broadcast(ctx_, table, address, values);
    if (o.error == 0) let_frame_leave(fd_);
  } else {
    modbus_set_slave(ctx_, slave);
    int rc = -1;
    if (table == Table::kHolding) {
      rc = n == 1 ? modbus_write_register(ctx_, address, values[0])
                  : modbus_write_registers(ctx_, address, n, values.data());
    } else if (n == 1) {
      rc = modbus_write_bit(ctx_, address, values[0] != 0 ? 1 : 0);
    } else {
      std::vector<uint8_t> bits(values.begin(), values.end());
      rc = modbus_write_bits(ctx_, address, n, bits.data());
    }
    if (rc < 0) o.error = errno;
  }
  o.us = now_us() - start;
  o.lost = is_lost(o.error);
  return o;
}

const char *exception_name(int error) {
  switch (error) {
    case EMBXILFUN:
      return "illegal function";
    case EMBXILADD:
      return "illegal data address";
    case EMBXILVAL:
      return "illegal data value";
    case EMBXSFAIL:
      return "server device failure";
    case EMBXACK:
      return "acknowledge";
    case EMBXSBUSY:
      return "server device busy";
    case EMBXNACK:
      return "negative acknowledge";
    case EMBXMEMPAR:
      return "memory parity error";
    case EMBXGPATH:
      return "gateway path unavailable";
    case EMBXGTAR:
      return "gateway target device failed to respond";
    default:
      return "";
  }
}

namespace {

bool bad_frame(int error) {
  return error == EMBBADCRC || error == EMBBADDATA || error == EMBBADEXC || error == EMBUNKEXC ||
         error == EMBMDATA || error == EMBBADSLAVE;
}

}  // namespace

std::string describe(const Outcome &o, int slave, int timeout_ms) {
  const std::string from = "slave " + std::to_string(slave);
  if (o.lost) return std::string("the connection to the port ended (") + g_strerror(o.error) + ")";
  if (o.error == ETIMEDOUT)
    return "no reply from " + from + " in " + std::to_string(timeout_ms) + " ms";
  if (*exception_name(o.error) != '\0') {
    return "exception " + std::to_string(o.error - MODBUS_ENOBASE) + " (" +
           exception_name(o.error) + ") from " + from;
  }
  if (o.error == EMBBADCRC) return "the reply from " + from + " failed its CRC check";
  if (bad_frame(o.error)) {
    return "the reply from " + from + " failed its frame check (" + modbus_strerror(o.error) + ")";
  }
  return modbus_strerror(o.error);
}

std::string hint(const Outcome &o) {
  return bad_frame(o.error) ? "the line settings may be wrong: 'juserial modbus scan' finds them"
                            : "";
}

std::string duration_text(long long us) {
  char text[32];
  if (us < 10000) {
    snprintf(text, sizeof text, "%.1f ms", static_cast<double>(us) / 1000.0);
  } else {
    snprintf(text, sizeof text, "%lld ms", (us + 500) / 1000);
  }
  return text;
}

std::string line_settings(const Values &v) {
  static const char kLetters[] = "NEOMS";
  const char parity = v[kParity] >= 0 && v[kParity] < 5 ? kLetters[v[kParity]] : '?';
  return std::to_string(v[kBaud]) + " " + std::to_string(v[kDataBits]) + parity +
         std::to_string(v[kStopBits]);
}

const char *table_word(Table table, bool plural) {
  switch (table) {
    case Table::kHolding:
      return plural ? "holding registers" : "holding register";
    case Table::kInput:
      return plural ? "input registers" : "input register";
    case Table::kCoil:
      return plural ? "coils" : "coil";
    default:
      return plural ? "discrete inputs" : "discrete input";
  }
}

void say_not_enabled() {
  fprintf(stderr,
          "juserial: the port is not enabled, so the port manager serves no connection to it\n"
          "juserial: enable it with 'juserial apply --enable', or name --enable here\n");
}

}  // namespace tool
