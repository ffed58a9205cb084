/*
 * juserialport.h - the serial port of the device, for applications.
 *
 * An application opens the port with ju_serial_init(), stores line settings
 * in the handle with the setters, applies them all at once with
 * ju_serial_sync_port_settings(), and reads and writes the port's data itself
 * on the descriptor that ju_serial_get_fd() returns. The library never
 * carries the data.
 *
 * Backends
 * --------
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
 *   setting                      direct backend        port manager
 *   baud, data, stop, parity     terminal attributes   parameters
 *   port mode, bias, termination ignored               parameters
 *   enable                       stored, ignored       parameters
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
 * Errors
 * ------
 * Calls that can fail return FALSE, NULL or -1 and fill the #GError location
 * passed as their last argument (which may be NULL). Such errors have the
 * domain g_quark_from_string("JUSerialError"), a negative result code as
 * their code and that code's text as their message. An application sees only
 * two codes:
 *
 *   JU_SERIAL_RESULT_NOT_INITIALIZED (-100)  the port could not be opened, or
 *       no data descriptor could be had;
 *   JU_SERIAL_RESULT_CONFIG_ERROR (-10)      the settings were not applied.
 *
 * A NULL handle is answered at once (FALSE, -1 or nothing) and leaves the
 * error location untouched.
 *
 * Calling order
 * -------------
 * ju_serial_init() first; then setters, ju_serial_port_enable(),
 * ju_serial_sync_port_settings() and ju_serial_get_fd() any number of times
 * in any order; ju_serial_cleanup() last. Settings reach the device only at
 * a sync.
 *
 * Thread safety
 * -------------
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
 * Descriptor ownership
 * --------------------
 * The handle owns the descriptor that ju_serial_get_fd() returned last, and
 * ju_serial_cleanup() closes it: do not close that one yourself. Under the
 * port manager each call opens a new connection; a descriptor returned by an
 * earlier call then belongs to the application, which closes it.
 */
#ifndef JUSERIALPORT_H
#define JUSERIALPORT_H

#include <glib.h>

G_BEGIN_DECLS

/** Result codes. 0 is success; the library produces only -10 and -100. */
enum {
  JU_SERIAL_RESULT_OK = 0,
  JU_SERIAL_RESULT_READ_TIMEOUT = -5,
  JU_SERIAL_RESULT_CONFIG_ERROR = -10,
  JU_SERIAL_RESULT_TRANSPORT_ERROR = -20,
  JU_SERIAL_RESULT_CALLBACK_ERROR = -30,
  JU_SERIAL_RESULT_NOT_INITIALIZED = -100
};

/* The setters accept any int value of these two types, not only the named
 * ones; in C++ the types are therefore fixed to int, so that such values are
 * well defined there too. */
#ifdef __cplusplus
#define JU_SERIAL_ENUM_BASE : int
#else
#define JU_SERIAL_ENUM_BASE
#endif

/** Electrical mode of the port (used by the port manager only). */
typedef enum JU_SERIAL_ENUM_BASE {
  JU_SERIAL_PORTMODE_RS232 = 0,
  JU_SERIAL_PORTMODE_RS422 = 1,
  JU_SERIAL_PORTMODE_RS485 = 2,
  JU_SERIAL_PORTMODE_RS485_4 = 3 /* the port manager's "RS485_4" mode */
} JUSerialPortmode;

/** Parity. Mark and space are stick parity (bit always 1 or always 0). */
typedef enum JU_SERIAL_ENUM_BASE {
  JU_SERIAL_PARITY_NONE = 0,
  JU_SERIAL_PARITY_EVEN = 1,
  JU_SERIAL_PARITY_ODD = 2,
  JU_SERIAL_PARITY_MARK = 3,
  JU_SERIAL_PARITY_SPACE = 4
} JUSerialParity;

/** One opened port. Opaque: only the library reads or writes it. */
typedef struct JUSerialPort JUSerialPort;

/* ------------------------------------------------------------------------
 * Public entry points
 * ------------------------------------------------------------------------ */

/**
 * ju_serial_init:
 * @port: the port number; the device has one port and this value does not
 *   select anything
 * @error: return location for a #GError, or NULL
 *
 * Chooses the backend (see the top of this header) and opens the port.
 * Under the port manager the handle is bound to the port's parameters: the
 * port manager is set to serve the port through its TCP server on the
 * loopback address, and the first sync commits that together with the
 * enable flag (so call ju_serial_port_enable() with TRUE before it, or the
 * server is switched off); under the direct backend "/dev/ttyS1" is opened.
 *
 * Returns: a new handle, owned by the caller until ju_serial_cleanup(); or
 *   NULL with -100 when the handle cannot be made or the device not opened.
 */
