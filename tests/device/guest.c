/* Helpers for the programs that run inside the emulated device. */
#define _GNU_SOURCE
#include "guest.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

/* Gives the guest programs a failure counter, deadline-bounded I/O, UART and termios inspection,
   and framed exchanges with the peer. Data and quit frames both go through send_frame, which
   writes a whole frame and reads the whole reply before it returns, so one request is outstanding
   at a time. Below it, the read and write loops share wait_for, which turns an absolute monotonic
   deadline into a poll timeout. The I/O and UART helpers return a status and leave guest_failures
   alone: a failure counts once the caller passes that status to guest_check. */
int guest_failures = 0;

void guest_check(int ok, const char *fmt, ...) {
  if (ok) {
    return;
  }
  va_list args;
  va_start(args, fmt);
  fputs("FAIL: ", stdout);
  vprintf(fmt, args);
  fputc('\n', stdout);
  va_end(args);
  fflush(stdout);
  ++guest_failures;
}

long long guest_now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  /* The cast widens the seconds before the multiplication, so a 32-bit time_t cannot overflow: 5 s
     and 250000000 ns give 5250. */
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int guest_uart_is_16550a(int line) {
  FILE *f = fopen("/proc/tty/driver/serial", "r");
  if (f == NULL) {
    printf("no /proc/tty/driver/serial: %s\n", strerror(errno));
    return 0;
  }
  char prefix[32];
  snprintf(prefix, sizeof prefix, "%d: uart:", line);
  char text[256];
  int found = 0;
  while (fgets(text, sizeof text, f) != NULL) {
    if (strncmp(text, prefix, strlen(prefix)) == 0) {
      /* The trailing space is the seventh character compared, so a longer chip name that begins
         with 16550A does not match. */
      found = strncmp(text + strlen(prefix), "16550A ", 7) == 0;
      if (!found) {
        printf("ttyS%d is no 16550A: %s", line, text);
      }
      break;
    }
  }
  fclose(f);
  return found;
}

int guest_uart_registers(unsigned long io_port, unsigned *lcr, unsigned *divisor) {
  const unsigned long window = 0x3eff0000UL; /* PCI I/O of QEMU's virt board */
  const long page = sysconf(_SC_PAGESIZE);
  const unsigned long address = window + io_port;
  /* mmap needs a page-aligned offset. With 4096-byte pages, port 0x1008 gives address 0x3eff1008,
     base 0x3eff1000 and an offset of 8 into the mapping. */
  const unsigned long base = address & ~(unsigned long)(page - 1);
  const int fd = open("/dev/mem", O_RDWR | O_SYNC);
  if (fd < 0) {
    printf("/dev/mem: %s\n", strerror(errno));
    return -1;
  }
  void *map = mmap(NULL, (size_t)page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, (off_t)base);
  close(fd);
  if (map == MAP_FAILED) {
    printf("mmap of the UART at %#lx: %s\n", address, strerror(errno));
    return -1;
  }
  /* volatile keeps the accesses below in their written order: the divisor reads must fall between
     setting DLAB and restoring the register. */
  volatile unsigned char *uart = (volatile unsigned char *)map + (address - base);
  const unsigned char line = uart[3];
  uart[3] = (unsigned char)(line | 0x80); /* DLAB: offsets 0 and 1 are the divisor */
  /* The two bytes combine high first: high 0x01 and low 0x80 give 0x180, a divisor of 384. */
  const unsigned low = uart[0], high = uart[1];
  uart[3] = line;
  munmap(map, (size_t)page);
  *lcr = line;
  *divisor = high << 8 | low;
  return 0;
}

static const struct {
  long rate;
  speed_t speed;
} kSpeeds[] = {
    {0, B0},           {50, B50},         {75, B75},         {110, B110},       {134, B134},
    {150, B150},       {200, B200},       {300, B300},       {600, B600},       {1200, B1200},
    {1800, B1800},     {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},
    {38400, B38400},   {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800},
    {500000, B500000}, {576000, B576000}, {921600, B921600},
};

