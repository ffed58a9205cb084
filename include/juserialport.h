/**
 * @file juserialport.h
 * @brief The serial port of the device, for applications.
 *
 * The overview (backends, errors, calling order, thread safety, descriptor
 * ownership) is the main page, juserialport(3).
 */
/**
 * @mainpage juserialport - the serial port of the device, for applications
 *
 * An application opens the port with ju_serial_init(), stores line settings
 * in the handle with the setters, applies them all at once with
 * ju_serial_sync_port_settings(), and reads and writes the port's data itself
 * on the descriptor that ju_serial_get_fd() returns. The library never
 * carries the data. Everything is declared in `<juserialport.h>`; build with
 * `pkg-config --cflags --libs juserialport`.
 *
 * @section backends Backends
 *
 * Each ju_serial_init() asks the device's parameter service whether it holds
 * a "root.PortManager" group, and chooses one of two backends for the handle
 * it creates; the handle keeps that backend until ju_serial_cleanup(), also
 * when a later ju_serial_init() chooses the other:
 *
 *  - port manager (the group is there): the handle is bound to the port
 *    manager's parameters; a sync writes the settings as parameter texts,
 *    commits them and then pauses for 3 seconds while the port manager
 *    reconfigures the port; every ju_serial_get_fd() opens a new TCP
 *    connection to the port manager's listener on 127.0.0.1.
 *  - direct (no group): the handle opens "/dev/ttyS1"; a sync applies the
 *    settings as terminal attributes; ju_serial_get_fd() returns that
 *    terminal device's descriptor.
 *
 * Which settings each backend honours:
 *
 * | setting                      | direct backend      | port manager |
 * |------------------------------|---------------------|--------------|
 * | baud, data, stop, parity     | terminal attributes | parameters   |
 * | port mode, bias, termination | ignored             | parameters   |
 * | enable                       | stored, ignored     | parameters   |
 *
 * Values are never checked when stored. At sync time both backends read
 * them the same way: the baud rates 300, 600, 1200, 2400, 4800, 9600, 19200,
 * 38400, 57600, 115200, 230400 and 460800 are used as they are and any other
 * value runs the line at 9600; data bits 7 mean 7 and any other value 8;
 * stop bits 2 mean 2 and any other value 1; a parity outside 1 to 4 means
 * none; the port manager takes a port mode other than 0, 2 or 3 as RS-422.
 * A handle on which nothing was set syncs as 9600 8N1, RS-232, bias and
 * termination off, port disabled.
 *
 * @section errors Errors
 *
 * Calls that can fail return FALSE, NULL or -1 and fill the GError location
 * passed as their last argument (which may be NULL). Such errors have the
 * domain `g_quark_from_string("JUSerialError")`, a negative result code as
 * their code and that code's text as their message. An application sees only
 * two codes:
 *
 *  - #JU_SERIAL_RESULT_NOT_INITIALIZED (-100, "JUSerial is not initialized"):
 *    the port could not be opened, or no data descriptor could be had;
 *  - #JU_SERIAL_RESULT_CONFIG_ERROR (-10, "JUSerial configuration error"):
 *    the settings were not applied.
 *
 * A NULL handle is answered at once (FALSE, -1 or nothing) and leaves the
 * error location untouched.
 *
 * @section order Calling order
 *
 * ju_serial_init() first; then setters, ju_serial_port_enable(),
 * ju_serial_sync_port_settings() and ju_serial_get_fd() any number of times
 * in any order; ju_serial_cleanup() last. Settings reach the device only at
 * a sync.
 *
 * @section threads Thread safety
 *
 *  - A handle may be shared between threads: every call that reads or
 *    changes the handle takes its own recursive lock (the direct backend's
 *    ju_serial_get_fd() needs none: its descriptor is fixed from init to
 *    cleanup). A port-manager sync holds that lock for its 3-second pause and
 *    a descriptor request for its connect, so other calls on the same handle
 *    wait that long. Different handles never block each other.
 *  - Under the port manager the handle owns only the descriptor it returned
 *    last, so threads that each call ju_serial_get_fd() on one handle cannot
 *    tell whether theirs is still the handle's: let one thread make the
 *    descriptor requests and close the earlier descriptors.
 *  - ju_serial_init() may run on any thread at any time, also beside other
 *    inits and calls on other handles: the backend it chooses is its own
 *    handle's alone. The handles still share the one port: under the port
 *    manager a sync on any handle rewrites the same parameters, and the
 *    last commit is what the port runs.
 *  - No call may be made on a handle while or after ju_serial_cleanup() runs
 *    on it.
 *  - The descriptors that the library hands out are not guarded; the
 *    application uses them as it likes.
 *
 * @section descriptors Descriptor ownership
 *
 * The handle owns the descriptor that ju_serial_get_fd() returned last, and
 * ju_serial_cleanup() closes it: do not close that one yourself. Under the
 * port manager each call opens a new connection; a descriptor returned by an
 * earlier call then belongs to the application, which closes it. A failed
 * request leaves the handle owning none.
 *
 * @section pending Pending input
 *
 * Modbus RTU frames carry no transaction number: a byte that waits on the
 * line when a request goes out is taken for the start of its answer, even
 * when it is the late reply to an earlier request. Two rules keep such
 * replies from being read as answers, on either backend:
 *
 *  - Discard pending input before each request, with
 *    ju_serial_discard_input(). The port manager's descriptor is not a
 *    terminal, so tcflush, tcdrain and `modbus_flush` do nothing on it.
 *  - After a failed exchange (a timeout, or a reply that fails its checks),
 *    let the line fall quiet before the next request: call
 *    ju_serial_settle_input() with a quiet time of at least the response
 *    timeout. Discarding once is not enough: a reply that missed the
 *    response timeout can still be on its way, and land after the next
 *    request has gone out. libmodbus's `MODBUS_ERROR_RECOVERY_LINK` is no
 *    substitute: its flush does nothing on the port manager's socket, and
 *    when the connection breaks it closes the descriptor the handle owns.
 *
 * What no RTU master can do: a reply that comes later than the response
 * timeout plus the quiet time is still taken for the answer to the next
 * request. The response timeout must therefore exceed the slave's slowest
 * reply.
 *
 * @section layers The layers beneath
 *
 * Besides the calls above the library exports the layers beneath them, for
 * the device's own tooling and tests: locked setters (`ju_serial_set_*_cfg`)
 * and unlocked stores (`internal_set_*`), documented with their public
 * setter; the result-code helpers internal_errno2str(), internal_set_error()
 * and wrap_close(); and each backend's own calls (`*_tty` for the direct
 * backend, `*_pm` and the `internal_*` configuration calls for the port
 * manager). Applications use the calls above.
 */
