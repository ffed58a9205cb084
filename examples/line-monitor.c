/*
 * line-monitor - the port's lines on stdout, stdin's lines to the port, in a
 * GLib main loop that keeps running whatever the port manager does.
 *
 *   line-monitor [--timestamps] [--mode M] [--baud B] [--data-bits D]
 *                [--stop-bits S] [--parity P]
 *
 * What it shows:
 *  - the settings sync runs in a worker thread (GTask), never on the loop:
 *    under the port manager a sync holds the handle for 3 seconds;
 *  - the descriptor request runs there too: it waits for the handle's lock,
 *    so one made while a sync runs would stall the loop just as long;
 *  - under the port manager the connection can end at any time (the port
 *    manager restarts; a second client gets "Port already in use" and end
 *    of file): it asks for a new descriptor with a bounded backoff, closes
 *    the earlier one itself, and says so on stderr;
 *  - SIGINT and SIGTERM arrive through the loop; what stdin handed over is
 *    written and given time to leave before the port is released;
 *  - SIGHUP applies the settings again while data keeps flowing.
 *
 * Exit status: 0 after SIGINT/SIGTERM, 1 when the port cannot be used or
 * accepted data could not be sent, 2 for a malformed command line.
 */
#include <errno.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <juserialport.h>
#include <linux/sockios.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

enum {
  kBackoffFirstMs = 50,
  kBackoffMaxMs = 1000,
  kReadChunk = 4096,
  kMaxPending = 64 * 1024, /* stdin stops being read beyond this */
  kDrainTimeoutMs = 5000,
};

/* What ser2net and the port manager send a second client before they hang
 * up on it. */
static const char kRefusal[] = "Port already in use\r\n";

typedef struct {
  JUSerialPortmode mode;
  guint32 baud;
  gint32 data_bits;
  gint32 stop_bits;
  JUSerialParity parity;
  gboolean mode_given, baud_given, data_bits_given, stop_bits_given, parity_given;
} Settings;

typedef struct {
  JUSerialPort *port;
  Settings settings;
  GMainLoop *loop;
  gboolean timestamps;
  int fd;       /* the data descriptor in use, -1 when none */
  int spent_fd; /* an ended connection, still the handle's until the next request */
  gboolean is_socket;
  guint in_watch, out_watch, stdin_watch, retry_timer;
  GByteArray *to_port;    /* accepted stdin lines not yet written */
  GByteArray *stdin_line; /* a stdin line still without its newline */
  GByteArray *from_port;  /* a received line still without its newline */
  gsize refusal_seen;     /* leading bytes of this connection that matched kRefusal */
  gboolean connection_fresh;
  gboolean job_running, sync_wanted, connect_wanted;
  guint backoff_ms;
  gboolean stdin_ended, stopping, finished;
  gint64 window_start_us; /* bytes written since then, for the linger at exit */
  gsize window_bytes;
  int exit_status;
} Monitor;

static void schedule_reconnect(Monitor *m, const char *what, const char *why);
static void next_job(Monitor *m);
static void update_watches(Monitor *m);
static void finish(Monitor *m);

/* ---- the settings ------------------------------------------------------ */

static gboolean parse_choice(const char *value, const char *const *names, int count, int *out) {
  for (int i = 0; i < count; ++i) {
    if (strcmp(value, names[i]) == 0) {
      *out = i;
      return TRUE;
    }
  }
  return FALSE;
}

/* Stores the settings asked for (the rest keep what the handle holds),
 * enables the port and syncs. Runs in the worker thread. */
static gboolean apply_settings(JUSerialPort *port, const Settings *s, GError **error) {
  if (s->mode_given) ju_serial_set_portmode(port, s->mode, NULL);
  if (s->baud_given) ju_serial_set_baudrate(port, s->baud, NULL);
  if (s->data_bits_given) ju_serial_set_databits(port, s->data_bits, NULL);
  if (s->stop_bits_given) ju_serial_set_stopbits(port, s->stop_bits, NULL);
  if (s->parity_given) ju_serial_set_parity(port, s->parity, NULL);
  /* Under the port manager the enable flag switches its TCP server on. */
  ju_serial_port_enable(port, TRUE, NULL);
  return ju_serial_sync_port_settings(port, error);
}