speed_t guest_speed_constant(long rate) {
  for (size_t i = 0; i < sizeof kSpeeds / sizeof kSpeeds[0]; ++i) {
    if (kSpeeds[i].rate == rate) {
      return kSpeeds[i].speed;
    }
  }
  /* B0 is itself 0, so this result does not tell rate 0 from a rate missing in the table. */
  return 0;
}

long guest_speed_rate(speed_t speed) {
  for (size_t i = 0; i < sizeof kSpeeds / sizeof kSpeeds[0]; ++i) {
    if (kSpeeds[i].speed == speed) {
      return kSpeeds[i].rate;
    }
  }
  return -1;
}

void guest_describe_cflag(tcflag_t cflag, char *out, size_t size) {
  static const struct {
    tcflag_t bit;
    const char *name;
  } kFlags[] = {{CSTOPB, "CSTOPB"}, {PARENB, "PARENB"}, {PARODD, "PARODD"}, {CMSPAR, "CMSPAR"},
                {CREAD, "CREAD"},   {CLOCAL, "CLOCAL"}, {HUPCL, "HUPCL"},   {CRTSCTS, "CRTSCTS"}};
  const long rate = guest_speed_rate(cflag & CBAUD);
  int n;
  if (rate >= 0) {
    n = snprintf(out, size, "B%ld", rate);
  } else {
    n = snprintf(out, size, "speed?%#lx", (unsigned long)(cflag & CBAUD));
  }
  const tcflag_t size_bits = cflag & CSIZE;
  /* CSIZE is a field of two bits and CS5 is 0, so the whole field is compared; the one value left
     over is CS8. */
  const int bits = size_bits == CS5 ? 5 : size_bits == CS6 ? 6 : size_bits == CS7 ? 7 : 8;
  n += snprintf(out + n, size - (size_t)n, " CS%d", bits);
  /* snprintf returns the length the full text would have had, so n can pass size; the guard then
     ends the loop before size - n wraps around. */
  for (size_t i = 0; i < sizeof kFlags / sizeof kFlags[0] && (size_t)n < size; ++i) {
    if (cflag & kFlags[i].bit) {
      n += snprintf(out + n, size - (size_t)n, " %s", kFlags[i].name);
    }
  }
  if ((cflag & CIBAUD) != 0 && (size_t)n < size) {
    snprintf(out + n, size - (size_t)n, " CIBAUD=%#lx", (unsigned long)(cflag & CIBAUD));
  }
}

static int wait_for(int fd, short events, long long deadline) {
  const long long left = deadline - guest_now_ms();
  /* A negative timeout would make poll wait without limit, so a passed deadline ends here. */
  if (left <= 0) {
    return -1;
  }
  struct pollfd p = {.fd = fd, .events = events, .revents = 0};
  const int n = poll(&p, 1, (int)left);
  return n > 0 ? 0 : -1;
}

int guest_read_exact(int fd, void *buf, size_t len, int timeout_ms) {
  unsigned char *at = buf;
  /* The deadline is fixed once, so timeout_ms bounds the whole transfer and not each read. */
  const long long deadline = guest_now_ms() + timeout_ms;
  size_t done = 0;
  while (done < len) {
    if (wait_for(fd, POLLIN, deadline) != 0) {
      return -1;
    }
    const ssize_t n = read(fd, at + done, len - done);
    if (n > 0) {
      /* End of file does not set errno, so n == 0 is tested before it. EAGAIN and EINTR go round
         again under the same deadline. */
      done += (size_t)n;
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      return -1;
    }
  }
  return 0;
}

