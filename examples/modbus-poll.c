/*
 * modbus-poll - reads holding registers from a Modbus RTU device on the
 * serial port at a fixed interval, with libmodbus running over the port's
 * descriptor, and stays connected whatever the port manager does.
 *
 *   modbus-poll [--slave N] [--baud B --parity none|even|odd --stop-bits S]
 *               [--interval-ms I] [--count K] [--timeout-ms T] ADDRESS COUNT
 *
 * Every I ms (default 1000) one poll reads COUNT registers from ADDRESS and
 * prints their values in decimal on one line, separated by spaces. A failed
 * poll prints libmodbus's text on stderr and polling goes on. The
 * connection is port-link.c's: the reconnect when the connection ends, on
 * "Port already in use" and on a refused connect, with a bounded backoff.
 *
 * Before each request the pending input is discarded, and after a failed
 * poll the line is let fall quiet for one response timeout (the rule is
 * juserialport(3), "Pending input"): a reply that missed its response
 * timeout may still arrive, and Modbus RTU frames carry no transaction
 * number, so libmodbus would take it for the answer to the next request.
 * Under the port manager the descriptor is a socket, on which
 * modbus_flush() (tcflush) does nothing: ju_serial_discard_input() and
 * ju_serial_settle_input() work on both backends. A line that does not
 * fall quiet within four response timeouts is reported and polling goes
 * on. So a failed poll takes about one response timeout longer; the
 * interval is the time between the starts of polls that succeed.
 *
 * Exit status, after K polls (default 0: until SIGINT or SIGTERM): 0 when
 * every poll succeeded, 1 otherwise or when the port cannot be used, 2 for
 * a malformed command line.
 */
#include <errno.h>
#include <glib-unix.h>
#include <juserialport.h>
#include <modbus.h>
#include <signal.h>
#include <stdio.h>

#include "port-link.h"

typedef struct {
  guint64 slave, baud, stop_bits, interval_ms, count, timeout_ms, address, registers;
  char parity; /* libmodbus's letter: 'N', 'E' or 'O' */
} Options;

typedef struct {
  Options o;
  PortLink *link;
  modbus_t *ctx;
  GMainLoop *loop;
  guint timer;
  guint64 polls, failed;
  gboolean stopping;
} Poller;

/* Runs in the link's worker thread. */
static gboolean apply_settings(JUSerialPort *port, gpointer data, GError **error) {
  const Options *o = &((const Poller *)data)->o;
  ju_serial_set_baudrate(port, (guint32)o->baud, NULL);
  ju_serial_set_databits(port, 8, NULL);
  ju_serial_set_stopbits(port, (gint32)o->stop_bits, NULL);
  ju_serial_set_parity(port,
                       o->parity == 'E'   ? JU_SERIAL_PARITY_EVEN
                       : o->parity == 'O' ? JU_SERIAL_PARITY_ODD
                                          : JU_SERIAL_PARITY_NONE,
                       NULL);
  ju_serial_port_enable(port, TRUE, NULL);
  return ju_serial_sync_port_settings(port, error);
}

static void stop(Poller *p) {
  p->stopping = TRUE;
  port_link_stop(p->link);
  if (p->timer) g_source_remove(p->timer);
  p->timer = 0;
  if (!port_link_busy(p->link)) g_main_loop_quit(p->loop);
}

/* One request. It blocks the loop for up to the response timeout, which
 * is all this program does meanwhile. */