#ifndef JUSERIALPORT_H
#define JUSERIALPORT_H

#include <glib.h>
#if defined(_POSIX_C_SOURCE) && _POSIX_C_SOURCE >= 200112L
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#endif

G_BEGIN_DECLS

/** Result codes: the codes of the "JUSerialError" domain, each with its text. 0 is success; the
 * library produces only -10 and -100. */
enum {
  /** "JUSerial operation successful"; never an error's code. */
  JU_SERIAL_RESULT_OK = 0,
  /** "JUSerial read timeout"; reserved, the library does not produce it. */
  JU_SERIAL_RESULT_READ_TIMEOUT = -5,
  /** "JUSerial configuration error": the settings were not applied. */
  JU_SERIAL_RESULT_CONFIG_ERROR = -10,
  /** "JUSerial transport error"; reserved, the library does not produce it. */
  JU_SERIAL_RESULT_TRANSPORT_ERROR = -20,
  /** "JUSerial callback error"; reserved, the library does not produce it. */
  JU_SERIAL_RESULT_CALLBACK_ERROR = -30,
  /** "JUSerial is not initialized": the port could not be opened, or no data descriptor could be
   * had. */
  JU_SERIAL_RESULT_NOT_INITIALIZED = -100
};

/**
 * @def JU_SERIAL_ENUM_BASE
 * The underlying type of #JUSerialPortmode and #JUSerialParity: `: int` in
 * C++, nothing in C. The setters accept any int value of these two types,
 * not only the named ones; in C++ the types are therefore fixed to int, so
 * that such values are well defined there too.
 */
