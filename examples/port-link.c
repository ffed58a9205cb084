/*
 * port-link - keeps a GLib main loop program connected to the serial port;
 * what it does and how to use it is in port-link.h. Copy both files whole.
 */
#include "port-link.h"

#include <errno.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <linux/sockios.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

enum {
  kBackoffFirstMs = 50,
  kBackoffMaxMs = 1000,
  kReadChunk = 4096,
  kDrainTimeoutMs = 5000,
};

/* What ser2net and the port manager send a second client before they hang
 * up on it. */
static const char kRefusal[] = "Port already in use\r\n";

struct PortLink {
  JUSerialPort *port;
  const char *name;
  PortLinkCalls calls;
  gpointer user;
  int fd;       /* the descriptor in use, -1 when none */
  int spent_fd; /* an ended connection, still the handle's until the next request */
  gboolean is_socket;
  guint in_watch, out_watch, retry_timer;
  GByteArray *to_port;       /* queued data not yet written */
  gsize refusal_seen;        /* leading bytes of this connection that matched kRefusal */
  gboolean connection_fresh; /* a socket that has carried no data yet */
  gboolean job_running, sync_wanted, connect_wanted, stopping;
  guint backoff_ms;
  gint64 window_start_us; /* bytes written since then, for the drain */
  gsize window_bytes;
};

static void schedule_reconnect(PortLink *link, const char *what, const char *why);
static void start_sending(PortLink *link);

static void changed(PortLink *link) {
  if (link->calls.changed) link->calls.changed(link->user);
}

/* ---- jobs in the worker thread ----------------------------------------- */

/* One job at a time, so only one thread ever asks for descriptors. */
typedef enum { JOB_SYNC, JOB_CONNECT } JobKind;

typedef struct {
  JobKind kind;
  PortLink *link;
} Job;

static void job_thread(GTask *task, gpointer source, gpointer data, GCancellable *cancellable) {
  (void)source;
  (void)cancellable;
  const Job *job = data;
  PortLink *link = job->link;
  GError *error = NULL;
  gint32 fd = 0;
  if (job->kind == JOB_SYNC) {
    if (!link->calls.apply(link->port, link->user, &error)) fd = -1;
  } else {
    fd = ju_serial_get_fd(link->port, &error);
  }
  if (fd < 0) {
    g_task_return_error(task, error);
  } else {
    g_task_return_int(task, fd);
  }
}

static void job_done(GObject *source, GAsyncResult *result, gpointer data);

static void next_job(PortLink *link) {
  if (link->job_running || link->stopping) return;
  Job job = {.link = link};
  if (link->sync_wanted) {
    link->sync_wanted = FALSE;
    job.kind = JOB_SYNC;
  } else if (link->connect_wanted) {
    link->connect_wanted = FALSE;
    job.kind = JOB_CONNECT;
  } else {
    return;
  }
  /* The callback runs in the loop's thread once the worker returned. */
  GTask *task = g_task_new(NULL, NULL, job_done, link);
  g_task_set_task_data(task, g_memdup2(&job, sizeof job), g_free);
  link->job_running = TRUE;
  g_task_run_in_thread(task, job_thread);
  g_object_unref(task);
}

/* ---- received data ------------------------------------------------------ */

static void hand_over(PortLink *link, const guint8 *data, gsize len) {
  if (link->calls.received && len > 0) link->calls.received(link->user, data, len);
}

/* The start of a fresh connection held back as a possible refusal turned
 * out to be data (it went on otherwise, or the connection ended first):
 * hand it over, and treat the connection as one that works. */
static void release_held(PortLink *link) {
  if (!link->connection_fresh) return;
  link->connection_fresh = FALSE;
  if (link->refusal_seen > 0) link->backoff_ms = kBackoffFirstMs; /* it carried data */
  hand_over(link, (const guint8 *)kRefusal, link->refusal_seen);
  link->refusal_seen = 0;
}

/* A fresh connection that starts with kRefusal was turned away: those bytes
 * are the port manager's, not the line's. Returns how many bytes of data
 * remain (they follow a partial match that failed). */
static gsize strip_refusal(PortLink *link, const guint8 *buf, gsize len, gboolean *refused) {
  *refused = FALSE;
  if (!link->connection_fresh) return len;
  gsize i = 0;
  while (i < len && link->refusal_seen < sizeof kRefusal - 1 &&
         buf[i] == (guint8)kRefusal[link->refusal_seen]) {
    ++i;
    ++link->refusal_seen;
  }
  if (link->refusal_seen == sizeof kRefusal - 1) {
    *refused = TRUE;
    return 0;
  }
  if (i == len) return 0; /* all of it may still be the refusal */
  release_held(link);
  return len - i;
}

