// Built with -fno-exceptions -fno-rtti: the header needs neither.
#include "juserialport.hpp"

// Opens a port where there is none and applies the defaults to it, and
// settles a descriptor that is not open; returns
// the error code that reaches the caller (-100), or 0 when something
// differs from that.
extern "C" int cpp_without_exceptions_check(void) {
  std::error_code ec;
  juserial::Port port = juserial::Port::open(0, ec);
  if (port || ec != juserial::Errc::not_initialized || ec.message().empty() ||
      port.apply(juserial::Settings{}) != juserial::Errc::not_initialized ||
      juserial::settle_input(-1, std::chrono::milliseconds(10), std::chrono::seconds(1)) !=
          std::errc::bad_file_descriptor) {
    return 0;
  }
  return ec.value();
}