static gboolean poll_once(Poller *p) {
  const int fd = port_link_fd(p->link);
  if (fd < 0) {
    fprintf(stderr, "modbus-poll: no connection to the port\n");
    return FALSE;
  }
  if (port_link_refused(p->link)) {
    port_link_lost(p->link, "Port already in use");
    return FALSE;
  }
  uint16_t values[MODBUS_MAX_READ_REGISTERS];
  if (!ju_serial_discard_input(fd) ||
      modbus_read_registers(p->ctx, (int)p->o.address, (int)p->o.registers, values) < 0) {
    const int error = errno;
    fprintf(stderr, "modbus-poll: %s\n", modbus_strerror(error));
    /* libmodbus reports the connection's end as a reset. */
    if (error == ECONNRESET || error == EPIPE || error == ENOTCONN) {
      port_link_lost(p->link, g_strerror(error));
      return FALSE;
    }
    /* The reply may still be on its way: let it come and go before the
     * next request. */
    const guint quiet_ms = (guint)p->o.timeout_ms;
    if (!ju_serial_settle_input(fd, quiet_ms, 4 * quiet_ms)) {
      if (errno == ETIMEDOUT) {
        fprintf(stderr, "modbus-poll: the line did not fall quiet within %u ms\n", 4 * quiet_ms);
      } else {
        fprintf(stderr, "modbus-poll: %s\n", g_strerror(errno));
      }
    }
    return FALSE;
  }
  for (guint64 i = 0; i < p->o.registers; ++i) printf(i ? " %u" : "%u", values[i]);
  putchar('\n');
  fflush(stdout);
  port_link_carried_data(p->link);
  return TRUE;
}

static gboolean on_tick(gpointer data) {
  Poller *p = data;
  if (!poll_once(p)) ++p->failed;
  if (++p->polls == p->o.count) stop(p); /* removes this timer */
  return G_SOURCE_CONTINUE;
}

static void on_connected(gpointer data, int fd) {
  Poller *p = data;
  /* libmodbus only borrows the descriptor; the handle closes it. */
  modbus_set_socket(p->ctx, fd);
  /* The first poll after one interval: by then a refusal has arrived. */
  if (p->timer == 0 && !p->stopping) {
    p->timer = g_timeout_add((guint)p->o.interval_ms, on_tick, p);
  }
}

static void on_failed(gpointer data) {
  Poller *p = data;
  ++p->failed;
  stop(p);
}

static void on_changed(gpointer data) {
  Poller *p = data;
  if (p->stopping && !port_link_busy(p->link)) g_main_loop_quit(p->loop);
}

static gboolean on_signal(gpointer data) {
  stop(data);
  return G_SOURCE_CONTINUE;
}

/* The numeric options: text, range, where the value goes. */
typedef struct {
  const char *what;
  gchar *text;
  guint64 min, max, fallback, *out;
} Number;

/* ADDRESS and COUNT: NULL when they are right, or what is wrong. */
static const char *check_operands(int argc, char **argv, Options *o) {
  if (argc != 3) return "give ADDRESS and COUNT";
  if (!g_ascii_string_to_unsigned(argv[1], 10, 0, 65535, &o->address, NULL)) {
    return "ADDRESS: a register address from 0 to 65535";
  }
  if (!g_ascii_string_to_unsigned(argv[2], 10, 1, MODBUS_MAX_READ_REGISTERS, &o->registers, NULL)) {
    return "COUNT: 1 to 125 registers";
  }
  return o->address + o->registers > 65536 ? "ADDRESS + COUNT: past register 65535" : NULL;
}

