/*
 * port-link - keeps a GLib main loop program connected to the serial port,
 * whatever the port manager does. Copy port-link.h and port-link.c whole;
 * line-monitor.c and modbus-poll.c show two ways to use them.
 *
 * What it does for the program:
 *  - the settings sync and every descriptor request run in a worker thread
 *    (GTask), one at a time, never on the loop: under the port manager a
 *    sync holds the handle for 3 seconds, and a descriptor request waits
 *    for the handle's lock, so either would stall the loop that long;
 *  - under the port manager the connection can end at any time (the port
 *    manager restarts; a second client gets "Port already in use" and end
 *    of file): it asks for a new descriptor with a backoff of 50 ms,
 *    doubling up to 1 s, back to 50 ms once a connection carried data, and
 *    closes the earlier descriptor itself;
 *  - the bytes "Port already in use\r\n" at the very start of a connection
 *    are the port manager's refusal, not data from the line;
 *  - before the port is released, what was written is given time to leave.
 *
 * Two ways to read: with a `received` call the link watches the descriptor
 * and hands over what arrives; without one the program reads the descriptor
 * itself (libmodbus does) and says when it saw the connection end. What the
 * link reports goes to stderr, each line led by the program's name.
 */
#ifndef PORT_LINK_H
#define PORT_LINK_H

#include <juserialport.h>

typedef struct PortLink PortLink;

typedef struct {
  /* In the worker thread: store the settings and sync. Required. */
  gboolean (*apply)(JUSerialPort *port, gpointer user, GError **error);
  /* In the loop, each with the user pointer; any may be NULL. */
  void (*connected)(gpointer user, int fd); /* a descriptor is in use */
  void (*received)(gpointer user, const guint8 *data, gsize len);
  void (*failed)(gpointer user);  /* the direct backend's descriptor failed */
  void (*changed)(gpointer user); /* a job or the sending ended, or the connection */
} PortLinkCalls;

/* The link of port, which stays the caller's. Nothing runs before
 * port_link_start(). */
PortLink *port_link_new(JUSerialPort *port, const char *name, const PortLinkCalls *calls,
                        gpointer user);
/* Applies the settings, then connects. */
void port_link_start(PortLink *link);
/* Applies the settings again; the connection stays. */
void port_link_reapply(PortLink *link);
/* The descriptor in use (non-blocking), or -1. */
int port_link_fd(const PortLink *link);
/* Whether a sync or a descriptor request runs now, or queued data is
 * being written. */
gboolean port_link_busy(const PortLink *link);
/* Whether a sync or a descriptor request runs now: the link must not be
 * freed before it ends. */
gboolean port_link_job_running(const PortLink *link);
/* Queues data for the port. What a connection could not take waits for
 * the next one. */
void port_link_send(PortLink *link, const guint8 *data, gsize len);
/* How many queued bytes are not written yet. */
gsize port_link_unsent(const PortLink *link);
/* The program found the connection ended (a read or write failed). */
void port_link_lost(PortLink *link, const char *why);
/* The connection carried data: the next backoff starts at 50 ms again. */
void port_link_carried_data(PortLink *link);
/* For programs that read themselves: whether a connection that carried no
 * data yet starts with the refusal (it is only looked at, not read). */
gboolean port_link_refused(PortLink *link);
/* Waits until what was written has left, at baud bits per second, for the
 * port manager's acknowledgement at most 5 s. Returns how many written
 * bytes the port manager had still not taken then (0: all have left). */
gsize port_link_drain(PortLink *link, guint32 baud);
/* No more connecting; a running job still ends (changed). */
void port_link_stop(PortLink *link);
/* Releases the link; the handle then closes the descriptor it owns. */
void port_link_free(PortLink *link);

#endif /* PORT_LINK_H */
