// A C++ device program built against the installed library alone, without
// exceptions or RTTI: opens port 0, asks for its data descriptor (refused
// without a device), and closes the port again at the end of main().
#include <cstdio>

#include <juserialport.hpp>

int main() {
  std::error_code ec;
  juserial::Port port = juserial::Port::open(0, ec);
  if (ec) {
    std::fprintf(stderr, "consumer++: no port: %s\n", ec.message().c_str());
    return 1;
  }
  juserial::FdRequest data = port.request_fd(ec);
  if (data.fd) {
    std::printf("consumer++: port 0 opened, descriptor %d, closed\n", data.fd.get());
    return 0;
  }
  // Without a device behind the store (no listener) the request fails with
  // the library's own error.
  if (ec != juserial::Errc::not_initialized) {
    std::fprintf(stderr, "consumer++: unexpected descriptor request outcome: %s\n",
                 ec.message().c_str());
    return 1;
  }
  std::printf("consumer++: port 0 opened, descriptor refused (%s), closed\n", ec.message().c_str());
  return 0;
}