/* ---- jobs in the worker thread ----------------------------------------- */

/* Both jobs wait for the handle's lock, and a sync holds it for 3 seconds
 * under the port manager: neither may run on the loop. One runs at a time,
 * so only one thread ever asks for descriptors. */
typedef enum { JOB_SYNC, JOB_CONNECT } JobKind;

typedef struct {
  JobKind kind;
  JUSerialPort *port;
  Settings settings;
} Job;

static void job_thread(GTask *task, gpointer source, gpointer data, GCancellable *cancellable) {
  (void)source;
  (void)cancellable;
  const Job *job = data;
  GError *error = NULL;
  gint32 fd = 0;
  if (job->kind == JOB_SYNC) {
    if (!apply_settings(job->port, &job->settings, &error)) fd = -1;
  } else {
    fd = ju_serial_get_fd(job->port, &error);
  }
  if (fd < 0) {
    g_task_return_error(task, error);
  } else {
    g_task_return_int(task, fd);
  }
}

static void job_done(GObject *source, GAsyncResult *result, gpointer data);

static void next_job(Monitor *m) {
  if (m->job_running) return;
  Job job = {.port = m->port, .settings = m->settings};
  if (m->stopping) {
    update_watches(m);
    return;
  } else if (m->sync_wanted) {
    m->sync_wanted = FALSE;
    job.kind = JOB_SYNC;
  } else if (m->connect_wanted) {
    m->connect_wanted = FALSE;
    job.kind = JOB_CONNECT;
  } else {
    return;
  }
  /* The callback runs in the loop's thread once the worker returned. */
  GTask *task = g_task_new(NULL, NULL, job_done, m);
  g_task_set_task_data(task, g_memdup2(&job, sizeof job), g_free);
  m->job_running = TRUE;
  g_task_run_in_thread(task, job_thread);
  g_object_unref(task);
}

/* ---- received data ------------------------------------------------------ */

static void print_lines(Monitor *m, const guint8 *data, gsize len, gboolean flush_partial) {
  g_byte_array_append(m->from_port, data, (guint)len);
  gsize start = 0;
  for (gsize i = 0; i < m->from_port->len; ++i) {
    const gboolean last = i + 1 == m->from_port->len;
    if (m->from_port->data[i] != '\n' && !(flush_partial && last)) continue;
    if (m->timestamps) {
      GDateTime *now = g_date_time_new_now_local();
      gchar *stamp = g_date_time_format(now, "%H:%M:%S.%f");
      /* %f gives microseconds; milliseconds are enough to read. */
      printf("%.12s ", stamp);
      g_free(stamp);
      g_date_time_unref(now);
    }
    fwrite(m->from_port->data + start, 1, i + 1 - start, stdout);
    if (m->from_port->data[i] != '\n') putchar('\n');
    start = i + 1;
  }
  g_byte_array_remove_range(m->from_port, 0, (guint)start);
  fflush(stdout);
}

/* The start of a fresh connection held back as a possible refusal turned
 * out to be data (it went on otherwise, or the connection ended first):
 * print it, and treat the connection as one that works. */
static void release_held(Monitor *m) {
  if (!m->connection_fresh) return;
  m->connection_fresh = FALSE;
  if (m->refusal_seen > 0) print_lines(m, (const guint8 *)kRefusal, m->refusal_seen, FALSE);
  m->refusal_seen = 0;
}

/* A fresh connection that starts with kRefusal was turned away: those bytes
 * are the port manager's, not the line's. Returns how many bytes of data
 * remain to print (they follow a partial match that failed). */
