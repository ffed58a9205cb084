/*
 * juserial-private.h - the handle record and what the library's source
 * files share. Not installed. The record and the backend table are plain C
 * declarations; the helpers below them are C++.
 */
#ifndef JUSERIAL_PRIVATE_H
#define JUSERIAL_PRIVATE_H

#include "juserial-rules.h"
#include "juserialport.h"

#include <netinet/in.h>
#include <termios.h>

/* Marks the functions that the shared library exports; all else is hidden. */
#define JU_EXPORT __attribute__((visibility("default")))

G_BEGIN_DECLS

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
  /* Scratch for one connect to the listener, filled afresh before each
   * (only the port-manager backend's descriptor request uses it). */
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
namespace ju_internal {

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

}  // namespace ju_internal
#endif

#endif  // JUSERIAL_PRIVATE_H
