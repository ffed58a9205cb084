/*
 * line-monitor - the port's lines on stdout, stdin's lines to the port, in a
 * GLib main loop that keeps running whatever the port manager does.
 *
 *   line-monitor [--timestamps] [--mode M] [--baud B] [--data-bits D]
 *                [--stop-bits S] [--parity P]
 *
 * port-link.c keeps the connection (see port-link.h). What is left here:
 *  - SIGINT and SIGTERM arrive through the loop; what stdin handed over is
 *    written and given time to leave before the port is released, unless
 *    the port takes none of it for kStallMs: then the monitor says how much
 *    it could not send and exits 1;
 *  - SIGHUP applies the settings again while data keeps flowing;
 *  - stdin is read only while there is room, so a slow line cannot make the
 *    monitor take more and more memory.
 *
 * Exit status: 0 after SIGINT/SIGTERM, 1 when the port cannot be used or
 * accepted data could not be sent (no connection, or a port that took none
 * of it for 5 s at the stop), 2 for a malformed command line.
 */
#include <errno.h>
#include <glib-unix.h>
#include <juserialport.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include "port-link.h"

/* stdin is not read while kMaxPending bytes wait to be sent. At a stop, a
 * port that takes none of them for kStallMs is given up. */
enum { kReadChunk = 4096, kMaxPending = 64 * 1024, kStallMs = 5000, kStallTickMs = 250 };

/* The settings asked for; the rest keep what the handle holds. */
typedef struct {
  int mode, parity;          /* the index in kModes or kParities; -1: not given */
  guint32 baud;              /* 0: not given */
  gint data_bits, stop_bits; /* 0: not given */
} Settings;

typedef struct {
  PortLink *link;
  Settings settings;
  GMainLoop *loop;
  gboolean timestamps;
  guint stdin_watch;
  guint stall_timer;  /* while stopping: watches whether the queue still moves */
  gsize stall_unsent; /* what was unsent at the last move */
  guint stalled_ms;
  GByteArray *stdin_line; /* a stdin line still without its newline */
  GByteArray *from_port;  /* a received line still without its newline */
  gboolean stdin_ended, stopping, stalled, finished;
  int exit_status;
} Monitor;

static void update_watches(Monitor *m);

/* Runs in the link's worker thread. */
static gboolean apply_settings(JUSerialPort *port, gpointer data, GError **error) {
  const Settings *s = &((const Monitor *)data)->settings;
  if (s->mode >= 0) ju_serial_set_portmode(port, (JUSerialPortmode)s->mode, NULL);
  if (s->baud != 0) ju_serial_set_baudrate(port, s->baud, NULL);
  if (s->data_bits != 0) ju_serial_set_databits(port, s->data_bits, NULL);
  if (s->stop_bits != 0) ju_serial_set_stopbits(port, s->stop_bits, NULL);
  if (s->parity >= 0) ju_serial_set_parity(port, (JUSerialParity)s->parity, NULL);
  /* Under the port manager the enable flag switches its TCP server on. */
  ju_serial_port_enable(port, TRUE, NULL);
  return ju_serial_sync_port_settings(port, error);
}

/* Prints each line that is whole now, after the time if asked. */
static void on_received(gpointer data, const guint8 *bytes, gsize len) {
  Monitor *m = data;
  g_byte_array_append(m->from_port, bytes, (guint)len);
  gsize start = 0;
  for (gsize i = 0; i < m->from_port->len; ++i) {
    if (m->from_port->data[i] != '\n') continue;
    if (m->timestamps) {
      GDateTime *now = g_date_time_new_now_local();
      gchar *stamp = g_date_time_format(now, "%H:%M:%S.%f");
      printf("%.12s ", stamp); /* %f gives microseconds; milliseconds are enough */
      g_free(stamp);
      g_date_time_unref(now);
    }
    fwrite(m->from_port->data + start, 1, i + 1 - start, stdout);
    start = i + 1;
  }
  g_byte_array_remove_range(m->from_port, 0, (guint)start);
  fflush(stdout);
}

/* A partial line was accepted too: at the end of input or at the stop it
 * goes as it is. */
static void take_partial_line(Monitor *m) {
  port_link_send(m->link, m->stdin_line->data, m->stdin_line->len);
  g_byte_array_set_size(m->stdin_line, 0);
}