#ifdef __cplusplus
#define JU_SERIAL_ENUM_BASE : int
#else
#define JU_SERIAL_ENUM_BASE
#endif

/** Electrical mode of the port (used by the port manager only). */
typedef enum JU_SERIAL_ENUM_BASE {
  /** RS-232. */
  JU_SERIAL_PORTMODE_RS232 = 0,
  /** RS-422; the port manager also runs any unnamed value as RS-422. */
  JU_SERIAL_PORTMODE_RS422 = 1,
  /** RS-485. */
  JU_SERIAL_PORTMODE_RS485 = 2,
  /** RS-485, the port manager's "RS485_4" mode. */
  JU_SERIAL_PORTMODE_RS485_4 = 3
} JUSerialPortmode;

/** Parity. Mark and space are stick parity (bit always 1 or always 0). */
typedef enum JU_SERIAL_ENUM_BASE {
  /** No parity bit; any unnamed value means none too. */
  JU_SERIAL_PARITY_NONE = 0,
  /** Even parity. */
  JU_SERIAL_PARITY_EVEN = 1,
  /** Odd parity. */
  JU_SERIAL_PARITY_ODD = 2,
  /** Mark parity: the parity bit is always 1. */
  JU_SERIAL_PARITY_MARK = 3,
  /** Space parity: the parity bit is always 0. */
  JU_SERIAL_PARITY_SPACE = 4
} JUSerialParity;

/** One opened port. Opaque: only the library reads or writes it. */
typedef struct JUSerialPort JUSerialPort;

/* ------------------------------------------------------------------------
 * Public entry points
 * ------------------------------------------------------------------------ */

/**
 * @brief Chooses the backend and opens the port.
 * @param port the port number; the device has one port and this value does
 *   not select anything
 * @param error return location for a GError, or NULL
 *
 * The backend is chosen as juserialport(3) describes. Under the port manager the handle is bound to
 * the port's parameters: the port manager is set to serve the port through its TCP server on the
 * loopback address, and the first sync commits that together with the
 * enable flag (so call ju_serial_port_enable() with TRUE before it, or the
 * server is switched off); under the direct backend "/dev/ttyS1" is opened.
 * A handle keeps the backend that created it, also when a later
 * ju_serial_init() chooses the other one.
 *
 * @return a new handle, owned by the caller until ju_serial_cleanup(); or
 *   NULL with @p error set.
 * @par Errors
 * #JU_SERIAL_RESULT_NOT_INITIALIZED (-100) when the handle cannot be made
 * or the device not opened.
 */
JUSerialPort *ju_serial_init(gint32 port, GError **error);

/**
 * @brief Releases a handle and closes the descriptor it owns.
 * @param port a handle, or NULL (nothing happens)
 *
 * Releases its bound parameters, its lock, and the descriptor it
 * owns (the one ju_serial_get_fd() returned last), which is closed. The
 * pointer is dead afterwards.
 */
void ju_serial_cleanup(JUSerialPort *port);

/**
 * @brief Stores the port mode for the next sync.
 * @param port a handle, or NULL
 * @param mode the mode; any value is stored unchanged
 * @param error return location for a GError, or NULL; never set
 *
 * All seven setters behave the same way: nothing reaches the device until
 * the next sync. Only the port manager uses it; it
 * runs a mode other than 0, 2 or 3 as RS-422.
 *
 * @return TRUE; FALSE for a NULL handle.
 * @par Errors
 * None: a setter does not fail and leaves @p error untouched.
 */
gboolean ju_serial_set_portmode(JUSerialPort *port, JUSerialPortmode mode, GError **error);

/**
 * @brief Stores the line speed in bits per second.
 * @param port a handle, or NULL
 * @param baudrate bits per second; any value is stored unchanged. At a sync
 *   300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400 and
 *   460800 are used as they are and any other value runs the line at 9600.
 * @param error return location for a GError, or NULL; never set
 * @return TRUE; FALSE for a NULL handle.
 * @par Errors
 * None: a setter does not fail and leaves @p error untouched.
 */
gboolean ju_serial_set_baudrate(JUSerialPort *port, guint32 baudrate, GError **error);

