// modbus-read-cpp - modbus-read.c through the C++ interface: the same
// command line, output and exit status. The port's end is the cleanup, and
// the descriptor libmodbus works on is borrowed from the port, so neither
// can be forgotten or done twice.
//
//   modbus-read-cpp [--slave N] [--baud B --parity none|even|odd --stop-bits S]
//                   [--timeout-ms T] ADDRESS COUNT
#include <errno.h>
#include <getopt.h>
#include <modbus.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <juserialport.hpp>
#include <optional>
#include <string_view>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

struct Request {
  int slave = 1;
  juserial::Settings settings;  // 9600 8N1
  unsigned timeout_ms = 1000;
  unsigned address = 0;
  unsigned count = 0;
};

// A whole decimal number from min to max, or nothing.
std::optional<unsigned long> number(std::string_view text, unsigned long min, unsigned long max) {
  unsigned long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    return std::nullopt;
  }
  return value;
}

// The request, or the reason the command line is malformed.
std::optional<Request> parse(int argc, char **argv, const char **why) {
  static const option kLong[] = {{"slave", required_argument, nullptr, 'n'},
                                 {"baud", required_argument, nullptr, 'b'},
                                 {"parity", required_argument, nullptr, 'p'},
                                 {"stop-bits", required_argument, nullptr, 's'},
                                 {"timeout-ms", required_argument, nullptr, 't'},
                                 {nullptr, 0, nullptr, 0}};
  auto fail = [why](const char *text) {
    *why = text;
    return std::optional<Request>();
  };
  Request r;
  r.settings.enable = true;  // under the port manager: its TCP server on
  opterr = 0;
  for (int c; (c = getopt_long(argc, argv, "", kLong, nullptr)) != -1;) {
    const std::string_view value = optarg != nullptr ? optarg : "";
    std::optional<unsigned long> n;
    switch (c) {
      case 'n':
        if (!(n = number(value, 1, 247))) return fail("--slave: a unit address from 1 to 247");
        r.slave = static_cast<int>(*n);
        break;
      case 'b':
        if (!(n = number(value, 1, INT32_MAX)))
          return fail("--baud: a baud rate in bits per second");
        r.settings.baudrate = static_cast<std::uint32_t>(*n);
        break;
      case 'p':
        if (value == "none") {
          r.settings.parity = juserial::Parity::none;
        } else if (value == "even") {
          r.settings.parity = juserial::Parity::even;
        } else if (value == "odd") {
          r.settings.parity = juserial::Parity::odd;
        } else {
          return fail("--parity: none, even or odd");
        }
        break;
      case 's':
        if (!(n = number(value, 1, 2))) return fail("--stop-bits: 1 or 2");
        r.settings.stopbits = static_cast<std::int32_t>(*n);
        break;
      case 't':
        if (!(n = number(value, 1, 3600 * 1000UL)))
          return fail("--timeout-ms: milliseconds, 1 or more");
        r.timeout_ms = static_cast<unsigned>(*n);
        break;
      default:
        return fail("unknown option or missing value");
    }
  }
  if (argc - optind != 2) return fail("give ADDRESS and COUNT");
  const auto address = number(argv[optind], 0, 65535);
  const auto count = number(argv[optind + 1], 1, MODBUS_MAX_READ_REGISTERS);
  if (!address) return fail("ADDRESS: a register address from 0 to 65535");
  if (!count) return fail("COUNT: 1 to 125 registers");
  if (*address + *count > 65536) return fail("ADDRESS + COUNT: past register 65535");
  r.address = static_cast<unsigned>(*address);
  r.count = static_cast<unsigned>(*count);
  return r;
}

char parity_letter(juserial::Parity parity) {
  return parity == juserial::Parity::even ? 'E' : parity == juserial::Parity::odd ? 'O' : 'N';
}

// libmodbus on a descriptor it must not own: modbus_set_socket(), never
// modbus_connect() or modbus_close(), and modbus_free() leaves it open.
int read_registers(juserial::BorrowedFd fd, const Request &r) {
  const juserial::Settings &s = r.settings;
  modbus_t *ctx = modbus_new_rtu("/dev/ttyS1", static_cast<int>(s.baudrate),
                                 parity_letter(s.parity), 8, s.stopbits);
  if (ctx == nullptr) {
    std::fprintf(stderr, "modbus-read-cpp: %s\n", modbus_strerror(errno));
    return kExitFailed;
  }
  uint16_t values[MODBUS_MAX_READ_REGISTERS];
  int status = kExitFailed;
  if (modbus_set_slave(ctx, r.slave) != 0 ||
      modbus_set_response_timeout(ctx, r.timeout_ms / 1000, (r.timeout_ms % 1000) * 1000) != 0 ||
      modbus_set_socket(ctx, fd.get()) != 0 ||
      modbus_read_registers(ctx, static_cast<int>(r.address), static_cast<int>(r.count), values) !=
          static_cast<int>(r.count)) {
    std::fprintf(stderr, "modbus-read-cpp: %s\n", modbus_strerror(errno));
  } else {
    for (unsigned i = 0; i < r.count; ++i) std::printf("%u %u\n", r.address + i, values[i]);
    status = kExitOk;
  }
  modbus_free(ctx);
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  const char *why = "";
  const std::optional<Request> request = parse(argc, argv, &why);
  if (!request) {
    std::fprintf(stderr, "modbus-read-cpp: %s\n", why);
    return kExitUsage;
  }
  std::error_code ec;
  juserial::Port port = juserial::Port::open(0, ec);
  if (ec) {
    std::fprintf(stderr, "modbus-read-cpp: no serial port: %s\n", ec.message().c_str());
    return kExitFailed;
  }
  // Under the port manager this takes 3 s; fine here, never on a main loop.
  if ((ec = port.apply(request->settings))) {
    std::fprintf(stderr, "modbus-read-cpp: settings not applied: %s\n", ec.message().c_str());
    return kExitFailed;
  }
  const juserial::FdRequest data = port.request_fd(ec);
  if (ec) {
    std::fprintf(stderr, "modbus-read-cpp: no data descriptor: %s\n", ec.message().c_str());
    return kExitFailed;
  }
  const int status = read_registers(data.fd, *request);
  std::fflush(stdout);
  return status;  // the port's end closes the descriptor
}
