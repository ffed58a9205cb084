/*
 * The direct backend on the device's real UART: the parameter service holds
 * no "root.PortManager" group, so ju_serial_init opens /dev/ttyS1, an 8250
 * driver port with a 16550A behind it. For a table of settings, every sync
 * is followed by tcgetattr on the application's descriptor: the record the
 * library handed to tcsetattr (seen by the tcsetattr below, which passes it
 * on) must be the one the settings call for, the driver must keep it, and
 * the UART's line control register and divisor must show it. Bytes go both
 * ways with the host-side peer at several settings. A port of
 * the same driver with no UART behind it shows how a refused setting reaches
 * the caller.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <juserialport.h>
#include <linux/serial.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "guest.h"

/* ---- libc calls seen from the executable -------------------------------- */

static struct termios last_applied;
static int applied_count = 0;
static char last_syslog[256];
static int syslog_count = 0;

int tcsetattr(int fd, int action, const struct termios *record) {
  typedef int (*Real)(int, int, const struct termios *);
  static Real real = NULL;
  if (real == NULL) {
    real = (Real)dlsym(RTLD_NEXT, "tcsetattr");
  }
  last_applied = *record;
  ++applied_count;
  return real(fd, action, record);
}

static void note_syslog(const char *fmt, va_list args) {
  vsnprintf(last_syslog, sizeof last_syslog, fmt, args);
  ++syslog_count;
}

void syslog(int priority, const char *fmt, ...) {
  (void)priority;
  va_list args;
  va_start(args, fmt);
  note_syslog(fmt, args);
  va_end(args);
}

void __syslog_chk(int priority, int flag, const char *fmt, ...) {
  (void)priority;
  (void)flag;
  va_list args;
  va_start(args, fmt);
  note_syslog(fmt, args);
  va_end(args);
}

/* ---- the table of settings --------------------------------------------- */

enum { NO_DATA, TEXT_DATA, BINARY_DATA };

typedef struct {
  gint32 baud, databits, stopbits, parity;
  tcflag_t cflag; /* what the library must apply, besides CREAD and CLOCAL */
  int data;       /* bytes to exchange with the peer at this setting */
} Row;

static const Row kRows[] = {
    {9600, 8, 1, JU_SERIAL_PARITY_NONE, B9600 | CS8, TEXT_DATA},
    {115200, 8, 1, JU_SERIAL_PARITY_NONE, B115200 | CS8, BINARY_DATA},
    {300, 8, 1, JU_SERIAL_PARITY_NONE, B300 | CS8, TEXT_DATA},
    {19200, 7, 1, JU_SERIAL_PARITY_EVEN, B19200 | CS7 | PARENB, TEXT_DATA},
    {38400, 7, 2, JU_SERIAL_PARITY_ODD, B38400 | CS7 | CSTOPB | PARENB | PARODD, NO_DATA},
    {57600, 8, 2, JU_SERIAL_PARITY_MARK, B57600 | CS8 | CSTOPB | PARENB | PARODD | CMSPAR,
     TEXT_DATA},
    {4800, 8, 1, JU_SERIAL_PARITY_SPACE, B4800 | CS8 | PARENB | CMSPAR, NO_DATA},
    {1200, 7, 1, JU_SERIAL_PARITY_MARK, B1200 | CS7 | PARENB | PARODD | CMSPAR, NO_DATA},
    {2400, 7, 2, JU_SERIAL_PARITY_SPACE, B2400 | CS7 | CSTOPB | PARENB | CMSPAR, NO_DATA},
    {600, 8, 2, JU_SERIAL_PARITY_EVEN, B600 | CS8 | CSTOPB | PARENB, NO_DATA},
    {115200, 8, 2, JU_SERIAL_PARITY_ODD, B115200 | CS8 | CSTOPB | PARENB | PARODD, TEXT_DATA},
    /* above what a 16550A with the PCI card's clock can run */
    {230400, 7, 1, JU_SERIAL_PARITY_EVEN, B230400 | CS7 | PARENB, NO_DATA},
    {460800, 8, 1, JU_SERIAL_PARITY_NONE, B460800 | CS8, NO_DATA},
    /* values the library reads as 9600 8N1 */
    {12345, 5, 3, 7, B9600 | CS8, NO_DATA},
    {0, 9, 0, -1, B9600 | CS8, TEXT_DATA},
    {115200, 8, 1, JU_SERIAL_PARITY_NONE, B115200 | CS8, BINARY_DATA},
};

static const char *parity_letter(gint32 parity) {
  switch (parity) {
    case JU_SERIAL_PARITY_EVEN:
      return "E";
    case JU_SERIAL_PARITY_ODD:
      return "O";
    case JU_SERIAL_PARITY_MARK:
      return "M";
    case JU_SERIAL_PARITY_SPACE:
      return "S";
    case JU_SERIAL_PARITY_NONE:
      return "N";
    default:
      return "?";
  }
}