/**
 * @brief Stores the data bits per character (7 or 8).
 * @param port a handle, or NULL
 * @param databits 7 means 7 at a sync, any other value 8; stored unchanged
 * @param error return location for a GError, or NULL; never set
 * @return TRUE; FALSE for a NULL handle.
 * @par Errors
 * None: a setter does not fail and leaves @p error untouched.
 */
gboolean ju_serial_set_databits(JUSerialPort *port, gint32 databits, GError **error);

/**
 * @brief Stores the stop bits (1 or 2).
 * @param port a handle, or NULL
 * @param stopbits 2 means 2 at a sync, any other value 1; stored unchanged
 * @param error return location for a GError, or NULL; never set
 * @return TRUE; FALSE for a NULL handle.
 * @par Errors
 * None: a setter does not fail and leaves @p error untouched.
 */
gboolean ju_serial_set_stopbits(JUSerialPort *port, gint32 stopbits, GError **error);

/**
 * @brief Stores the parity.
 * @param port a handle, or NULL
 * @param parity the parity; a value outside 1 to 4 means none at a sync;
 *   stored unchanged
 * @param error return location for a GError, or NULL; never set
 * @return TRUE; FALSE for a NULL handle.
 * @par Errors
 * None: a setter does not fail and leaves @p error untouched.
 */
gboolean ju_serial_set_parity(JUSerialPort *port, JUSerialParity parity, GError **error);

/**
 * @brief Stores the line bias switch (port manager only).
 * @param port a handle, or NULL
 * @param bias nonzero to switch the bias on; stored unchanged
 * @param error return location for a GError, or NULL; never set
 * @return TRUE; FALSE for a NULL handle.
 * @par Errors
 * None: a setter does not fail and leaves @p error untouched.
 */
gboolean ju_serial_set_bias(JUSerialPort *port, gboolean bias, GError **error);

/**
 * @brief Stores the line termination switch (port manager only).
 * @param port a handle, or NULL
 * @param termination nonzero to switch the termination on; stored unchanged
 * @param error return location for a GError, or NULL; never set
 * @return TRUE; FALSE for a NULL handle.
 * @par Errors
 * None: a setter does not fail and leaves @p error untouched.
 */
gboolean ju_serial_set_termination(JUSerialPort *port, gboolean termination, GError **error);

/**
 * @brief Stores the enable flag.
 * @param port a handle, or NULL
 * @param enable nonzero to enable; stored unchanged
 * @param error return location for a GError, or NULL; never set
 *
 * Under the port manager the next sync writes it to
 * the port manager's TCP server and listener switches, so a port that was
 * never enabled is switched off by its first sync. The direct backend
 * ignores it.
 *
 * @return TRUE; FALSE for a NULL handle.
 * @par Errors
 * None: it does not fail and leaves @p error untouched.
 */
gboolean ju_serial_port_enable(JUSerialPort *port, gboolean enable, GError **error);

/**
 * @brief Applies every stored setting at once.
 * @param port a handle, or NULL
 * @param error return location for a GError, or NULL
 *
 * Direct backend: builds the complete
 * terminal attribute record (raw mode, the speed for both directions, the
 * character size, stop bits, parity, no flow control, VTIME 5 s, VMIN 0),
 * discards unread input, and applies it at once. As with tcsetattr() itself,
 * success means the driver took the record: a driver may quietly keep
 * another speed for a rate its UART cannot run (tcgetattr() on the
 * descriptor shows what it kept). Port manager: writes the settings into the
 * parameters that exist, commits them, then waits 3 seconds with the handle
 * locked.
 *
 * @return TRUE on success; FALSE with @p error set when the settings were
 *   refused (the handle stays usable and a later sync may try again); FALSE
 *   for a NULL handle.
 * @par Errors
 * #JU_SERIAL_RESULT_CONFIG_ERROR (-10) when the settings were not applied:
 * the terminal driver refused the record (logged to syslog with its errno),
 * or the parameter service refused a write or the commit.
 */
gboolean ju_serial_sync_port_settings(JUSerialPort *port, GError **error);

