/*
 * modbus-read - reads holding registers from a Modbus RTU device on the
 * serial port, with libmodbus running over the port's descriptor.
 *
 *   modbus-read [--slave N] [--baud B --parity none|even|odd --stop-bits S]
 *               [--timeout-ms T] ADDRESS COUNT
 *
 * Prints "ADDRESS VALUE" for each register, both in decimal. Exit status: 0
 * when the values came, 1 when the port could not be used or the read
 * failed (a Modbus exception, a timeout: libmodbus's text on stderr), 2 for
 * a malformed command line.
 */
#include <errno.h>
#include <juserialport.h>
#include <modbus.h>
#include <stdio.h>

enum {
  kExitOk = 0,
  kExitFailed = 1,
  kExitUsage = 2,
  kMaxSlave = 247, /* Modbus keeps unit addresses 248 to 255 reserved */
};

typedef struct {
  gint slave;
  guint32 baud;
  char parity; /* libmodbus's letter: 'N', 'E' or 'O' */
  gint stop_bits;
  guint timeout_ms;
  guint address;
  guint count;
} Request;

static gboolean parse_number(const char *text, guint64 min, guint64 max, guint64 *out) {
  return text != NULL && g_ascii_string_to_unsigned(text, 10, min, max, out, NULL);
}

static gboolean parse_command_line(int argc, char **argv, Request *r, GError **error) {
  gchar *slave = NULL, *baud = NULL, *parity = NULL, *stop_bits = NULL, *timeout = NULL;
  const GOptionEntry entries[] = {
      {"slave", 0, 0, G_OPTION_ARG_STRING, &slave, "Unit address, 1 to 247 (default 1)", "N"},
      {"baud", 0, 0, G_OPTION_ARG_STRING, &baud, "Baud rate (default 9600)", "B"},
      {"parity", 0, 0, G_OPTION_ARG_STRING, &parity, "none, even or odd (default none)", "P"},
      {"stop-bits", 0, 0, G_OPTION_ARG_STRING, &stop_bits, "1 or 2 (default 1)", "S"},
      {"timeout-ms", 0, 0, G_OPTION_ARG_STRING, &timeout, "Response timeout (default 1000)", "T"},
      {NULL, 0, 0, 0, NULL, NULL, NULL},
  };
  GOptionContext *context = g_option_context_new("ADDRESS COUNT - read holding registers");
  g_option_context_add_main_entries(context, entries, NULL);
  gboolean ok = g_option_context_parse(context, &argc, &argv, error);
  g_option_context_free(context);

  guint64 value = 0;
  const char *bad = NULL;
  if (ok) {
    if (slave == NULL) {
      r->slave = 1;
    } else if (parse_number(slave, 1, kMaxSlave, &value)) {
      r->slave = (gint)value;
    } else {
      bad = "--slave: a unit address from 1 to 247";
    }
    if (baud == NULL) {
      r->baud = 9600;
    } else if (parse_number(baud, 1, G_MAXINT32, &value)) {
      r->baud = (guint32)value;
    } else {
      bad = "--baud: a baud rate in bits per second";
    }
    if (parity == NULL || g_str_equal(parity, "none")) {
      r->parity = 'N';
    } else if (g_str_equal(parity, "even")) {
      r->parity = 'E';
    } else if (g_str_equal(parity, "odd")) {
      r->parity = 'O';
    } else {
      bad = "--parity: none, even or odd";
    }
    if (stop_bits == NULL) {
      r->stop_bits = 1;
    } else if (parse_number(stop_bits, 1, 2, &value)) {
      r->stop_bits = (gint)value;
    } else {
      bad = "--stop-bits: 1 or 2";
    }
    if (timeout == NULL) {
      r->timeout_ms = 1000;
    } else if (parse_number(timeout, 1, 3600 * G_GUINT64_CONSTANT(1000), &value)) {
      r->timeout_ms = (guint)value;
    } else {
      bad = "--timeout-ms: milliseconds, 1 or more";
    }
    guint64 address = 0, count = 0;
    if (argc != 3) {
      bad = "give ADDRESS and COUNT";
    } else if (!parse_number(argv[1], 0, 65535, &address)) {
      bad = "ADDRESS: a register address from 0 to 65535";
    } else if (!parse_number(argv[2], 1, MODBUS_MAX_READ_REGISTERS, &count)) {
      bad = "COUNT: 1 to 125 registers";
    } else if (address + count > 65536) {
      bad = "ADDRESS + COUNT: past register 65535";
    }
    r->address = (guint)address;
    r->count = (guint)count;
    if (bad) {
      g_set_error_literal(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, bad);
      ok = FALSE;
    }
  }
  g_free(slave);
  g_free(baud);
  g_free(parity);
  g_free(stop_bits);
  g_free(timeout);
  return ok;
}

