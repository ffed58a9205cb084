// libserialport reads and sets the modem-control lines (TIOCMGET, TIOCMSET)
// when it opens and configures a port, and gives up when the device has no
// such lines; a pty has none (ENOTTY). This ioctl passes every request to
// the kernel as usual, so the system call and its cost stay in the figures,
// and turns a pty's ENOTTY for those requests into "no line set".
#include <errno.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void *arg = va_arg(args, void *);
  va_end(args);
  const long result = syscall(SYS_ioctl, fd, request, arg);
  const bool modem_lines =
      request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC;
  if (result == -1 && errno == ENOTTY && modem_lines) {
    if (request == TIOCMGET) {
      *static_cast<int *>(arg) = 0;
    }
    errno = 0;
    return 0;
  }
  return static_cast<int>(result);
}