JUSerialPort *ju_serial_init(gint32 port, GError **error);

/**
 * ju_serial_cleanup:
 * @port: a handle, or NULL (nothing happens)
 *
 * Releases the handle: its bound parameters, its lock, and the descriptor it
 * owns (the one ju_serial_get_fd() returned last), which is closed. The
 * pointer is dead afterwards.
 */
void ju_serial_cleanup(JUSerialPort *port);

/**
 * ju_serial_set_portmode:
 * @port: a handle, or NULL
 * @mode: the mode; any value is stored unchanged
 * @error: return location for a #GError, or NULL
 *
 * Stores the port mode for the next sync (see the siblings below: all seven
 * setters behave the same way). Nothing reaches the device now.
 *
 * Returns: TRUE; FALSE for a NULL handle.
 */
gboolean ju_serial_set_portmode(JUSerialPort *port, JUSerialPortmode mode, GError **error);

/** ju_serial_set_baudrate: stores the line speed in bits per second. */
gboolean ju_serial_set_baudrate(JUSerialPort *port, guint32 baudrate, GError **error);

/** ju_serial_set_databits: stores the data bits per character (7 or 8). */
gboolean ju_serial_set_databits(JUSerialPort *port, gint32 databits, GError **error);

/** ju_serial_set_stopbits: stores the stop bits (1 or 2). */
gboolean ju_serial_set_stopbits(JUSerialPort *port, gint32 stopbits, GError **error);

/** ju_serial_set_parity: stores the parity. */
gboolean ju_serial_set_parity(JUSerialPort *port, JUSerialParity parity, GError **error);

/** ju_serial_set_bias: stores the line bias switch (port manager only). */
gboolean ju_serial_set_bias(JUSerialPort *port, gboolean bias, GError **error);

/** ju_serial_set_termination: stores the line termination switch (port manager only). */
gboolean ju_serial_set_termination(JUSerialPort *port, gboolean termination, GError **error);

/**
 * ju_serial_port_enable:
 * @port: a handle, or NULL
 * @enable: nonzero to enable; stored unchanged
 * @error: return location for a #GError, or NULL
 *
 * Stores the enable flag. Under the port manager the next sync writes it to
 * the port manager's TCP server and listener switches, so a port that was
 * never enabled is switched off by its first sync. The direct backend
 * ignores it.
 *
 * Returns: TRUE; FALSE for a NULL handle.
 */
gboolean ju_serial_port_enable(JUSerialPort *port, gboolean enable, GError **error);

/**
 * ju_serial_sync_port_settings:
 * @port: a handle, or NULL
 * @error: return location for a #GError, or NULL
 *
 * Applies every stored setting at once. Direct backend: builds the complete
 * terminal attribute record (raw mode, the speed for both directions, the
 * character size, stop bits, parity, no flow control, VTIME 5 s, VMIN 0),
 * discards unread input, and applies it at once. As with tcsetattr() itself,
 * success means the driver took the record: a driver may quietly keep
 * another speed for a rate its UART cannot run (tcgetattr() on the
 * descriptor shows what it kept). Port manager: writes the settings into the
 * parameters that exist, commits them, then waits 3 seconds with the handle
 * locked.
 *
 * Returns: TRUE on success; FALSE with -10 when the settings were refused
 *   (the handle stays usable and a later sync may try again); FALSE for a
 *   NULL handle.
 */
gboolean ju_serial_sync_port_settings(JUSerialPort *port, GError **error);

/**
 * ju_serial_get_fd:
 * @port: a handle, or NULL
 * @error: return location for a #GError, or NULL
 *
 * Returns the descriptor on which the application reads and writes the
 * port's data. Direct backend: the terminal device opened by
 * ju_serial_init(), the same at every call; it is non-blocking (O_NONBLOCK),
 * so the 5-second VTIME read timeout applies only once the application
 * clears O_NONBLOCK with fcntl(). Port manager: a
 * new connected TCP socket to the port manager's listener at each call.
 * The handle owns the descriptor it returned last and closes it in
 * ju_serial_cleanup(); under the port manager an earlier descriptor belongs
 * to the caller from the next call on.
 *
 * Returns: a descriptor; -1 with -100 when the port manager's listener is
 *   not known, no socket can be made or the listener cannot be reached;
 *   -1 for a NULL handle.
 */