static gsize strip_refusal(Monitor *m, guint8 *buf, gsize len, gboolean *refused) {
  *refused = FALSE;
  if (!m->connection_fresh) return len;
  gsize i = 0;
  while (i < len && m->refusal_seen < sizeof kRefusal - 1 &&
         buf[i] == (guint8)kRefusal[m->refusal_seen]) {
    ++i;
    ++m->refusal_seen;
  }
  if (m->refusal_seen == sizeof kRefusal - 1) {
    *refused = TRUE;
    return 0;
  }
  if (i == len) return 0; /* all of it may still be the refusal */
  release_held(m);
  return len - i;
}

static void connection_ended(Monitor *m, const char *why) {
  if (m->in_watch) g_source_remove(m->in_watch);
  if (m->out_watch) g_source_remove(m->out_watch);
  m->in_watch = m->out_watch = 0;
  /* The descriptor stays open: it is still the handle's, which closes it
   * at cleanup, or ours after the next request, which closes it then. */
  m->spent_fd = m->fd;
  m->fd = -1;
  if (!m->is_socket) {
    /* The direct backend has one descriptor for the handle's life. */
    fprintf(stderr, "line-monitor: the port failed: %s\n", why);
    m->exit_status = 1;
    finish(m);
    return;
  }
  if (m->stopping) {
    finish(m);
    return;
  }
  schedule_reconnect(m, "connection ended", why);
}

static gboolean on_port_readable(gint fd, GIOCondition condition, gpointer data) {
  (void)condition;
  Monitor *m = data;
  guint8 buf[kReadChunk];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      gboolean refused = FALSE;
      const gsize rest = strip_refusal(m, buf, (gsize)n, &refused);
      if (refused) {
        m->in_watch = 0;
        connection_ended(m, "Port already in use");
        return G_SOURCE_REMOVE;
      }
      if (rest > 0) print_lines(m, buf + n - rest, rest, FALSE);
      /* Data came, not a refusal: the connection works. */
      if (!m->connection_fresh) m->backoff_ms = kBackoffFirstMs;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return G_SOURCE_CONTINUE;
    m->in_watch = 0;
    release_held(m);
    connection_ended(m, n == 0 ? "end of file" : g_strerror(errno));
    return G_SOURCE_REMOVE;
  }
}

/* ---- data to the port --------------------------------------------------- */