static gboolean parse(int argc, char **argv, Options *o) {
  Number n[] = {
      {"--slave: a unit address from 1 to 247", NULL, 1, 247, 1, &o->slave},
      {"--baud: a baud rate in bits per second", NULL, 1, G_MAXINT32, 9600, &o->baud},
      {"--stop-bits: 1 or 2", NULL, 1, 2, 1, &o->stop_bits},
      {"--interval-ms: milliseconds, 1 or more", NULL, 1, G_MAXUINT32, 1000, &o->interval_ms},
      {"--count: a number of polls (0: until stopped)", NULL, 0, G_MAXUINT64, 0, &o->count},
      {"--timeout-ms: milliseconds, 1 or more", NULL, 1, 3600 * G_GUINT64_CONSTANT(1000), 1000,
       &o->timeout_ms},
  };
  gchar *parity = NULL;
  const GOptionEntry entries[] = {
      {"slave", 0, 0, G_OPTION_ARG_STRING, &n[0].text, "Unit address (default 1)", "N"},
      {"baud", 0, 0, G_OPTION_ARG_STRING, &n[1].text, "Baud rate (default 9600)", "B"},
      {"parity", 0, 0, G_OPTION_ARG_STRING, &parity, "none, even or odd (default none)", "P"},
      {"stop-bits", 0, 0, G_OPTION_ARG_STRING, &n[2].text, "1 or 2 (default 1)", "S"},
      {"interval-ms", 0, 0, G_OPTION_ARG_STRING, &n[3].text, "Between polls (default 1000)", "I"},
      {"count", 0, 0, G_OPTION_ARG_STRING, &n[4].text, "Polls, then exit (default 0)", "K"},
      {"timeout-ms", 0, 0, G_OPTION_ARG_STRING, &n[5].text, "Response timeout (default 1000)", "T"},
      {NULL, 0, 0, 0, NULL, NULL, NULL},
  };
  GOptionContext *context = g_option_context_new("ADDRESS COUNT - poll holding registers");
  g_option_context_add_main_entries(context, entries, NULL);
  GError *error = NULL;
  const char *bad = NULL;
  if (!g_option_context_parse(context, &argc, &argv, &error)) bad = error->message;
  for (gsize i = 0; i < G_N_ELEMENTS(n); ++i) {
    *n[i].out = n[i].fallback;
    if (!bad && n[i].text &&
        !g_ascii_string_to_unsigned(n[i].text, 10, n[i].min, n[i].max, n[i].out, NULL)) {
      bad = n[i].what;
    }
  }
  o->parity = parity == NULL || g_str_equal(parity, "none") ? 'N'
              : g_str_equal(parity, "even")                 ? 'E'
              : g_str_equal(parity, "odd")                  ? 'O'
                                                            : 0;
  if (bad == NULL && o->parity == 0) bad = "--parity: none, even or odd";
  if (bad == NULL) bad = check_operands(argc, argv, o);
  if (bad) fprintf(stderr, "modbus-poll: %s (see --help)\n", bad);
  g_clear_error(&error);
  g_option_context_free(context);
  for (gsize i = 0; i < G_N_ELEMENTS(n); ++i) g_free(n[i].text);
  g_free(parity);
  return bad == NULL;
}

int main(int argc, char **argv) {
  Poller p = {0};
  if (!parse(argc, argv, &p.o)) return 2;
  /* The device name is stored, never opened: modbus_connect() would open it
   * and modbus_close() would close the handle's descriptor. */
  p.ctx = modbus_new_rtu("/dev/ttyS1", (int)p.o.baud, p.o.parity, 8, (int)p.o.stop_bits);
  if (p.ctx == NULL || modbus_set_slave(p.ctx, (int)p.o.slave) != 0 ||
      modbus_set_response_timeout(p.ctx, (uint32_t)(p.o.timeout_ms / 1000),
                                  (uint32_t)(p.o.timeout_ms % 1000) * 1000) != 0) {
    fprintf(stderr, "modbus-poll: %s\n", modbus_strerror(errno));
    if (p.ctx) modbus_free(p.ctx);
    return 1;
  }
  GError *error = NULL;
  JUSerialPort *port = ju_serial_init(0, &error);
  if (port == NULL) {
    fprintf(stderr, "modbus-poll: no serial port: %s\n", error->message);
    g_error_free(error);
    modbus_free(p.ctx);
    return 1;
  }
  /* A request on a connection the port manager has closed must fail with
   * EPIPE, not end the program. */
  signal(SIGPIPE, SIG_IGN);
  const PortLinkCalls calls = {
      .apply = apply_settings,
      .connected = on_connected,
      .failed = on_failed,
      .changed = on_changed,
  };
  p.loop = g_main_loop_new(NULL, FALSE);
  p.link = port_link_new(port, "modbus-poll", &calls, &p);
  g_unix_signal_add(SIGINT, on_signal, &p);
  g_unix_signal_add(SIGTERM, on_signal, &p);
  port_link_start(p.link);
  g_main_loop_run(p.loop);

  port_link_free(p.link);
  modbus_free(p.ctx); /* leaves the descriptor open */
  ju_serial_cleanup(port);
  g_main_loop_unref(p.loop);
  return p.failed == 0 ? 0 : 1;
}
