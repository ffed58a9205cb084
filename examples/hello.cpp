// Opens the port, applies 115200 8N1, and says what it found: hello.c in
// C++. Builds without exceptions or RTTI, as many device programs do.
// Exit status: 0 done; 1 the library reported a failure (one line on
// stderr says which); 2 a command line was given (it takes none).
#include <cstdio>

#include "juserialport.hpp"

int main(int argc, char **) {
  if (argc > 1) {
    std::fprintf(stderr, "usage: hello_cpp\n");
    return 2;
  }
  std::error_code ec;
  juserial::Port port = juserial::Port::open(0, ec);
  if (ec) {
    std::fprintf(stderr, "hello_cpp: no serial port here: %s\n", ec.message().c_str());
    return 1;
  }
  juserial::Settings settings;  // starts as 9600 8N1, RS-232, disabled
  settings.baudrate = 115200;
  // Under the port manager a sync of a disabled port switches its TCP server
  // off, and then no descriptor can be had.
  settings.enable = true;
  ec = port.apply(settings);  // under the port manager this takes 3 seconds
  if (ec) {
    std::fprintf(stderr, "hello_cpp: settings not applied: %s\n", ec.message().c_str());
    return 1;
  }
  std::printf("port set to 115200 8N1\n");
  // data.fd is the port's: read and write on it, never close it. Under the
  // port manager a second request would hand this connection over in
  // data.earlier, which then closes it unless kept.
  juserial::FdRequest data = port.request_fd(ec);
  if (ec) {
    std::fprintf(stderr, "hello_cpp: no data descriptor: %s\n", ec.message().c_str());
    return 1;
  }
  std::printf("read and write the port's data on descriptor %d\n", data.fd.get());
  return 0;  // the port's end closes the descriptor
}