int guest_write_all(int fd, const void *buf, size_t len, int timeout_ms) {
  const unsigned char *at = buf;
  const long long deadline = guest_now_ms() + timeout_ms;
  size_t done = 0;
  while (done < len) {
    if (wait_for(fd, POLLOUT, deadline) != 0) {
      return -1;
    }
    const ssize_t n = write(fd, at + done, len - done);
    if (n > 0) {
      done += (size_t)n;
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      return -1;
    }
  }
  return 0;
}

/* Keeps the low 7 bits, so the sum byte also fits a line with 7 data bits. The bytes 0x01 to 0xff
   add up to 0x7f80, which gives 0. */
static unsigned char frame_sum(const unsigned char *payload, size_t len) {
  unsigned sum = 0;
  for (size_t i = 0; i < len; ++i) {
    sum += payload[i];
  }
  return (unsigned char)(sum & 0x7f);
}

/* Sends a frame and reads the reply's payload into reply (255 bytes). */
static int send_frame(int fd, unsigned char kind, const unsigned char *payload, size_t len,
                      unsigned char *reply, size_t *reply_len, const char *what) {
  /* Three header bytes, up to 255 of payload and the sum. len must not exceed 255, which is also
     the most its one-byte field can carry. */
  unsigned char frame[259];
  frame[0] = 'J';
  frame[1] = kind;
  frame[2] = (unsigned char)len;
  memcpy(frame + 3, payload, len);
  frame[3 + len] = frame_sum(payload, len);
  if (guest_write_all(fd, frame, len + 4, 10000) != 0) {
    printf("%s: could not send %zu bytes: %s\n", what, len + 4, strerror(errno));
    return -1;
  }
  unsigned char head[3];
  if (guest_read_exact(fd, head, sizeof head, 10000) != 0) {
    printf("%s: no reply from the peer within 10 s\n", what);
    return -1;
  }
  if (head[0] != 'P' || head[1] != kind) {
    printf("%s: reply starts with %#x %#x, not 'P' '%c'\n", what, head[0], head[1], kind);
    return -1;
  }
  unsigned char sum;
  /* The length is a single byte, so a reply buffer of 255 bytes holds whatever the peer announces. */
  if (guest_read_exact(fd, reply, head[2], 10000) != 0 ||
      guest_read_exact(fd, &sum, 1, 10000) != 0) {
    printf("%s: reply cut short\n", what);
    return -1;
  }
  if (sum != frame_sum(reply, head[2])) {
    printf("%s: reply's checksum is wrong\n", what);
    return -1;
  }
  *reply_len = head[2];
  return 0;
}

int guest_exchange(int fd, const unsigned char *payload, size_t len, const char *what) {
  unsigned char reply[255];
  size_t reply_len = 0;
  if (len == 0 || len > 255 || send_frame(fd, 'D', payload, len, reply, &reply_len, what) != 0) {
    return -1;
  }
  if (reply_len != len) {
    printf("%s: %zu bytes sent, %zu came back\n", what, len, reply_len);
    return -1;
  }
  for (size_t i = 0; i < len; ++i) {
    /* The peer reverses the payload, so 1 2 3 must return as 3 2 1. A line that merely echoes
       fails here unless the payload is symmetric. */
    if (reply[i] != payload[len - 1 - i]) {
      printf("%s: reply byte %zu is %#x, expected %#x\n", what, i, reply[i], payload[len - 1 - i]);
      return -1;
    }
  }
  printf("%s: %zu bytes to the peer and %zu back, intact\n", what, len + 4, reply_len + 4);
  return 0;
}

int guest_quit(int fd, const char *name) {
  /* One byte more than the longest reply, for the terminator that lets printf take it as text. */
  unsigned char reply[256];
  size_t reply_len = 0;
  if (send_frame(fd, 'Q', (const unsigned char *)name, strlen(name), reply, &reply_len, name) !=
      0) {
    return -1;
  }
  reply[reply_len] = '\0';
  printf("%s: the peer has seen %s data frames so far\n", name, (const char *)reply);
  return 0;
}