/**
 * @brief Returns the descriptor on which the application reads and writes
 *   the port's data.
 * @param port a handle, or NULL
 * @param error return location for a GError, or NULL
 *
 * Direct backend: the terminal device opened by
 * ju_serial_init(), the same at every call; it is non-blocking (O_NONBLOCK),
 * so the 5-second VTIME read timeout applies only once the application
 * clears O_NONBLOCK with fcntl(). Port manager: a
 * new connected TCP socket to the port manager's listener at each call.
 * The handle owns the descriptor it returned last and closes it in
 * ju_serial_cleanup(); under the port manager an earlier descriptor belongs
 * to the caller from the next call on, and a failed request leaves the
 * handle owning none.
 *
 * @return a descriptor; -1 with @p error set; -1 for a NULL handle.
 * @par Errors
 * #JU_SERIAL_RESULT_NOT_INITIALIZED (-100) when the port manager's listener
 * is not known, no socket can be made or the listener cannot be reached.
 */
gint32 ju_serial_get_fd(JUSerialPort *port, GError **error);

#if defined(_POSIX_C_SOURCE) && _POSIX_C_SOURCE >= 200112L
/**
 * @brief Discards the input that is waiting on a descriptor the library
 *   handed out.
 * @param fd a descriptor from ju_serial_get_fd(), of either backend
 *
 * Call it before each request, and ju_serial_settle_input() after a failed
 * one: the rule is in juserialport(3), section @ref pending "Pending input".
 * The port manager's descriptor is not a terminal, so tcflush, tcdrain and
 * `modbus_flush` do nothing on it; this call works on both backends.
 *
 * On a terminal (the direct backend) this is tcflush() with TCIFLUSH; on the
 * port manager's socket it reads without blocking until nothing is left.
 * Bytes still on their way (on the line, or inside the port manager) are not
 * waiting yet and are not discarded. The descriptor's flags are not changed.
 * Defined in the header (static inline), so it is no exported function of
 * the library; it needs the POSIX declarations, which a C compiler gives by
 * default (not with a strict `-std=c11`: define `_POSIX_C_SOURCE` as
 * 200809L there).
 *
 * @return TRUE when no input is waiting any more (also when the connection
 *   has ended: the next read gives end of file); FALSE with errno set when
 *   @p fd is neither a terminal nor a socket, or a read failed.
 * @par Errors
 * errno as tcflush() or recv() set it, e.g. EBADF for a closed descriptor,
 * ENOTSOCK for one that is neither a terminal nor a socket.
 */
static inline gboolean ju_serial_discard_input(gint32 fd) {
  if (tcflush(fd, TCIFLUSH) == 0) {
    return TRUE;
  }
  if (errno != ENOTTY) {
    return FALSE;
  }
  for (;;) {
    char buf[512];
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) {
      return TRUE; /* the connection has ended: nothing more can wait */
    }
    if (n < 0 && errno != EINTR) {
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
  }
}

/**
 * @brief Discards the input on a descriptor the library handed out until
 *   the line has been quiet for a while.
 * @param fd a descriptor from ju_serial_get_fd(), of either backend
 * @param quiet_ms how long nothing may arrive, in milliseconds; after a
 *   failed exchange at least the response timeout
 * @param limit_ms how long to try at most, in milliseconds from the call;
 *   give it a few quiet times
 *
 * Call it after a failed exchange (a timeout, or a reply that fails its
 * checks), before the next request: the rule is in juserialport(3), section
 * @ref pending "Pending input". It discards what waits as
 * ju_serial_discard_input() does, then waits with poll() and discards each
 * byte that arrives, until nothing has arrived for @p quiet_ms. A line that
 * never falls quiet (noise, or a far end that keeps sending) makes it give
 * up once @p limit_ms have passed since the call. Time is measured on the
 * monotonic clock. A @p limit_ms below @p quiet_ms can only give up.
 *
 * It blocks the calling thread for at least @p quiet_ms and at most about
 * @p limit_ms. The descriptor's flags are not changed. Like
 * ju_serial_discard_input() it is defined in the header (static inline)
 * and needs the POSIX declarations.
 *
 * @return TRUE when the line has been quiet for @p quiet_ms (also when the
 *   port manager's connection has ended: nothing more can arrive); FALSE
 *   with errno set otherwise.
 * @par Errors
 * ETIMEDOUT when the line did not fall quiet within @p limit_ms (the input
 * that came meanwhile is discarded all the same); otherwise errno as
 * ju_serial_discard_input() or poll() set it, e.g. EBADF for a closed
 * descriptor, ENOTSOCK for one that is neither a terminal nor a socket, EIO
 * for a terminal that has hung up.
 */