static gboolean on_stdin(gint fd, GIOCondition condition, gpointer data) {
  (void)condition;
  Monitor *m = data;
  guint8 buf[kReadChunk];
  const ssize_t n = read(fd, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return G_SOURCE_CONTINUE;
  if (n <= 0) {
    /* The monitor keeps printing until it is stopped. */
    take_partial_line(m);
    m->stdin_watch = 0;
    m->stdin_ended = TRUE;
    update_watches(m);
    return G_SOURCE_REMOVE;
  }
  for (ssize_t i = 0; i < n; ++i) {
    g_byte_array_append(m->stdin_line, &buf[i], 1);
    if (buf[i] == '\n') take_partial_line(m);
  }
  /* A line without end goes in parts, so that memory stays bounded. */
  if (m->stdin_line->len >= kMaxPending) take_partial_line(m);
  update_watches(m);
  return G_SOURCE_CONTINUE;
}

static void finish(Monitor *m) {
  if (m->finished) return;
  m->finished = TRUE;
  if (m->stall_timer) g_source_remove(m->stall_timer);
  m->stall_timer = 0;
  const gsize unsent = port_link_unsent(m->link);
  if (unsent > 0) {
    if (m->stalled) {
      fprintf(stderr, "line-monitor: %zu bytes from stdin not sent: the port took none for %d s\n",
              unsent, kStallMs / 1000);
    } else {
      fprintf(stderr, "line-monitor: %zu bytes from stdin not sent: no connection\n", unsent);
    }
    m->exit_status = 1;
  } else {
    /* Written is not sent: the port manager may still hold what it took. */
    const gsize held = port_link_drain(m->link, m->settings.baud ? m->settings.baud : 9600);
    if (held > 0) {
      fprintf(stderr, "line-monitor: %zu bytes from stdin not sent: the port took none for %d s\n",
              held, kStallMs / 1000);
      m->exit_status = 1;
    }
  }
  /* A last line without its newline is printed with one. */
  if (m->from_port->len > 0) on_received(m, (const guint8 *)"\n", 1);
  g_main_loop_quit(m->loop);
}

/* Stdin is read while there is room. The stop ends the loop once the
 * link's job and its writing are done. */
static void update_watches(Monitor *m) {
  const gboolean room = port_link_unsent(m->link) < kMaxPending && !m->stopping;
  if (m->stdin_watch && !room) {
    g_source_remove(m->stdin_watch);
    m->stdin_watch = 0;
  } else if (m->stdin_watch == 0 && room && !m->stdin_ended) {
    m->stdin_watch = g_unix_fd_add(STDIN_FILENO, G_IO_IN | G_IO_HUP | G_IO_ERR, on_stdin, m);
  }
  /* A stalled queue is given up, but a running job is still the link's. */
  if (m->stopping &&
      (!port_link_busy(m->link) || (m->stalled && !port_link_job_running(m->link)))) {
    finish(m);
  }
}

/* While stopping: the queue is given up once it has not moved for kStallMs,
 * as when the far end takes nothing and the connection is full. */
static gboolean on_stall_tick(gpointer data) {
  Monitor *m = data;
  const gsize unsent = port_link_unsent(m->link);
  if (unsent == 0 || unsent != m->stall_unsent) {
    m->stall_unsent = unsent;
    m->stalled_ms = 0;
    return G_SOURCE_CONTINUE;
  }
  m->stalled_ms += kStallTickMs;
  if (m->stalled_ms < kStallMs) return G_SOURCE_CONTINUE;
  m->stall_timer = 0;
  m->stalled = TRUE;
  update_watches(m);
  return G_SOURCE_REMOVE;
}

static void start_stopping(Monitor *m) {
  m->stopping = TRUE;
  port_link_stop(m->link);
  m->stall_unsent = port_link_unsent(m->link);
  m->stall_timer = g_timeout_add(kStallTickMs, on_stall_tick, m);
}

static void on_link_changed(gpointer data) { update_watches(data); }

static void on_failed(gpointer data) {
  Monitor *m = data;
  m->exit_status = 1;
  start_stopping(m);
  update_watches(m);
}

static gboolean on_stop(gpointer data) {
  Monitor *m = data;
  if (m->stopping) return G_SOURCE_CONTINUE;
  take_partial_line(m);
  start_stopping(m);
  /* A running sync or connect ends first; its result then ends the loop. */
  update_watches(m);
  return G_SOURCE_CONTINUE;
}

static gboolean on_hangup(gpointer data) {
  port_link_reapply(((Monitor *)data)->link);
  return G_SOURCE_CONTINUE;
}

/* ---- the command line, each setting straight into Settings -------------- */

/* In the order of the library's enums. */
static const char *const kModes[] = {"rs232", "rs422", "rs485", "rs485-4", NULL};
static const char *const kParities[] = {"none", "even", "odd", "mark", "space", NULL};

static gboolean parse_choice(const char *option, const char *value, const char *const *names,
                             const char *what, int *out, GError **error) {
  for (int i = 0; names[i] != NULL; ++i) {
    if (g_str_equal(value, names[i])) {
      *out = i;
      return TRUE;
    }
  }
  GString *names_text = g_string_new(NULL);
  for (int i = 0; names[i] != NULL; ++i) {
    g_string_append_printf(names_text, i > 0 ? ", %s" : "%s", names[i]);
  }
  g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
              "%s: unknown %s '%s' (use one of: %s)", option, what, value, names_text->str);
  g_string_free(names_text, TRUE);
  return FALSE;
}