/* The record the settings call for: raw, no flow control, VTIME 5 s. */
static struct termios expected_record(tcflag_t cflag) {
  struct termios t;
  memset(&t, 0, sizeof t);
  t.c_cflag = cflag | CREAD | CLOCAL;
  t.c_cc[VTIME] = 50;
  t.c_cc[VMIN] = 0;
  cfsetispeed(&t, cflag & CBAUD);
  cfsetospeed(&t, cflag & CBAUD);
  return t;
}

/* The line control register that the 8250 driver programs for `cflag`:
 * word length, stop bits, parity enable, and with parity the even-parity
 * and stick-parity bits. */
static int lcr_matches(unsigned lcr, tcflag_t cflag) {
  unsigned want = (cflag & CSIZE) == CS7 ? 0x02 : 0x03;
  if (cflag & CSTOPB) {
    want |= 0x04;
  }
  unsigned mask = 0xcf; /* DLAB and break must be clear */
  if (cflag & PARENB) {
    want |= 0x08;
    want |= (cflag & PARODD) ? 0 : 0x10;
    want |= (cflag & CMSPAR) ? 0x20 : 0;
    mask = 0xff;
  }
  return (lcr & mask) == want;
}

/* What the kernel can hold of a record: tcgetattr fills nothing else. */
static int same_record(const struct termios *a, const struct termios *b) {
  return a->c_iflag == b->c_iflag && a->c_oflag == b->c_oflag && a->c_cflag == b->c_cflag &&
         a->c_lflag == b->c_lflag && a->c_line == b->c_line &&
         memcmp(a->c_cc, b->c_cc, sizeof a->c_cc) == 0 && cfgetispeed(a) == cfgetispeed(b) &&
         cfgetospeed(a) == cfgetospeed(b);
}

static void describe(const struct termios *t, char *out, size_t size) {
  guest_describe_cflag(t->c_cflag, out, size);
  const size_t n = strlen(out);
  if (t->c_iflag || t->c_oflag || t->c_lflag || t->c_cc[VTIME] != 50 || t->c_cc[VMIN] != 0) {
    snprintf(out + n, size - n, " [iflag %#lx oflag %#lx lflag %#lx VTIME %u VMIN %u]",
             (unsigned long)t->c_iflag, (unsigned long)t->c_oflag, (unsigned long)t->c_lflag,
             t->c_cc[VTIME], t->c_cc[VMIN]);
  }
}

static void exchange_at(int fd, int data, const char *setting) {
  char what[64];
  snprintf(what, sizeof what, "data at %s", setting);
  unsigned char payload[255];
  size_t len;
  if (data == BINARY_DATA) {
    len = sizeof payload;
    for (size_t i = 0; i < len; ++i) {
      payload[i] = (unsigned char)(i + 1); /* 0x01 to 0xff */
    }
  } else {
    len =
        (size_t)snprintf((char *)payload, sizeof payload, "direct backend on ttyS1 at %s", setting);
  }
  guest_check(guest_exchange(fd, payload, len, what) == 0, "%s: exchange with the peer failed",
              what);
}

/* Set on the kernel command line by run-rig.sh --strict-rates. */
static int strict_rates = 0;