static inline gboolean ju_serial_settle_input(gint32 fd, guint quiet_ms, guint limit_ms) {
  struct timespec t;
  struct pollfd p;
  gint64 start, since;
  gboolean terminal, arrived;
  if (clock_gettime(CLOCK_MONOTONIC, &t) != 0) {
    return FALSE;
  }
  /* Milliseconds; the division is on a long, which a 32-bit CPU does itself. */
  start = since = (gint64)t.tv_sec * 1000 + t.tv_nsec / 1000000;
  terminal = tcflush(fd, TCIFLUSH) == 0;
  if (!terminal && errno != ENOTTY) {
    return FALSE;
  }
  p.fd = fd;
  p.events = POLLIN;
  p.revents = 0;
  arrived = !terminal; /* a socket is read empty first */
  for (;;) {
    gint64 now, wait;
    int ready;
    if (arrived && terminal) {
      if (tcflush(fd, TCIFLUSH) != 0) {
        return FALSE;
      }
      if (p.revents & POLLHUP) {
        return TRUE; /* the far end has gone: nothing more can arrive */
      }
      if (p.revents & POLLERR) {
        errno = EIO;
        return FALSE;
      }
    } else if (arrived) {
      /* A bounded amount at a time, so that a flood cannot keep this past
       * the limit. */
      int reads;
      for (reads = 0; reads < 64; ++reads) {
        char buf[512];
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) {
          return TRUE; /* the connection has ended: nothing more can arrive */
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          break;
        }
        if (n < 0 && errno != EINTR) {
          return FALSE;
        }
      }
    }
    if (clock_gettime(CLOCK_MONOTONIC, &t) != 0) {
      return FALSE;
    }
    now = (gint64)t.tv_sec * 1000 + t.tv_nsec / 1000000;
    if (arrived) {
      since = now; /* the quiet time starts again */
    }
    /* Whole milliseconds of the clock: more than N of them have passed only
     * when at least N have. */
    if (now - since > (gint64)quiet_ms) {
      return TRUE;
    }
    if (now - start > (gint64)limit_ms) {
      errno = ETIMEDOUT;
      return FALSE;
    }
    wait = MIN(since + (gint64)quiet_ms, start + (gint64)limit_ms) + 1 - now;
    p.revents = 0;
    ready = poll(&p, 1, wait > G_MAXINT ? G_MAXINT : (int)wait);
    if (ready < 0 && errno != EINTR) {
      return FALSE;
    }
    if (p.revents & POLLNVAL) {
      errno = EBADF;
      return FALSE;
    }
    /* Otherwise the time is up or a signal came, and the clock says which. */
    arrived = ready > 0;
  }
}
#endif

/* ------------------------------------------------------------------------
 * The layers beneath. They are exported for the device's own tooling and
 * tests; applications use the calls above. None of them accepts a NULL
 * handle unless it says so, and each takes only handles of its own backend.
 * ------------------------------------------------------------------------ */

/**
 * @name Locked setters
 * @{
 */
/**
 * Locked setter: stores the value like the public setter of the same name
 * without "_cfg", taking the handle's lock around the store; @p port must
 * not be NULL. Returns TRUE.
 */
gboolean ju_serial_set_portmode_cfg(JUSerialPort *port, JUSerialPortmode mode, GError **error);
gboolean ju_serial_set_baudrate_cfg(JUSerialPort *port, guint32 baudrate, GError **error);
gboolean ju_serial_set_databits_cfg(JUSerialPort *port, gint32 databits, GError **error);
gboolean ju_serial_set_stopbits_cfg(JUSerialPort *port, gint32 stopbits, GError **error);
gboolean ju_serial_set_parity_cfg(JUSerialPort *port, JUSerialParity parity, GError **error);
gboolean ju_serial_set_bias_cfg(JUSerialPort *port, gboolean bias, GError **error);
gboolean ju_serial_set_termination_cfg(JUSerialPort *port, gboolean termination, GError **error);
/** @} */