static gboolean parse_mode(const gchar *option, const gchar *value, gpointer data, GError **error) {
  return parse_choice(option, value, kModes, "port mode", &((Settings *)data)->mode, error);
}

static gboolean parse_parity(const gchar *option, const gchar *value, gpointer data,
                             GError **error) {
  return parse_choice(option, value, kParities, "parity", &((Settings *)data)->parity, error);
}

static gboolean parse_baud(const gchar *option, const gchar *value, gpointer data, GError **error) {
  guint64 rate = 0;
  if (!g_ascii_string_to_unsigned(value, 10, 1, G_MAXUINT32, &rate, NULL)) {
    g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                "%s: invalid baud rate '%s' (use a positive whole number of bits per second)",
                option, value);
    return FALSE;
  }
  ((Settings *)data)->baud = (guint32)rate;
  return TRUE;
}

int main(int argc, char **argv) {
  Monitor m = {.settings = {.mode = -1, .parity = -1}};
  Settings *s = &m.settings;
  const GOptionEntry entries[] = {
      {"timestamps", 't', 0, G_OPTION_ARG_NONE, &m.timestamps, "Start each line with the time",
       NULL},
      {"mode", 0, 0, G_OPTION_ARG_CALLBACK, (gpointer)parse_mode,
       "Port mode: rs232, rs422, rs485, rs485-4", "M"},
      {"baud", 0, 0, G_OPTION_ARG_CALLBACK, (gpointer)parse_baud, "Baud rate", "B"},
      {"data-bits", 0, 0, G_OPTION_ARG_INT, &s->data_bits, "Data bits: 7 or 8", "D"},
      {"stop-bits", 0, 0, G_OPTION_ARG_INT, &s->stop_bits, "Stop bits: 1 or 2", "S"},
      {"parity", 0, 0, G_OPTION_ARG_CALLBACK, (gpointer)parse_parity,
       "Parity: none, even, odd, mark, space", "P"},
      {NULL, 0, 0, 0, NULL, NULL, NULL},
  };
  GOptionContext *context = g_option_context_new("- print the port's lines, send stdin's");
  g_option_context_set_summary(context,
                               "SIGHUP applies the settings again; SIGINT or SIGTERM stops.");
  GOptionGroup *group = g_option_group_new(NULL, NULL, NULL, s, NULL); /* the callbacks get s */
  g_option_group_add_entries(group, entries);
  g_option_context_set_main_group(context, group);
  GError *error = NULL;
  const gboolean ok = g_option_context_parse(context, &argc, &argv, &error);
  g_option_context_free(context);
  /* GLib has read the numbers of bits; which ones the port takes is checked here. */
  if (ok && s->data_bits != 0 && s->data_bits != 7 && s->data_bits != 8) {
    g_set_error_literal(&error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "--data-bits: 7 or 8");
  } else if (ok && s->stop_bits != 0 && s->stop_bits != 1 && s->stop_bits != 2) {
    g_set_error_literal(&error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "--stop-bits: 1 or 2");
  } else if (ok && argc > 1) {
    g_set_error(&error, G_OPTION_ERROR, G_OPTION_ERROR_FAILED, "unexpected argument '%s'", argv[1]);
  }
  if (error) {
    fprintf(stderr, "line-monitor: %s (see --help)\n", error->message);
    g_error_free(error);
    return 2;
  }

  JUSerialPort *port = ju_serial_init(0, &error);
  if (port == NULL) {
    fprintf(stderr, "line-monitor: no serial port: %s\n", error->message);
    g_error_free(error);
    return 1;
  }
  /* A write to a connection the port manager closed fails with EPIPE instead. */
  signal(SIGPIPE, SIG_IGN);

  m.loop = g_main_loop_new(NULL, FALSE);
  m.stdin_line = g_byte_array_new();
  m.from_port = g_byte_array_new();
  const PortLinkCalls calls = {
      .apply = apply_settings,
      .received = on_received,
      .failed = on_failed,
      .changed = on_link_changed,
  };
  m.link = port_link_new(port, "line-monitor", &calls, &m);
  g_unix_signal_add(SIGINT, on_stop, &m);
  g_unix_signal_add(SIGTERM, on_stop, &m);
  g_unix_signal_add(SIGHUP, on_hangup, &m);
  update_watches(&m); /* starts reading stdin */
  port_link_start(m.link);
  g_main_loop_run(m.loop);

  if (m.stdin_watch) g_source_remove(m.stdin_watch);
  if (m.stall_timer) g_source_remove(m.stall_timer);
  port_link_free(m.link);
  ju_serial_cleanup(port); /* closes the descriptor the handle returned last */
  g_main_loop_unref(m.loop);
  g_byte_array_unref(m.stdin_line);
  g_byte_array_unref(m.from_port);
  return m.exit_status;
}