static int run_table(JUSerialPort *port, int fd, long baud_base, unsigned long io_port) {
  printf("\n%-4s %-16s %-50s %-50s %-22s %s\n", "row", "asked", "library applied",
         "driver kept (tcgetattr)", "UART registers", "sync");
  int rate_refusals = 0;
  speed_t previous_speed = 0;
  for (size_t i = 0; i < sizeof kRows / sizeof kRows[0]; ++i) {
    const Row *row = &kRows[i];
    char asked[32];
    if (parity_letter(row->parity)[0] != '?') {
      snprintf(asked, sizeof asked, "%d %d%s%d", row->baud, row->databits,
               parity_letter(row->parity), row->stopbits);
    } else {
      snprintf(asked, sizeof asked, "%d %d/%d/%d", row->baud, row->databits, row->parity,
               row->stopbits);
    }
    GError *error = NULL;
    gboolean ok = ju_serial_set_baudrate(port, row->baud, &error) &&
                  ju_serial_set_databits(port, row->databits, &error) &&
                  ju_serial_set_stopbits(port, row->stopbits, &error) &&
                  ju_serial_set_parity(port, (JUSerialParity)row->parity, &error);
    guest_check(ok && error == NULL, "row %zu: a setter failed", i);
    const int applied_before = applied_count;
    ok = ju_serial_sync_port_settings(port, &error);
    struct termios kept;
    const int got = tcgetattr(fd, &kept);
    guest_check(got == 0, "row %zu: tcgetattr: %s", i, strerror(errno));

    const struct termios want = expected_record(row->cflag);
    const long rate = guest_speed_rate(row->cflag & CBAUD);
    char applied_text[160] = "(tcsetattr not called)";
    char kept_text[160];
    if (applied_count == applied_before + 1) {
      describe(&last_applied, applied_text, sizeof applied_text);
    }
    describe(&kept, kept_text, sizeof kept_text);
    unsigned lcr = 0, divisor = 0;
    (void)tcdrain(fd);
    const int registers = guest_uart_registers(io_port, &lcr, &divisor);
    char uart_text[48] = "(registers not read)";
    if (registers == 0) {
      snprintf(uart_text, sizeof uart_text, "LCR %#04x, %ld bit/s", lcr,
               divisor ? baud_base / (long)divisor : 0);
    }
    const char *outcome = ok ? "TRUE" : error != NULL ? error->message : "FALSE";
    printf("%-4zu %-16s %-50s %-50s %-22s %s\n", i, asked, applied_text, kept_text, uart_text,
           outcome);
    const long kept_rate = guest_speed_rate(kept.c_cflag & CBAUD);
    guest_check(registers == 0 && lcr_matches(lcr, kept.c_cflag),
                "row %zu: the UART's line control register %#04x does not match %s", i, lcr,
                kept_text);
    guest_check(registers == 0 && kept_rate > 0 && (long)divisor == baud_base / kept_rate,
                "row %zu: the UART's divisor %u does not give %ld bit/s", i, divisor, kept_rate);

    if (rate <= baud_base || !strict_rates) {
      guest_check(ok && error == NULL, "row %zu: sync failed", i);
    }
    guest_check(applied_count == applied_before + 1, "row %zu: %d tcsetattr calls", i,
                applied_count - applied_before);
    guest_check(same_record(&last_applied, &want), "row %zu: the library applied another record",
                i);

    if (rate > baud_base) {
      /* The 8250 driver cannot divide its clock down to this rate: it keeps
       * the rate the line had and takes everything else. tcsetattr reports
       * success, and so does the library. */
      struct termios refused = want;
      refused.c_cflag = (want.c_cflag & ~(tcflag_t)CBAUD) | previous_speed;
      cfsetispeed(&refused, previous_speed);
      cfsetospeed(&refused, previous_speed);
      guest_check(same_record(&kept, &refused),
                  "row %zu: the driver kept neither %ld nor the previous rate", i, rate);
      printf("     ^ %ld is above the UART's %ld: the driver kept B%ld; the sync reported %s\n",
             rate, baud_base, guest_speed_rate(previous_speed), ok ? "success" : "failure");
      ++rate_refusals;
      if (strict_rates) {
        guest_check(!ok && error != NULL && error->code == JU_SERIAL_RESULT_CONFIG_ERROR,
                    "row %zu: the UART does not run at %ld, yet the sync reported success", i,
                    rate);
      }
    } else {
      guest_check(same_record(&kept, &want), "row %zu: the driver did not keep what was applied",
                  i);
    }
    previous_speed = kept.c_cflag & CBAUD;
    if (error != NULL) {
      g_error_free(error);
    }
    if (row->data != NO_DATA && ok) {
      exchange_at(fd, row->data, asked);
    }
  }
  return rate_refusals;
}

/* The descriptor is non-blocking: a read with nothing pending returns at
 * once. The applied VTIME of 5 s takes effect once the application clears
 * O_NONBLOCK: a read with nothing pending then returns 0 after 5 s. */
static void check_reads(int fd) {
  unsigned char byte;
  long long start = guest_now_ms();
  ssize_t n = read(fd, &byte, 1);
  const int cause = errno;
  long long took = guest_now_ms() - start;
  printf("\nread with nothing pending: %zd (%s) after %lld ms\n", n, n < 0 ? strerror(cause) : "-",
         took);
  guest_check(n == -1 && cause == EAGAIN && took < 1000,
              "a read on the non-blocking descriptor did not return EAGAIN at once");

  const int flags = fcntl(fd, F_GETFL);
  guest_check(flags >= 0 && (flags & O_NONBLOCK) && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0,
              "cannot clear O_NONBLOCK");
  start = guest_now_ms();
  n = read(fd, &byte, 1);
  took = guest_now_ms() - start;
  printf("blocking read with nothing pending: %zd after %lld ms (VTIME 5 s)\n", n, took);
  guest_check(n == 0 && took >= 4900 && took < 15000,
              "a blocking read did not time out after VTIME's 5 s");
  guest_check(fcntl(fd, F_SETFL, flags) == 0, "cannot restore the descriptor's flags");
}

