/*
 * juserial-private.h - the handle record and what the library's source
 * files share. Not installed.
 */
#ifndef JUSERIAL_PRIVATE_H
#define JUSERIAL_PRIVATE_H

#include "juserialport.h"

#include <netinet/in.h>
#include <termios.h>

/* Marks the functions that the shared library exports; all else is hidden. */
#define JU_EXPORT __attribute__((visibility("default")))

G_BEGIN_DECLS

/* Which handle setting a port-manager parameter row carries. */
typedef enum {
  PORT_PARAM_KIND_NONE = 0,
  PORT_PARAM_KIND_ENABLE = 1,
  PORT_PARAM_KIND_PORTMODE = 2,
  PORT_PARAM_KIND_BAUDRATE = 3,
  PORT_PARAM_KIND_DATABITS = 4,
  PORT_PARAM_KIND_STOPBITS = 5,
  PORT_PARAM_KIND_PARITY = 6,
  PORT_PARAM_KIND_TERMINATION = 7,
  PORT_PARAM_KIND_BIAS = 8
} PortParamKind;

/* One port-manager parameter: a template row of port_param_table, or a
 * handle's bound row (name and value owned by the row). */
typedef struct PortParamRow {
  const gchar *template_name;
  gchar *name;
  gchar *value;
  PortParamKind kind;
  const gchar *default_value;
} PortParamRow;

enum { PORT_PARAM_ROWS = 20, PORT_PARAM_LISTENER_PORT_ROW = 19 };

extern const PortParamRow port_param_table[PORT_PARAM_ROWS];

struct JUSerialPort {
  gint32 port_index;
  gint32 port_enable;
  JUSerialPortmode portmode;
  guint32 baudrate;
  gint32 databits;
  gint32 stopbits;
  JUSerialParity parity;
  gint32 bias;
  gint32 termination;
  gint32 fd;
  gint32 initialized;
  struct sockaddr_in listener_addr;
  GRecMutex lock;
  PortParamRow *param_rows;
};

/* The five operations of one backend. */
typedef struct SerialBackend {
  JUSerialPort *(*init)(gint32 port, GError **error);
  void (*cleanup)(JUSerialPort *port);
  gboolean (*sync)(JUSerialPort *port, GError **error);
  gboolean (*port_enable)(JUSerialPort *port, gboolean enable, GError **error);
  gint32 (*get_fd)(JUSerialPort *port, GError **error);
} SerialBackend;

G_END_DECLS

#ifdef __cplusplus
namespace juserial {

// The line speeds both backends know; any other rate runs at 9600.
struct BaudEntry {
  guint32 rate;
  speed_t speed;
  const gchar *text;
};

inline constexpr BaudEntry kBaudTable[] = {
    {300, B300, "300"},          {600, B600, "600"},          {1200, B1200, "1200"},
    {2400, B2400, "2400"},       {4800, B4800, "4800"},       {9600, B9600, "9600"},
    {19200, B19200, "19200"},    {38400, B38400, "38400"},    {57600, B57600, "57600"},
    {115200, B115200, "115200"}, {230400, B230400, "230400"}, {460800, B460800, "460800"},
};
inline constexpr BaudEntry kFallbackBaud = {9600, B9600, "9600"};

inline const BaudEntry &baud_entry(guint32 rate) {
  for (const BaudEntry &entry : kBaudTable) {
    if (entry.rate == rate) {
      return entry;
    }
  }
  return kFallbackBaud;
}

// Lock, run the worker, unlock, then report a failure once.
inline gboolean run_locked_worker(JUSerialPort *port, gint32 (*worker)(JUSerialPort *),
                                  GError **error) {
  g_rec_mutex_lock(&port->lock);
  const gint32 result = worker(port);
  g_rec_mutex_unlock(&port->lock);
  if (result != JU_SERIAL_RESULT_OK) {
    internal_set_error(result, error);
    return FALSE;
  }
  return TRUE;
}

// The four steps every locked store runs: lock, store, unlock, report.
template <typename T>
inline gboolean run_locked_store(JUSerialPort *port, T value, gint32 (*store)(JUSerialPort *, T),
                                 GError **error) {
  g_rec_mutex_lock(&port->lock);
  const gint32 result = store(port, value);
  g_rec_mutex_unlock(&port->lock);
  if (result != JU_SERIAL_RESULT_OK) {
    internal_set_error(result, error);
    return FALSE;
  }
  return TRUE;
}

// Both backends end a handle the same way: release what the worker
// releases under the lock, then destroy the lock, close the descriptor the
// handle holds and free the record.
inline void destroy_handle(JUSerialPort *port, void (*worker)(JUSerialPort *)) {
  g_rec_mutex_lock(&port->lock);
  worker(port);
  g_rec_mutex_unlock(&port->lock);
  g_rec_mutex_clear(&port->lock);
  if (port->fd != -1) {
    (void)wrap_close(port->fd);
  }
  g_free(port);
}

}  // namespace juserial
#endif

#endif  // JUSERIAL_PRIVATE_H