static gboolean on_port_writable(gint fd, GIOCondition condition, gpointer data) {
  (void)condition;
  Monitor *m = data;
  while (m->to_port->len > 0) {
    const ssize_t n = write(fd, m->to_port->data, m->to_port->len);
    if (n > 0) {
      g_byte_array_remove_range(m->to_port, 0, (guint)n);
      const gint64 now = g_get_monotonic_time();
      if (now - m->window_start_us > G_USEC_PER_SEC) {
        m->window_start_us = now;
        m->window_bytes = 0;
      }
      m->window_bytes += (gsize)n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return G_SOURCE_CONTINUE;
    /* The data not written stays queued for the next connection. */
    m->out_watch = 0;
    connection_ended(m, g_strerror(errno));
    return G_SOURCE_REMOVE;
  }
  m->out_watch = 0;
  update_watches(m);
  return G_SOURCE_REMOVE;
}

static gboolean on_stdin(gint fd, GIOCondition condition, gpointer data) {
  (void)condition;
  Monitor *m = data;
  guint8 buf[kReadChunk];
  const ssize_t n = read(fd, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return G_SOURCE_CONTINUE;
  if (n <= 0) {
    /* End of input: what is left of the last line goes as it is, and the
     * monitor keeps printing until it is stopped. */
    g_byte_array_append(m->to_port, m->stdin_line->data, m->stdin_line->len);
    g_byte_array_set_size(m->stdin_line, 0);
    m->stdin_watch = 0;
    m->stdin_ended = TRUE;
    update_watches(m);
    return G_SOURCE_REMOVE;
  }
  for (ssize_t i = 0; i < n; ++i) {
    g_byte_array_append(m->stdin_line, &buf[i], 1);
    if (buf[i] == '\n') {
      g_byte_array_append(m->to_port, m->stdin_line->data, m->stdin_line->len);
      g_byte_array_set_size(m->stdin_line, 0);
    }
  }
  update_watches(m);
  return G_SOURCE_CONTINUE;
}

/* Watches follow the state: the port's output while data waits, stdin
 * while there is room for more. */
static void update_watches(Monitor *m) {
  if (m->fd >= 0 && m->to_port->len > 0 && m->out_watch == 0) {
    m->out_watch = g_unix_fd_add(m->fd, G_IO_OUT, on_port_writable, m);
  }
  const gboolean room = m->to_port->len < kMaxPending && !m->stopping;
  if (m->stdin_watch && !room) {
    g_source_remove(m->stdin_watch);
    m->stdin_watch = 0;
  } else if (m->stdin_watch == 0 && room && !m->stdin_ended) {
    m->stdin_watch = g_unix_fd_add(STDIN_FILENO, G_IO_IN | G_IO_HUP | G_IO_ERR, on_stdin, m);
  }
  if (m->stopping && m->job_running == FALSE && m->out_watch == 0) finish(m);
}

/* ---- connecting --------------------------------------------------------- */

static void connected(Monitor *m, int fd) {
  /* The request handed the earlier descriptor over to us. The direct
   * backend returns the same one every time: never close that. */
  if (m->spent_fd >= 0 && m->spent_fd != fd) close(m->spent_fd);
  m->spent_fd = -1;
  struct stat st;
  m->is_socket = fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
  /* The direct descriptor is non-blocking already; the socket is made so
   * here, so that no read or write can hold the loop. */
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  m->fd = fd;
  m->refusal_seen = 0;
  m->connection_fresh = m->is_socket;
  m->in_watch = g_unix_fd_add(fd, G_IO_IN | G_IO_HUP | G_IO_ERR, on_port_readable, m);
  fprintf(stderr, "line-monitor: connected (%s)\n", m->is_socket ? "port manager" : "/dev/ttyS1");
  update_watches(m);
}

static gboolean on_retry(gpointer data) {
  Monitor *m = data;
  m->retry_timer = 0;
  m->connect_wanted = TRUE;
  next_job(m);
  return G_SOURCE_REMOVE;
}

static void schedule_reconnect(Monitor *m, const char *what, const char *why) {
  fprintf(stderr, "line-monitor: %s (%s); reconnecting in %u ms\n", what, why, m->backoff_ms);
  m->retry_timer = g_timeout_add(m->backoff_ms, on_retry, m);
  m->backoff_ms = MIN(m->backoff_ms * 2, kBackoffMaxMs);
}

static void job_done(GObject *source, GAsyncResult *result, gpointer data) {
  (void)source;
  Monitor *m = data;
  GTask *task = G_TASK(result);
  const Job *job = g_task_get_task_data(task);
  GError *error = NULL;
  const gssize value = g_task_propagate_int(task, &error);
  m->job_running = FALSE;
  if (job->kind == JOB_SYNC) {
    if (error) {
      fprintf(stderr, "line-monitor: settings not applied: %s\n", error->message);
    } else {
      fprintf(stderr, "line-monitor: settings applied\n");
    }
    if (m->fd < 0 && m->retry_timer == 0 && m->spent_fd < 0) m->connect_wanted = TRUE;
  } else if (error) {
    /* Refused: the port manager is not listening (yet). The request took
     * the earlier descriptor off the handle: it is ours to close now. */
    if (m->spent_fd >= 0) close(m->spent_fd);
    m->spent_fd = -1;
    if (!m->stopping) schedule_reconnect(m, "no connection", error->message);
  } else if (m->stopping) {
    /* Too late to use; the handle owns it and closes it at cleanup. */
    if (m->spent_fd >= 0 && m->spent_fd != (int)value) close(m->spent_fd);
    m->spent_fd = -1;
  } else {
    connected(m, (int)value);
  }
  g_clear_error(&error);
  next_job(m);
}

/* ---- stopping ----------------------------------------------------------- */

/* Written bytes are not yet on the line: the port manager drops what it
 * still holds when its client goes away. Wait until it has acknowledged
 * every byte, then for as long as the line needs to carry what was written
 * lately. The direct backend waits for the UART itself. */
static void drain(Monitor *m) {
  if (!m->is_socket) {
    tcdrain(m->fd);
    return;
  }
  const gint64 deadline = g_get_monotonic_time() + kDrainTimeoutMs * 1000;
  int queued = 0;
  while (ioctl(m->fd, SIOCOUTQ, &queued) == 0 && queued > 0 && g_get_monotonic_time() < deadline) {
    g_usleep(1000);
  }
  /* About 10 bits a byte; what was written before the window has left. */
  const guint32 baud = m->settings.baud_given && m->settings.baud > 0 ? m->settings.baud : 9600;
  const gint64 line_ms = (gint64)((guint64)m->window_bytes * 10 * 1000 / baud);
  const gint64 gone_ms = (g_get_monotonic_time() - m->window_start_us) / 1000;
  g_usleep((gulong)(50 + CLAMP(line_ms - gone_ms, 0, 2000)) * 1000);
}

static void finish(Monitor *m) {
  if (m->finished) return;
  m->finished = TRUE;
  if (m->fd >= 0 && m->to_port->len == 0) drain(m);
  if (m->to_port->len > 0) {
    fprintf(stderr, "line-monitor: %u bytes from stdin not sent: no connection\n", m->to_port->len);
    m->exit_status = 1;
  }
  print_lines(m, NULL, 0, TRUE);
  g_main_loop_quit(m->loop);
}

static gboolean on_stop(gpointer data) {
  Monitor *m = data;
  if (m->stopping) return G_SOURCE_CONTINUE;
  m->stopping = TRUE;
  /* A partial line was accepted too: it goes as it is. */
  g_byte_array_append(m->to_port, m->stdin_line->data, m->stdin_line->len);
  g_byte_array_set_size(m->stdin_line, 0);
  if (m->retry_timer) g_source_remove(m->retry_timer);
  m->retry_timer = 0;
  /* A running sync or connect ends first; its result then ends the loop. */
  update_watches(m);
  return G_SOURCE_CONTINUE;
}

static gboolean on_hangup(gpointer data) {
  Monitor *m = data;
  fprintf(stderr, "line-monitor: applying the settings again\n");
  m->sync_wanted = TRUE;
  next_job(m);
  return G_SOURCE_CONTINUE;
}

/* ---- the command line --------------------------------------------------- */

static gboolean parse_settings(const char *mode, const char *baud, int data_bits, int stop_bits,
                               const char *parity, Settings *s, GError **error) {
  static const char *const kModes[] = {"rs232", "rs422", "rs485", "rs485-4"};
  static const char *const kParities[] = {"none", "even", "odd", "mark", "space"};
  int choice = 0;
  if (mode) {
    if (!parse_choice(mode, kModes, G_N_ELEMENTS(kModes), &choice)) {
      g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                  "--mode: '%s' is no port mode (rs232, rs422, rs485 or rs485-4)", mode);
      return FALSE;
    }
    s->mode = (JUSerialPortmode)choice;
    s->mode_given = TRUE;
  }
  if (baud) {
    guint64 rate = 0;
    if (!g_ascii_string_to_unsigned(baud, 10, 1, G_MAXUINT32, &rate, NULL)) {
      g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                  "--baud: '%s' is no baud rate (bits per second)", baud);
      return FALSE;
    }
    s->baud = (guint32)rate;
    s->baud_given = TRUE;
  }
  if (data_bits != 0) {
    if (data_bits != 7 && data_bits != 8) {
      g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "--data-bits: 7 or 8");
      return FALSE;
    }
    s->data_bits = data_bits;
    s->data_bits_given = TRUE;
  }
  if (stop_bits != 0) {
    if (stop_bits != 1 && stop_bits != 2) {
      g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "--stop-bits: 1 or 2");
      return FALSE;
    }
    s->stop_bits = stop_bits;
    s->stop_bits_given = TRUE;
  }
  if (parity) {
    if (!parse_choice(parity, kParities, G_N_ELEMENTS(kParities), &choice)) {
      g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                  "--parity: '%s' is no parity (none, even, odd, mark or space)", parity);
      return FALSE;
    }
    s->parity = (JUSerialParity)choice;
    s->parity_given = TRUE;
  }
  return TRUE;
}