/* Reads the registers over fd, which stays open: libmodbus only borrows it. */
static int read_registers(int fd, const Request *r) {
  /* The device name is stored, never opened: modbus_connect() would open it
   * and modbus_close() would close the descriptor, which is the handle's
   * (ju_serial_cleanup() closes it; a second close could hit a descriptor
   * that another part of the program has opened since). So: new_rtu, then
   * set_socket, then free, which leaves the descriptor alone. The line
   * values are only libmodbus's record; the library applies them. */
  modbus_t *ctx = modbus_new_rtu("/dev/ttyS1", (int)r->baud, r->parity, 8, r->stop_bits);
  if (ctx == NULL) {
    fprintf(stderr, "modbus-read: %s\n", modbus_strerror(errno));
    return kExitFailed;
  }
  int status = kExitFailed;
  uint16_t values[MODBUS_MAX_READ_REGISTERS];
  /* The direct descriptor is non-blocking, so its 5-second read timeout
   * never applies: libmodbus waits in select() with its own timeout. */
  if (modbus_set_slave(ctx, r->slave) != 0 ||
      modbus_set_response_timeout(ctx, r->timeout_ms / 1000, (r->timeout_ms % 1000) * 1000) != 0 ||
      modbus_set_socket(ctx, fd) != 0 ||
      modbus_read_registers(ctx, (int)r->address, (int)r->count, values) != (int)r->count) {
    fprintf(stderr, "modbus-read: %s\n", modbus_strerror(errno));
  } else {
    for (guint i = 0; i < r->count; ++i) printf("%u %u\n", r->address + i, values[i]);
    status = kExitOk;
  }
  modbus_free(ctx);
  return status;
}

int main(int argc, char **argv) {
  Request request = {0};
  GError *error = NULL;
  if (!parse_command_line(argc, argv, &request, &error)) {
    fprintf(stderr, "modbus-read: %s (see --help)\n", error->message);
    g_error_free(error);
    return kExitUsage;
  }

  JUSerialPort *port = ju_serial_init(0, &error);
  if (port == NULL) {
    fprintf(stderr, "modbus-read: no serial port: %s\n", error->message);
    g_error_free(error);
    return kExitFailed;
  }
  int status = kExitFailed;
  ju_serial_set_baudrate(port, request.baud, NULL);
  ju_serial_set_databits(port, 8, NULL);
  ju_serial_set_stopbits(port, request.stop_bits, NULL);
  ju_serial_set_parity(port,
                       request.parity == 'E'   ? JU_SERIAL_PARITY_EVEN
                       : request.parity == 'O' ? JU_SERIAL_PARITY_ODD
                                               : JU_SERIAL_PARITY_NONE,
                       NULL);
  ju_serial_port_enable(port, TRUE, NULL);
  /* A plain program may sync on its own thread; one with a main loop must
   * not (see line-monitor.c): under the port manager this takes 3 s. */
  if (!ju_serial_sync_port_settings(port, &error)) {
    fprintf(stderr, "modbus-read: settings not applied: %s\n", error->message);
    g_clear_error(&error);
  } else {
    const gint32 fd = ju_serial_get_fd(port, &error);
    if (fd < 0) {
      fprintf(stderr, "modbus-read: no data descriptor: %s\n", error->message);
      g_clear_error(&error);
    } else {
      status = read_registers(fd, &request);
    }
  }
  fflush(stdout);
  ju_serial_cleanup(port); /* closes the descriptor */
  return status;
}