gint32 ju_serial_get_fd(JUSerialPort *port, GError **error);

/* ------------------------------------------------------------------------
 * The layers beneath. They are exported for the device's own tooling and
 * tests; applications use the calls above. None of them accepts a NULL
 * handle unless it says so, and each takes only handles of its own backend.
 * ------------------------------------------------------------------------ */

/** Locked setters: take the handle's lock around the store; TRUE. */
gboolean ju_serial_set_portmode_cfg(JUSerialPort *port, JUSerialPortmode mode, GError **error);
gboolean ju_serial_set_baudrate_cfg(JUSerialPort *port, guint32 baudrate, GError **error);
gboolean ju_serial_set_databits_cfg(JUSerialPort *port, gint32 databits, GError **error);
gboolean ju_serial_set_stopbits_cfg(JUSerialPort *port, gint32 stopbits, GError **error);
gboolean ju_serial_set_parity_cfg(JUSerialPort *port, JUSerialParity parity, GError **error);
gboolean ju_serial_set_bias_cfg(JUSerialPort *port, gboolean bias, GError **error);
gboolean ju_serial_set_termination_cfg(JUSerialPort *port, gboolean termination, GError **error);

/** Stores: write one field, take no lock (the caller holds it); return 0. */
gint32 internal_set_port_enable(JUSerialPort *port, gboolean enable);
gint32 internal_set_portmode(JUSerialPort *port, JUSerialPortmode mode);
gint32 internal_set_baudrate(JUSerialPort *port, guint32 baudrate);
gint32 internal_set_databits(JUSerialPort *port, gint32 databits);
gint32 internal_set_stopbits(JUSerialPort *port, gint32 stopbits);
gint32 internal_set_parity(JUSerialPort *port, JUSerialParity parity);
gint32 internal_set_bias(JUSerialPort *port, gboolean bias);
gint32 internal_set_termination(JUSerialPort *port, gboolean termination);

/**
 * internal_errno2str: the constant message text of a result code ("JUSerial
 * unspecified error" for a code without one). Never NULL; do not free.
 */
const gchar *internal_errno2str(gint32 code);

/**
 * internal_set_error: reports @code into @error as a "JUSerialError" error
 * with the code's text. A NULL location, or one that already holds an
 * error, is left as it is.
 */
void internal_set_error(gint32 code, GError **error);

/** wrap_close: closes @fd; returns what close() returned. */
gint32 wrap_close(gint32 fd);

/* Direct backend ("/dev/ttyS1"). */
JUSerialPort *ju_serial_init_tty(gint32 port, GError **error);
void ju_serial_cleanup_tty(JUSerialPort *port); /* NULL allowed */
gboolean ju_serial_sync_port_settings_tty(JUSerialPort *port, GError **error);
gboolean ju_serial_port_enable_tty(JUSerialPort *port, gboolean enable, GError **error);
gint32 ju_serial_get_fd_tty(JUSerialPort *port, GError **error);         /* NULL: -1, -100 */
gint32 internal_init_config_tty(JUSerialPort *port, gint32 port_number); /* 0 or -100 */
gint32 internal_sync_port_settings_tty(JUSerialPort *port);              /* 0 or -10 */
void internal_cleanup_config_tty(JUSerialPort *port);
gint32 internal_set_port_enable_tty(JUSerialPort *port, gboolean enable); /* 0 */

/* Port-manager backend. */
JUSerialPort *ju_serial_init_pm(gint32 port, GError **error);
void ju_serial_cleanup_pm(JUSerialPort *port);    /* NULL allowed */
void internal_init_config(JUSerialPort *port);    /* binds the parameters once */
void internal_cleanup_config(JUSerialPort *port); /* releases the binding */
gboolean ju_serial_sync_port_settings_pm(JUSerialPort *port, GError **error);
gint32 internal_sync_port_settings(JUSerialPort *port); /* 0 or -10 */
gboolean ju_serial_port_enable_pm(JUSerialPort *port, gboolean enable, GError **error);
gint32 ju_serial_get_fd_pm(JUSerialPort *port, GError **error); /* NULL: -1, -100 */
/* The listener's port, 1..65535, or -1 when none; the caller holds the lock. */
gint32 get_tcp_listener_port(JUSerialPort *port);

G_END_DECLS

#endif /* JUSERIALPORT_H */