int main(int argc, char **argv) {
  gboolean timestamps = FALSE;
  gchar *mode = NULL, *baud = NULL, *parity = NULL;
  gint data_bits = 0, stop_bits = 0;
  const GOptionEntry entries[] = {
      {"timestamps", 't', 0, G_OPTION_ARG_NONE, &timestamps, "Start each line with the time", NULL},
      {"mode", 0, 0, G_OPTION_ARG_STRING, &mode, "Port mode: rs232, rs422, rs485, rs485-4", "M"},
      {"baud", 0, 0, G_OPTION_ARG_STRING, &baud, "Baud rate", "B"},
      {"data-bits", 0, 0, G_OPTION_ARG_INT, &data_bits, "Data bits: 7 or 8", "D"},
      {"stop-bits", 0, 0, G_OPTION_ARG_INT, &stop_bits, "Stop bits: 1 or 2", "S"},
      {"parity", 0, 0, G_OPTION_ARG_STRING, &parity, "Parity: none, even, odd, mark, space", "P"},
      {NULL, 0, 0, 0, NULL, NULL, NULL},
  };
  GOptionContext *context = g_option_context_new("- print the port's lines, send stdin's");
  g_option_context_set_summary(context,
                               "SIGHUP applies the settings again; SIGINT or SIGTERM stops.");
  g_option_context_add_main_entries(context, entries, NULL);
  GError *error = NULL;
  Settings settings = {0};
  gboolean ok = g_option_context_parse(context, &argc, &argv, &error) &&
                parse_settings(mode, baud, data_bits, stop_bits, parity, &settings, &error);
  if (ok && argc > 1) {
    g_set_error(&error, G_OPTION_ERROR, G_OPTION_ERROR_FAILED, "unexpected argument '%s'", argv[1]);
    ok = FALSE;
  }
  g_option_context_free(context);
  g_free(mode);
  g_free(baud);
  g_free(parity);
  if (!ok) {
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
  /* A write to a connection the port manager has closed must fail with
   * EPIPE, not end the program. */
  signal(SIGPIPE, SIG_IGN);

  Monitor m = {
      .port = port,
      .settings = settings,
      .loop = g_main_loop_new(NULL, FALSE),
      .timestamps = timestamps,
      .fd = -1,
      .spent_fd = -1,
      .to_port = g_byte_array_new(),
      .stdin_line = g_byte_array_new(),
      .from_port = g_byte_array_new(),
      .sync_wanted = TRUE,
      .backoff_ms = kBackoffFirstMs,
  };
  g_unix_signal_add(SIGINT, on_stop, &m);
  g_unix_signal_add(SIGTERM, on_stop, &m);
  g_unix_signal_add(SIGHUP, on_hangup, &m);
  update_watches(&m); /* starts reading stdin */
  next_job(&m);
  g_main_loop_run(m.loop);

  if (m.in_watch) g_source_remove(m.in_watch);
  if (m.out_watch) g_source_remove(m.out_watch);
  if (m.stdin_watch) g_source_remove(m.stdin_watch);
  /* Closes the descriptor the handle returned last; an earlier one the
   * handle handed over to us was closed when the next request returned. */
  ju_serial_cleanup(port);
  g_main_loop_unref(m.loop);
  g_byte_array_unref(m.to_port);
  g_byte_array_unref(m.stdin_line);
  g_byte_array_unref(m.from_port);
  return m.exit_status;
}