/* ttyS2 is a port of the same driver with no UART behind it: every
 * tcsetattr on it fails with EIO. Seen at /dev/ttyS1 in a private mount
 * namespace, the library opens it and its sync must report -10. */
static void run_refused_setting(void) {
  printf("\nrefused setting: an 8250 port without a UART at /dev/ttyS1\n");
  if (guest_uart_is_16550a(2)) {
    guest_check(0, "ttyS2 has a UART: it cannot show a refused setting");
    return;
  }
  fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    guest_failures = 0;
    if (unshare(CLONE_NEWNS) != 0) {
      printf("unshare: %s\n", strerror(errno));
      _exit(1);
    }
    (void)mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL);
    if (mount("/dev/ttyS2", "/dev/ttyS1", NULL, MS_BIND, NULL) != 0) {
      printf("bind ttyS2 on ttyS1: %s\n", strerror(errno));
      _exit(1);
    }
    GError *error = NULL;
    JUSerialPort *port = ju_serial_init(0, &error);
    guest_check(port != NULL, "init on the port without a UART: %s",
                error ? error->message : "no error");
    if (port == NULL) {
      _exit(guest_failures);
    }
    const int fd = ju_serial_get_fd(port, NULL);
    syslog_count = 0;
    ju_serial_set_baudrate(port, 115200, NULL);
    const gboolean ok = ju_serial_sync_port_settings(port, &error);
    printf("sync: %s; error %s %d \"%s\"; syslog \"%s\"\n", ok ? "TRUE" : "FALSE",
           error ? g_quark_to_string(error->domain) : "-", error ? error->code : 0,
           error ? error->message : "", syslog_count ? last_syslog : "");
    guest_check(!ok, "sync on a port without a UART reported success");
    guest_check(error != NULL && error->domain == g_quark_from_string("JUSerialError") &&
                    error->code == JU_SERIAL_RESULT_CONFIG_ERROR &&
                    strcmp(error->message, "JUSerial configuration error") == 0,
                "sync's error is not JUSerialError -10 \"JUSerial configuration error\"");
    char line[64];
    snprintf(line, sizeof line, "error %d from tcsetattr, fd=%d", EIO, fd);
    guest_check(syslog_count == 1 && strcmp(last_syslog, line) == 0,
                "expected the one log line \"%s\", got %d lines, last \"%s\"", line, syslog_count,
                last_syslog);
    if (error != NULL) {
      g_error_free(error);
    }
    ju_serial_cleanup(port);
    fflush(stdout);
    _exit(guest_failures);
  }
  int status = 0;
  guest_check(child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                  WEXITSTATUS(status) == 0,
              "the refused-setting check failed");
}

int main(void) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  strict_rates = getenv("ju_strict_rates") != NULL;
  printf("== direct backend on the real UART%s\n", strict_rates ? " (strict rates)" : "");
  if (!guest_uart_is_16550a(1)) {
    printf("FAIL: no 16550A behind ttyS1: no result of this run can be trusted\n");
    return 1;
  }
  if (getenv("VELMO_STORE") != NULL) {
    printf("FAIL: VELMO_STORE is set: the direct backend needs a service without a port manager\n");
    return 1;
  }

  GError *error = NULL;
  JUSerialPort *port = ju_serial_init(0, &error);
  if (port == NULL) {
    printf("FAIL: ju_serial_init: %s\n", error ? error->message : "no error");
    return 1;
  }
  const int fd = ju_serial_get_fd(port, &error);
  struct stat st;
  guest_check(fd >= 0 && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(4, 65),
              "the descriptor is not /dev/ttyS1 (character device 4:65)");

  struct serial_struct info;
  memset(&info, 0, sizeof info);
  guest_check(ioctl(fd, TIOCGSERIAL, &info) == 0, "TIOCGSERIAL: %s", strerror(errno));
  const long baud_base = info.baud_base;
  printf("ttyS1: a 16550A (type %d) at I/O port %#x, clock %ld Hz: at most %ld bit/s\n", info.type,
         info.port, (long)info.baud_base * 16, baud_base);

  const int refusals = run_table(port, fd, baud_base, info.port);
  check_reads(fd);
  guest_check(guest_quit(fd, "direct") == 0, "the peer did not answer the quit frame");
  ju_serial_cleanup(port);
  guest_check(fcntl(fd, F_GETFD) == -1 && errno == EBADF, "cleanup left the descriptor open");

  run_refused_setting();

  if (refusals > 0 && !strict_rates) {
    printf(
        "\nNOTE: %d rate(s) above the UART's maximum were not kept by the driver, and the "
        "library's sync reported success for them\n",
        refusals);
  }
  printf("== direct backend: %s (%d failed checks)\n", guest_failures ? "FAILED" : "passed",
         guest_failures);
  return guest_failures ? 1 : 0;
}