/**
 * @name Stores
 * @{
 */
/**
 * Store: writes one field of the handle and takes no lock (the caller holds
 * it); @p port must not be NULL. Returns 0.
 */
gint32 internal_set_port_enable(JUSerialPort *port, gboolean enable);
gint32 internal_set_portmode(JUSerialPort *port, JUSerialPortmode mode);
gint32 internal_set_baudrate(JUSerialPort *port, guint32 baudrate);
gint32 internal_set_databits(JUSerialPort *port, gint32 databits);
gint32 internal_set_stopbits(JUSerialPort *port, gint32 stopbits);
gint32 internal_set_parity(JUSerialPort *port, JUSerialParity parity);
gint32 internal_set_bias(JUSerialPort *port, gboolean bias);
gint32 internal_set_termination(JUSerialPort *port, gboolean termination);
/** @} */

/**
 * @brief The constant message text of a result code.
 * @param code a result code
 * @return the code's text ("JUSerial unspecified error" for a code without
 *   one). Never NULL; do not free.
 */
const gchar *internal_errno2str(gint32 code);

/**
 * @brief Reports a result code into a GError location.
 * @param code the result code
 * @param error return location for a GError, or NULL
 *
 * Sets @p error to a "JUSerialError" error with @p code and the code's text.
 * A NULL location, or one that already holds an error, is left as it is.
 */
void internal_set_error(gint32 code, GError **error);

/**
 * @brief Closes a descriptor.
 * @param fd the descriptor
 * @return what close() returned.
 */
gint32 wrap_close(gint32 fd);

/* Direct backend ("/dev/ttyS1"). */

/**
 * @brief Direct backend's ju_serial_init(): opens "/dev/ttyS1" whatever the
 *   parameter service holds.
 * @param port the port number; not used
 * @param error return location for a GError, or NULL
 * @return a new handle, or NULL with @p error set.
 * @par Errors
 * #JU_SERIAL_RESULT_NOT_INITIALIZED (-100) when the handle cannot be made or
 * the device not opened.
 */
JUSerialPort *ju_serial_init_tty(gint32 port, GError **error);

/**
 * @brief Direct backend's ju_serial_cleanup().
 * @param port a direct handle, or NULL (nothing happens)
 */
void ju_serial_cleanup_tty(JUSerialPort *port);

/**
 * @brief Direct backend's ju_serial_sync_port_settings(), under the handle's
 *   lock.
 * @param port a direct handle
 * @param error return location for a GError, or NULL
 * @return TRUE on success; FALSE with @p error set.
 * @par Errors
 * #JU_SERIAL_RESULT_CONFIG_ERROR (-10) when the terminal driver refused the
 * record.
 */
gboolean ju_serial_sync_port_settings_tty(JUSerialPort *port, GError **error);

/**
 * @brief Direct backend's ju_serial_port_enable(): stores the flag, which
 *   this backend ignores.
 * @param port a direct handle
 * @param enable the flag; stored unchanged
 * @param error return location for a GError, or NULL; never set
 * @return TRUE.
 */
gboolean ju_serial_port_enable_tty(JUSerialPort *port, gboolean enable, GError **error);

/**
 * @brief Direct backend's ju_serial_get_fd(): the terminal device's
 *   descriptor, taken without the lock.
 * @param port a direct handle, or NULL
 * @param error return location for a GError, or NULL
 * @return the descriptor; -1 with @p error set for a NULL handle.
 * @par Errors
 * #JU_SERIAL_RESULT_NOT_INITIALIZED (-100) for a NULL handle.
 */
gint32 ju_serial_get_fd_tty(JUSerialPort *port, GError **error);

/**
 * @brief Opens "/dev/ttyS1" (non-blocking, not as controlling terminal)
 *   into the handle; the caller holds the lock.
 * @param port a direct handle
 * @param port_number not used
 * @return 0, or -100 when the handle is open already or the device cannot be
 *   opened.
 */