static gboolean on_readable(gint fd, GIOCondition condition, gpointer data) {
  (void)condition;
  PortLink *link = data;
  guint8 buf[kReadChunk];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      gboolean refused = FALSE;
      const gsize rest = strip_refusal(link, buf, (gsize)n, &refused);
      if (refused) {
        link->in_watch = 0;
        port_link_lost(link, "Port already in use");
        return G_SOURCE_REMOVE;
      }
      hand_over(link, buf + n - rest, rest);
      /* Data came, not a refusal: the connection works. */
      if (!link->connection_fresh) link->backoff_ms = kBackoffFirstMs;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return G_SOURCE_CONTINUE;
    link->in_watch = 0;
    release_held(link);
    port_link_lost(link, n == 0 ? "end of file" : g_strerror(errno));
    return G_SOURCE_REMOVE;
  }
}

/* ---- data to the port --------------------------------------------------- */

static gboolean on_writable(gint fd, GIOCondition condition, gpointer data) {
  (void)condition;
  PortLink *link = data;
  while (link->to_port->len > 0) {
    const ssize_t n = write(fd, link->to_port->data, link->to_port->len);
    if (n > 0) {
      g_byte_array_remove_range(link->to_port, 0, (guint)n);
      const gint64 now = g_get_monotonic_time();
      if (now - link->window_start_us > G_USEC_PER_SEC) {
        link->window_start_us = now;
        link->window_bytes = 0;
      }
      link->window_bytes += (gsize)n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return G_SOURCE_CONTINUE;
    /* The data not written stays queued for the next connection. */
    link->out_watch = 0;
    port_link_lost(link, g_strerror(errno));
    return G_SOURCE_REMOVE;
  }
  link->out_watch = 0;
  changed(link);
  return G_SOURCE_REMOVE;
}

static void start_sending(PortLink *link) {
  if (link->fd >= 0 && link->to_port->len > 0 && link->out_watch == 0) {
    link->out_watch = g_unix_fd_add(link->fd, G_IO_OUT, on_writable, link);
  }
}

/* ---- connecting --------------------------------------------------------- */

static void connected(PortLink *link, int fd) {
  /* The request handed the earlier descriptor over to us. The direct
   * backend returns the same one every time: never close that. */
  if (link->spent_fd >= 0 && link->spent_fd != fd) close(link->spent_fd);
  link->spent_fd = -1;
  struct stat st;
  link->is_socket = fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
  /* The direct descriptor is non-blocking already; the socket is made so
   * here, so that no read or write can hold the loop. */
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  link->fd = fd;
  link->refusal_seen = 0;
  link->connection_fresh = link->is_socket;
  if (link->calls.received) {
    link->in_watch = g_unix_fd_add(fd, G_IO_IN | G_IO_HUP | G_IO_ERR, on_readable, link);
  }
  fprintf(stderr, "%s: connected (%s)\n", link->name,
          link->is_socket ? "port manager" : "/dev/ttyS1");
  start_sending(link);
  if (link->calls.connected) link->calls.connected(link->user, fd);
}

static gboolean on_retry(gpointer data) {
  PortLink *link = data;
  link->retry_timer = 0;
  link->connect_wanted = TRUE;
  next_job(link);
  return G_SOURCE_REMOVE;
}

static void schedule_reconnect(PortLink *link, const char *what, const char *why) {
  fprintf(stderr, "%s: %s (%s); reconnecting in %u ms\n", link->name, what, why, link->backoff_ms);
  link->retry_timer = g_timeout_add(link->backoff_ms, on_retry, link);
  link->backoff_ms = MIN(link->backoff_ms * 2, kBackoffMaxMs);
}

static void job_done(GObject *source, GAsyncResult *result, gpointer data) {
  (void)source;
  PortLink *link = data;
  GTask *task = G_TASK(result);
  const Job *job = g_task_get_task_data(task);
  GError *error = NULL;
  const gssize value = g_task_propagate_int(task, &error);
  link->job_running = FALSE;
  if (job->kind == JOB_SYNC) {
    if (error) {
      fprintf(stderr, "%s: settings not applied: %s\n", link->name, error->message);
    } else {
      fprintf(stderr, "%s: settings applied\n", link->name);
    }
    if (link->fd < 0 && link->retry_timer == 0 && link->spent_fd < 0) link->connect_wanted = TRUE;
  } else if (error) {
    /* Refused: the port manager is not listening (yet). The request took
     * the earlier descriptor off the handle: it is ours to close now. */
    if (link->spent_fd >= 0) close(link->spent_fd);
    link->spent_fd = -1;
    if (!link->stopping) schedule_reconnect(link, "no connection", error->message);
  } else if (link->stopping) {
    /* Too late to use; the handle owns it and closes it at cleanup. */
    if (link->spent_fd >= 0 && link->spent_fd != (int)value) close(link->spent_fd);
    link->spent_fd = -1;
  } else {
    connected(link, (int)value);
  }
  g_clear_error(&error);
  next_job(link);
  changed(link);
}

/* ---- the program's calls ------------------------------------------------ */

PortLink *port_link_new(JUSerialPort *port, const char *name, const PortLinkCalls *calls,
                        gpointer user) {
  PortLink *link = g_new0(PortLink, 1);
  link->port = port;
  link->name = name;
  link->calls = *calls;
  link->user = user;
  link->fd = -1;
  link->spent_fd = -1;
  link->backoff_ms = kBackoffFirstMs;
  link->to_port = g_byte_array_new();
  return link;
}

void port_link_start(PortLink *link) {
  link->sync_wanted = TRUE;
  next_job(link);
}

void port_link_reapply(PortLink *link) {
  fprintf(stderr, "%s: applying the settings again\n", link->name);
  link->sync_wanted = TRUE;
  next_job(link);
}

int port_link_fd(const PortLink *link) { return link->fd; }

gboolean port_link_busy(const PortLink *link) { return link->job_running || link->out_watch != 0; }

gboolean port_link_job_running(const PortLink *link) { return link->job_running; }

void port_link_send(PortLink *link, const guint8 *data, gsize len) {
  g_byte_array_append(link->to_port, data, (guint)len);
  start_sending(link);
}

gsize port_link_unsent(const PortLink *link) { return link->to_port->len; }

void port_link_lost(PortLink *link, const char *why) {
  if (link->fd < 0) return;
  if (link->in_watch) g_source_remove(link->in_watch);
  if (link->out_watch) g_source_remove(link->out_watch);
  link->in_watch = link->out_watch = 0;
  /* The descriptor stays open: it is still the handle's, which closes it
   * at cleanup, or ours after the next request, which closes it then. */
  link->spent_fd = link->fd;
  link->fd = -1;
  if (!link->is_socket) {
    /* The direct backend has one descriptor for the handle's life. */
    fprintf(stderr, "%s: the port failed: %s\n", link->name, why);
    if (link->calls.failed) link->calls.failed(link->user);
  } else if (!link->stopping) {
    schedule_reconnect(link, "connection ended", why);
  }
  changed(link);
}

void port_link_carried_data(PortLink *link) {
  link->connection_fresh = FALSE;
  link->backoff_ms = kBackoffFirstMs;
}

gboolean port_link_refused(PortLink *link) {
  char head[sizeof kRefusal - 1];
  if (link->fd < 0 || !link->connection_fresh) return FALSE;
  const ssize_t n = recv(link->fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
  return n == (ssize_t)sizeof head && memcmp(head, kRefusal, sizeof head) == 0;
}

/* Written bytes are not yet on the line: the port manager drops what it
 * still holds when its client goes away. Wait until it has acknowledged
 * every byte, then for as long as the line needs to carry what was written
 * lately. The direct backend waits for the UART itself. */
gsize port_link_drain(PortLink *link, guint32 baud) {
  if (link->fd < 0) return 0;
  if (!link->is_socket) {
    tcdrain(link->fd);
    return 0;
  }
  const gint64 deadline = g_get_monotonic_time() + kDrainTimeoutMs * G_TIME_SPAN_MILLISECOND;
  int queued = 0;
  while (ioctl(link->fd, SIOCOUTQ, &queued) == 0 && queued > 0 &&
         g_get_monotonic_time() < deadline) {
    g_usleep(1000);
  }
  /* Not taken in time: the port manager would drop it when the client goes. */
  if (queued > 0) return (gsize)queued;
  /* About 10 bits a byte; what was written before the window has left. */
  const gint64 line_ms = (gint64)((guint64)link->window_bytes * 10 * 1000 / baud);
  const gint64 gone_ms = (g_get_monotonic_time() - link->window_start_us) / 1000;
  g_usleep((gulong)(50 + CLAMP(line_ms - gone_ms, 0, 2000)) * 1000);
  return 0;
}

void port_link_stop(PortLink *link) {
  link->stopping = TRUE;
  if (link->retry_timer) g_source_remove(link->retry_timer);
  link->retry_timer = 0;
}

void port_link_free(PortLink *link) {
  if (link->in_watch) g_source_remove(link->in_watch);
  if (link->out_watch) g_source_remove(link->out_watch);
  g_byte_array_unref(link->to_port);
  /* An ended connection the handle handed over was closed when the next
   * request returned; the one it holds now it closes at cleanup. */
  g_free(link);
}