gint32 internal_init_config_tty(JUSerialPort *port, gint32 port_number);

/**
 * @brief Builds and applies the terminal attribute record; the caller holds
 *   the lock.
 * @param port a direct handle
 * @return 0, or -10 when tcsetattr() failed (logged to syslog with its
 *   errno).
 */
gint32 internal_sync_port_settings_tty(JUSerialPort *port);

/**
 * @brief Releases the direct backend's configuration: there is nothing to
 *   release.
 * @param port a direct handle
 */
void internal_cleanup_config_tty(JUSerialPort *port);

/**
 * @brief Direct backend's store of the enable flag; the caller holds the
 *   lock.
 * @param port a direct handle
 * @param enable the flag; stored unchanged
 * @return 0.
 */
gint32 internal_set_port_enable_tty(JUSerialPort *port, gboolean enable);

/* Port-manager backend. */

/**
 * @brief Port manager's ju_serial_init(): makes a handle and binds the port
 *   manager's parameters.
 * @param port the port number; not used
 * @param error return location for a GError, or NULL
 * @return a new handle, or NULL with @p error set.
 * @par Errors
 * #JU_SERIAL_RESULT_NOT_INITIALIZED (-100) when the handle cannot be made.
 */
JUSerialPort *ju_serial_init_pm(gint32 port, GError **error);

/**
 * @brief Port manager's ju_serial_cleanup(): releases the binding and the
 *   handle.
 * @param port a port-manager handle, or NULL (nothing happens)
 */
void ju_serial_cleanup_pm(JUSerialPort *port);

/**
 * @brief Binds the port manager's parameters to the handle, once; the
 *   caller holds the lock.
 * @param port a port-manager handle
 *
 * Forces the TCP server and listener settings that serve the port on the
 * loopback address and reads the listener's port. A later call does nothing.
 */
void internal_init_config(JUSerialPort *port);

/**
 * @brief Releases the binding: every bound parameter name and value.
 * @param port a port-manager handle
 */
void internal_cleanup_config(JUSerialPort *port);

/**
 * @brief Port manager's ju_serial_sync_port_settings(), under the handle's
 *   lock.
 * @param port a port-manager handle
 * @param error return location for a GError, or NULL
 * @return TRUE on success; FALSE with @p error set.
 * @par Errors
 * #JU_SERIAL_RESULT_CONFIG_ERROR (-10) when the binding is incomplete or the
 * parameter service refused a write or the commit.
 */
gboolean ju_serial_sync_port_settings_pm(JUSerialPort *port, GError **error);

/**
 * @brief Writes the settings into the parameters that exist, commits them
 *   and waits 3 seconds; the caller holds the lock.
 * @param port a port-manager handle
 * @return 0, or -10 when the settings were not applied. A signal may cut
 *   the pause short; it is not resumed.
 */
gint32 internal_sync_port_settings(JUSerialPort *port);

/**
 * @brief Port manager's ju_serial_port_enable(): stores the flag under the
 *   handle's lock.
 * @param port a port-manager handle
 * @param enable the flag; stored unchanged
 * @param error return location for a GError, or NULL; never set
 * @return TRUE.
 */
gboolean ju_serial_port_enable_pm(JUSerialPort *port, gboolean enable, GError **error);

/**
 * @brief Port manager's ju_serial_get_fd(): connects a new TCP socket to the
 *   listener on 127.0.0.1.
 * @param port a port-manager handle, or NULL
 * @param error return location for a GError, or NULL
 * @return a descriptor, or -1 with @p error set.
 * @par Errors
 * #JU_SERIAL_RESULT_NOT_INITIALIZED (-100) for a NULL handle, or when the
 * listener is not known, no socket can be made or the listener cannot be
 * reached.
 */
gint32 ju_serial_get_fd_pm(JUSerialPort *port, GError **error);

/**
 * @brief The port manager's listener port; the caller holds the lock.
 * @param port a port-manager handle
 * @return the listener's TCP port, 1 to 65535, or -1 when none is known.
 */
gint32 get_tcp_listener_port(JUSerialPort *port);

G_END_DECLS

#endif /* JUSERIALPORT_H */
